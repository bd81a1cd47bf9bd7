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

// A pattern decoded once for many names; matching costs about the name's length, whatever the
// pattern's.
class GlobPattern {
public:
    explicit GlobPattern(std::string_view pattern);
    bool matches(std::string_view name) const;

private:
    std::vector<char32_t> p_;  // runs of "*" folded into one
    std::size_t literals_ = 0;  // the characters that each take exactly one of the name's
};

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
