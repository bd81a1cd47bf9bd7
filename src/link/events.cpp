#include "link/events.hpp"

#include "core/rfc3339.hpp"
#include "core/ws_message.hpp"

namespace vorn::link {

void emit_server_status(core::AppHandle& app, const std::string& server_id, const std::string& server_name,
                        core::ConnectionStatus status) {
    nlohmann::json p = nlohmann::json::object();
    p["serverId"] = server_id;
    p["serverName"] = server_name;
    p["status"] = core::status_text(status);
    try {
        app.emit("server-status", p);
    } catch (...) {
        // The window not taking an event is not the caller's problem.
    }
}

void emit_log(core::AppHandle& app, const std::string& event, const std::string& detail,
              const std::optional<std::string>& server) {
    nlohmann::json p = nlohmann::json::object();
    p["detail"] = detail;
    p["event"] = event;
    if (server) p["server"] = *server;
    p["timestamp"] = core::rfc3339_now();
    try {
        app.emit("activity-log", p);
    } catch (...) {
    }
}

}  // namespace vorn::link
