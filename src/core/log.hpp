// The one leveled logging facility: standard output plus a rotated file, records below info dropped.
#pragma once

#include <spdlog/spdlog.h>

#include <cstddef>
#include <filesystem>

namespace vorn::core {

// Sets up the stdout sink and, when a folder is given, a size-limited rotating file in it.
void init_logging(const std::filesystem::path& log_dir, std::size_t max_file_bytes = 5 * 1024 * 1024,
                  std::size_t max_files = 3);

}  // namespace vorn::core
