// Paths reported to servers use forward slashes.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace vorn::commands {

// Every backslash becomes "/".
std::string normalize_path(std::string_view path);

// In place: every text that begins like a drive-letter path ("C:\", "d:/") gets normalize_path;
// member names and all other values stay as they are.
void normalize_paths_in_json(nlohmann::json& value);

}  // namespace vorn::commands
