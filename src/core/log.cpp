#include "core/log.hpp"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <system_error>
#include <vector>

namespace vorn::core {

void init_logging(const std::filesystem::path& log_dir, std::size_t max_file_bytes, std::size_t max_files) {
    std::vector<spdlog::sink_ptr> sinks;
    sinks.push_back(std::make_shared<spdlog::sinks::stdout_color_sink_mt>());
    if (!log_dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(log_dir, ec);
        try {
            sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
                (log_dir / "vorn-desktop.log").string(), max_file_bytes, max_files));
        } catch (const spdlog::spdlog_ex&) {
            // No writable log folder: standard output still works.
        }
    }
    auto logger = std::make_shared<spdlog::logger>("vorn", sinks.begin(), sinks.end());
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::warn);
    spdlog::set_default_logger(logger);
}

}  // namespace vorn::core
