#include "link/events.hpp"

#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "core/ws_message.hpp"

namespace vorn::link {

void emit_server_status(core::AppHandle& app, const std::string& server_id, const std::string& server_name,
                        core::ConnectionStatus status) {
    nlohmann::json p = nlohmann::json::object();
    p["serverId"] = server_id;
    p["serverName"] = server_name;
    p["status"] = core::status_text(status);
    app.emit("server-status", p);
}

void emit_log(core::AppHandle& app, const std::string& event, std::string detail,
              const std::optional<std::string>& server) {
    if (server && (event == "ping" || event == "pong")) {
        app.emit_keepalive_line({event, std::move(detail), *server, std::chrono::system_clock::now()});
        return;
    }
    app.emit("activity-log", core::activity_payload(event, detail, server, std::chrono::system_clock::now()));
}

}  // namespace vorn::link
