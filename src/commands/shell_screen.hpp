// Screening of shell command lines before they run: refuses the forms that would open a window or
// a system dialog instead of doing command-line work.
#pragma once

#include <optional>
#include <string>

namespace vorn::commands {

// Nothing when the command may run, else the refusal text.
std::optional<std::string> sanitize_shell_command(const std::string& command);

}  // namespace vorn::commands
