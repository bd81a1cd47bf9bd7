// The KiCad files of a project folder: which names count, and reading them into the file objects
// that a project update carries.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace vorn::kicad {

// The name's extension (after its last dot) is exactly kicad_sch, kicad_pcb or kicad_pro; a name
// that is only a dot and an extension has none.
bool is_kicad_file_name(std::string_view name);

// {"data" (Base64), "name", "path" (the name again), "size"} for each KiCad file directly inside
// `folder`, in listing order. Only regular files are read: symbolic links and special files are
// left out, and so is a file larger than the whole-file pull limit (with a log line). Never fails:
// an unreadable folder or file is simply missing from the list.
std::vector<nlohmann::json> collect_project_files(const std::string& folder);

// The last component of the project path, or "unknown" when it has none ("", "/", ".." at the end).
std::string project_name(const std::string& project_path);

}  // namespace vorn::kicad
