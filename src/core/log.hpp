// The one leveled logging facility: standard output plus a rotated file, records below info dropped.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <spdlog/spdlog.h>

#include <concepts>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace vorn::core {

// Sets up the stdout sink and, when a folder is given, a size-limited rotating file in it.
void init_logging(const std::filesystem::path& log_dir, std::size_t max_file_bytes = 5 * 1024 * 1024,
                  std::size_t max_files = 3);

// What a server sent, as a log line may show it: up to the first 4 KiB (cut before a UTF-8
// sequence that does not fit), then "… (N bytes)" with the whole length, so that one huge frame
// never makes a huge line.
inline constexpr std::size_t kLogExcerptBytes = 4096;
std::string log_excerpt(std::string_view text);
template <class P>
    requires std::same_as<P, std::filesystem::path>
std::string log_excerpt(const P& path) {
    return log_excerpt(std::string_view(path.native()));
}
// The bound of one log line's message and of one window event's text fields, whatever a request
// carries: every field from outside goes through `log_excerpt`, and the log's sinks cut whatever
// still reaches them longer (a line naming several fields) the same way at this length.
inline constexpr std::size_t kLogLineBytes = 16 * 1024;
// `text` cut as `log_excerpt` does, at `bound` bytes.
std::string excerpt_at(std::string_view text, std::size_t bound);
// The compact JSON text of `value`, cut the same way; past the cut only the length is counted.
std::string json_log_excerpt(const nlohmann::json& value);
// Whether writing `value` out takes long enough (tens of milliseconds) to belong on the pool. Looks
// at no more of the value than it must.
bool json_is_large(const nlohmann::json& value);

}  // namespace vorn::core
