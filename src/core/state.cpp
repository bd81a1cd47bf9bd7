#include "core/state.hpp"

#include "core/rfc3339.hpp"

#include <chrono>

namespace vorn::core {

const char* status_text(ConnectionStatus s) {
    switch (s) {
        case ConnectionStatus::connected: return "connected";
        case ConnectionStatus::disconnected: return "disconnected";
        case ConnectionStatus::reconnecting: return "reconnecting";
    }
    return "disconnected";
}

nlohmann::json to_json(const Stats& s) {
    nlohmann::json j = nlohmann::json::object();
    j["messages_sent"] = s.messages_sent;
    j["messages_received"] = s.messages_received;
    j["connected_since"] = s.connected_since ? nlohmann::json(*s.connected_since) : nlohmann::json(nullptr);
    j["uptime_seconds"] = s.uptime_seconds;
    return j;
}

std::uint64_t uptime_from(const std::optional<std::string>& connected_since) {
    if (!connected_since) return 0;
    auto since = parse_rfc3339(*connected_since);
    if (!since) return 0;
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                   .count();
    return now > since->secs ? static_cast<std::uint64_t>(now - since->secs) : 0;
}

ServerConnection::ServerConnection(std::string id)
    : server_id(std::move(id)),
      status_tx(ConnectionStatus::disconnected),
      status_rx(status_tx.subscribe()),
      stats(std::make_shared<SharedStats>()),
      write_half(std::make_shared<WriteHalfSlot>()) {}

Task<void> ServerConnection::increment_received() {
    auto s = co_await stats->write();
    ++s->messages_received;
}

WsContext WsContext::for_connection(const ServerConnection& c, std::string server_name) {
    return WsContext{c.server_id, std::move(server_name), c.write_half, c.stats};
}

WsContext WsContext::detached(std::string server_id, std::string server_name) {
    return WsContext{std::move(server_id), std::move(server_name), std::make_shared<WriteHalfSlot>(),
                     std::make_shared<SharedStats>()};
}

AppState::AppState(AppConfig cfg)
    : project_watch_enabled(cfg.project_watch ? cfg.project_watch->enabled : false) {
    auto w = config.write_blocking();
    *w = std::move(cfg);
}

}  // namespace vorn::core
