#include "core/app_handle.hpp"

#include "core/log.hpp"
#include "core/rfc3339.hpp"

namespace vorn::core {

nlohmann::json activity_payload(const std::string& kind, const std::string& detail,
                                const std::optional<std::string>& server, std::chrono::system_clock::time_point at) {
    nlohmann::json p = nlohmann::json::object();
    p["detail"] = log_excerpt(detail);
    p["event"] = kind;
    if (server) p["server"] = log_excerpt(*server);
    p["timestamp"] = format_rfc3339_utc(at);
    return p;
}

}  // namespace vorn::core
