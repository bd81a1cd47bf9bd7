// Opening files that servers ask for: no interior NUL, never blocking on a FIFO or a terminal,
// and never one of the agent's own configuration files.
#pragma once

#include "core/result.hpp"
#include "core/unique_fd.hpp"

#include <sys/stat.h>

#include <string>

namespace vorn::commands {

// Metadata with symbolic links followed; the error is the system's text.
core::Result<struct stat> stat_following(const std::string& path);

// Opened read-only, non-blocking, without becoming a controlling terminal; the error is the
// system's text.
core::Result<core::UniqueFd> open_for_reading(const std::string& path);

// The opened file lies inside the agent's configuration folder (the folder of config.json):
// beneath it by whatever path it was reached, or a hard link to one of its entries.
bool is_agent_private(int fd);

// The opened folder is the agent's configuration folder or lies beneath it.
bool is_agent_folder(int dir_fd);

}  // namespace vorn::commands
