// config.json in the ".vorn" folder of the home: finding it, lenient loading with the legacy
// migration, and merge-saving through a temporary file and rename.
#pragma once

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

void save_config(const AppConfig& config, EmptyServerList empty = EmptyServerList::refuse,
                 std::source_location where = std::source_location::current());

}  // namespace vorn::core
