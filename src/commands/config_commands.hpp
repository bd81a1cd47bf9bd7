// The page's three commands about the configuration file: its path, and opening the file or its
// folder with the desktop's default program.
#pragma once

#include "core/window_command.hpp"

#include <string>

namespace vorn::commands {

// The path as text, or "" (logged) when no home is known.
std::string get_config_path();
// Start xdg-open on the file or its folder and return at once; nothing is reported back.
void open_config_file();
void open_config_folder();

// The entries "get_config_path", "open_config_file" and "open_config_folder" (main-thread
// commands: none of them waits on anything).
core::WindowCommandTable config_window_commands();

}  // namespace vorn::commands
