// The regular files of one folder whose names match a pattern, newer than a time, newest first.
#pragma once

#include "commands/since_time.hpp"
#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::commands {

// "*" and "?" (never matching "/" or "\"), every other character itself, whole name, by
// Unicode character, case-sensitive.
bool glob_match(std::string_view pattern, std::string_view name);

struct ListedFile {
    FileTime mtime;
    std::string name;
    std::string path;
    std::uint64_t size = 0;
    // {mtime, name, path, size}
    nlohmann::json to_json() const;
};

// The regular files directly inside `dir` whose names match, newer than `since` when given,
// newest first (equal times in listing order). The error is the system's text.
core::Result<std::vector<ListedFile>> list_dir_filtered(const std::string& dir, const std::string& pattern,
                                                         const std::optional<FileTime>& since);

}  // namespace vorn::commands
