// The folder a server names, with the home and the Windows profile placeholders expanded.
#pragma once

#include <string>
#include <string_view>

namespace vorn::commands {

// "~", "~/", "~\" and the placeholders %USERPROFILE%, %APPDATA%, %LOCALAPPDATA%, %TEMP%.
std::string expand_path(std::string_view path);

}  // namespace vorn::commands
