// RFC 3339 times: the one parser (servers' since-times, the stored connection start) and the
// text the agent writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::core {

struct Rfc3339Time {
    std::int64_t secs = 0;     // since the Unix epoch, negative before it
    std::uint32_t nanos = 0;   // the fraction, truncated to nanoseconds
};

// "YYYY-MM-DD(T|t| )HH:MM:SS[.fraction](Z|z|±HH:MM)", every field range-checked (the seconds may
// be 60, a leap second); nothing for anything else.
std::optional<Rfc3339Time> parse_rfc3339(std::string_view text);

// The current UTC time with "+00:00" and 0, 3, 6 or 9 fraction digits as needed.
std::string rfc3339_now();
// The same text for a given time: seconds since the Unix epoch and nanoseconds (0 to 999999999).
std::string format_rfc3339_utc(std::int64_t secs, long nanos);
std::string format_rfc3339_utc(std::chrono::system_clock::time_point at);

}  // namespace vorn::core
