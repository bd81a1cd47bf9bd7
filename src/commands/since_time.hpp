// Times a server gives to filter files by ("modifiedSince", "since"): seconds or RFC 3339 text.
#pragma once

#include <nlohmann/json.hpp>

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace vorn::commands {

// A point in time as seconds and nanoseconds since the Unix epoch; exact, and wide enough for
// times thousands of years ahead.
struct FileTime {
    std::int64_t secs = 0;
    std::uint32_t nanos = 0;
    auto operator<=>(const FileTime&) const = default;
    double seconds() const { return static_cast<double>(secs) + static_cast<double>(nanos) / 1e9; }
};

FileTime file_time_now();

// Seconds (number or numeric text) or an RFC 3339 text; nothing for anything else, for times
// before the epoch and for 2^63 seconds or more. Null stands for an absent value.
std::optional<FileTime> parse_since(const nlohmann::json& value);

// "{}s" with the whole seconds, "?" before the epoch.
std::string format_since(const FileTime& t);

}  // namespace vorn::commands
