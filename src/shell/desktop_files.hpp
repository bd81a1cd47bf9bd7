// Desktop integration: the user's launcher entry and icon, the login autostart entry, the
// autostart migration marker and the "--uninstall" clean-up.
#pragma once

#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

namespace vorn::shell {

// A path as an argument of an "Exec=" line: bare when it holds no reserved character, else
// double-quoted with `"`, `` ` ``, `$` and `\` escaped; "%" always becomes "%%". The result is
// already escaped for the entry file's string rules.
std::string exec_argument(const std::string& path);

// ---- launcher entry and icon -----------------------------------------------------------------

std::string desktop_entry_text(const std::filesystem::path& exe);

// Installs or refreshes $HOME/.local/share/applications/vorn-desktop.desktop and the icon, or
// removes the user's entry when a system-wide one exists under `system_dir`.
void integrate_desktop(const std::filesystem::path& exe,
                       const std::filesystem::path& system_dir = "/usr/share/applications");

// ---- bundled files ---------------------------------------------------------------------------

// Where the installation keeps the files that ship with the program (the bridges' scripts): an
// installed program in "<prefix>/bin" has them in "<prefix>/lib/vorn-desktop" when that folder
// exists; any other program (a build tree, an unpacked archive) has them beside itself.
std::filesystem::path resource_dir_for(const std::filesystem::path& exe);

// ---- autostart entry ---------------------------------------------------------------------------

// $HOME/.config/autostart/vorn-desktop.desktop, relative when HOME is unset.
std::filesystem::path autostart_shortcut_path();
std::string autostart_entry_text(const std::filesystem::path& exe);
// "Failed to create autostart dir {}: {}" or "Failed to write desktop entry: {}".
core::Status set_autostart_sync(const std::filesystem::path& exe);
bool autostart_enabled();
// "Failed to remove autostart artifact: {}"; a missing entry is a success.
core::Status remove_autostart();

// ---- migration marker --------------------------------------------------------------------------

constexpr std::uint64_t kAutostartVersion = 11;
// .vorn/autostart_version under USERPROFILE, else HOME (relative when neither is set).
std::filesystem::path autostart_marker_path();
// Lenient: trimmed, an optional leading "+", else 0.
std::uint64_t read_marker_value(const std::string& text);
std::uint64_t read_autostart_marker();
bool write_autostart_marker();

// Removes legacy shortcuts and creates the autostart entry when missing. Returns whether the
// migration ran (the caller then starts the browser-bridge preparation and writes the marker).
bool run_autostart_migration_steps(std::uint64_t marker);

// ---- uninstall ---------------------------------------------------------------------------------

// Runs the uninstall sequence, reporting to `report`; does not exit.
void uninstall(std::ostream& report, const std::optional<std::filesystem::path>& exe);

}  // namespace vorn::shell
