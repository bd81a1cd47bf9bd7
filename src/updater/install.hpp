// One install attempt: download the installer the stored manifest names, verify its size and
// SHA-256, put it in place of the running executable, start it again and ask the shell to quit.
#pragma once

#include "core/app_handle.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "updater/manifest.hpp"
#include "updater/status.hpp"
#include "updater/updater.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::updater {

// Nothing on success (the program is then on its way out), else the failure text.
core::Task<core::Status> download_and_install(core::AppHandlePtr app, SharedStatusPtr status,
                                              std::string current_version, QuitCleanup quit_cleanup);

// The manifest's installer name reduced to a plain file name (its last "/" or "\" component);
// the default "vorn-desktop-{version}-installer" when none is given or nothing usable remains.
std::string installer_file_name(const VersionManifest& m);

// The system's temporary folder: TMPDIR, else /tmp.
std::filesystem::path temp_folder();

// Each attempt downloads into a folder of its own in the temporary folder, named with this prefix.
inline constexpr std::string_view kDownloadDirPrefix = "vorn-update-";
// Download folders left behind longer than this (by a crash, a kill) are removed at start.
inline constexpr std::chrono::seconds kStaleDownloadAge = std::chrono::hours(24);

// A folder only we can reach, made with mkdtemp in the temporary folder.
core::Result<std::filesystem::path> make_private_dir();

// Removes an attempt's folder with what it holds, never following a link; a folder that is not
// ours is left alone. True when it is gone.
bool remove_download_dir(const std::filesystem::path& dir);

// Removes this user's download folders in `tmp` whose last change is older than `older_than`.
// Only real folders of our own count: a link with the name is not followed, another user's folder
// is left. Returns how many went.
std::size_t remove_stale_downloads(const std::filesystem::path& tmp, std::chrono::seconds older_than);

// Whether `bytes` start with the ELF header of a program this machine runs: the build's class,
// byte order and machine, of type executable or shared object (a position-independent program).
// The error says what does not fit.
core::Status check_program_for_this_machine(std::string_view bytes);

// Writes `bytes` to a new file in `exe`'s folder (0755, synced) and renames it over `exe`, so the
// path holds either the old program or the whole new one. On failure the old program stays.
core::Status replace_executable(const std::filesystem::path& exe, std::string_view bytes);

// The path the program was started from (core::program_path), also after its file was replaced.
core::Result<std::filesystem::path> current_exe();
// This process's command-line arguments after the program name.
std::vector<std::string> current_args();

}  // namespace vorn::updater
