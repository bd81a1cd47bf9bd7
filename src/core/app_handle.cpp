#include "core/app_handle.hpp"

#include "core/log.hpp"
#include "core/rfc3339.hpp"

namespace vorn::core {

nlohmann::json keepalive_payload(const KeepaliveLine& line) {
    using namespace std::chrono;
    const auto since = duration_cast<nanoseconds>(line.at.time_since_epoch()).count();
    const auto secs = since / 1'000'000'000;
    const auto nanos = since % 1'000'000'000;
    nlohmann::json p = nlohmann::json::object();
    // A detail names what a server sent: it is cut like a log line's field.
    p["detail"] = log_excerpt(line.detail);
    p["event"] = line.kind;
    p["server"] = log_excerpt(line.server);
    p["timestamp"] = nanos < 0 ? format_rfc3339_utc(secs - 1, static_cast<long>(nanos + 1'000'000'000))
                               : format_rfc3339_utc(secs, static_cast<long>(nanos));
    return p;
}

}  // namespace vorn::core
