// The KiCad files of a project folder: which names count, and reading them into the file objects
// that a project update carries.
#pragma once

#include "core/unique_fd.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <optional>

#include <string>
#include <string_view>
#include <vector>

namespace vorn::kicad {

// The name's extension (after its last dot) is exactly kicad_sch, kicad_pcb or kicad_pro; a name
// that is only a dot and an extension has none.
bool is_kicad_file_name(std::string_view name);

// An entry of a project folder that counts as a project file: a regular file, or a symbolic link
// whose target is a regular file inside the project folder (its real path beneath the folder's).
// A link that leaves the folder is skipped with one warning naming it (once per link, not at every
// scan); anything else (a folder, a special file, a dangling link) is skipped silently. `fd` is a
// path descriptor of the file itself and `st` its metadata (the target's, for a link).
struct ProjectEntry {
    core::UniqueFd fd;
    struct stat st {};
};
std::optional<ProjectEntry> open_project_entry(int dir_fd, const std::string& name, const std::string& full_path);

// {"data" (Base64), "name", "path" (the name again), "size"} for each KiCad file directly inside
// `folder`, in listing order: the project files of open_project_entry; special files are left
// out, and so is a file larger than the whole-file pull limit (with a log line). Never fails: an
// unreadable folder or file is simply missing from the list.
std::vector<nlohmann::json> collect_project_files(const std::string& folder);

// The last component of the project path, or "unknown" when it has none ("", "/", ".." at the end).
std::string project_name(const std::string& project_path);

}  // namespace vorn::kicad
