// How paths sent by servers are read: "/" is the only separator, empty and "." components fall away.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::commands {

// The components between "/" separators, without empty and "." ones.
std::vector<std::string_view> path_components(std::string_view path);

bool is_absolute_path(std::string_view path);
bool has_dotdot_component(std::string_view path);

// The last component, unless there is none or it is "..".
std::optional<std::string> final_component(std::string_view path);

}  // namespace vorn::commands
