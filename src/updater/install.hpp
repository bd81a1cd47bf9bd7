// One install attempt: download the installer the stored manifest names, verify its size and
// SHA-256, put it in place of the running executable, start it again and ask the shell to quit.
#pragma once

#include "core/app_handle.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "updater/manifest.hpp"
#include "updater/status.hpp"
#include "updater/updater.hpp"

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

// A folder only we can reach, made with mkdtemp in TMPDIR (else /tmp).
core::Result<std::filesystem::path> make_private_dir();

// Writes `bytes` to a new file in `exe`'s folder (0755, synced) and renames it over `exe`, so the
// path holds either the old program or the whole new one. On failure the old program stays.
core::Status replace_executable(const std::filesystem::path& exe, std::string_view bytes);

// The running executable as the system reports it.
core::Result<std::filesystem::path> current_exe();
// This process's command-line arguments after the program name.
std::vector<std::string> current_args();

}  // namespace vorn::updater
