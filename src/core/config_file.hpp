// config.json in the ".vorn" folder of the home: finding it, lenient loading with the legacy
// migration, and merge-saving through a temporary file and rename.
#pragma once

#include "core/app_handle.hpp"
#include "core/config.hpp"
#include "core/result.hpp"

#include <filesystem>
#include <source_location>
#include <string>

namespace vorn::core {

// Fails with "Neither USERPROFILE nor HOME is set — cannot locate config."
Result<std::filesystem::path> config_path();

AppConfig load_config();
AppConfig read_config_from(const std::filesystem::path& path);

// Only the user's explicit removal of the last server may store an empty server list.
enum class EmptyServerList { refuse, allow };

// Other failures are only logged: the in-memory configuration stays in force either way. A save
// refused because content that could not be read could not be backed up first is the one error
// returned, so the window can tell the user that nothing is being saved.
Status save_config(const AppConfig& config, EmptyServerList empty = EmptyServerList::refuse,
                 std::source_location where = std::source_location::current());

// The result of a save, with a refusal also added to the window's activity log (kind "error").
Status report_save(AppHandle& app, Status saved);

}  // namespace vorn::core
