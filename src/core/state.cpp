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
    return uptime_from(connected_since, std::chrono::system_clock::now());
}

std::uint64_t uptime_from(const std::optional<std::string>& connected_since, std::chrono::system_clock::time_point now) {
    if (!connected_since) return 0;
    auto since = parse_rfc3339(*connected_since);
    if (!since) return 0;
    // The fraction counts: uptimes are whole seconds of the real running time.
    auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    auto start = since->secs * 1'000'000'000 + static_cast<std::int64_t>(since->nanos);
    return n > start ? static_cast<std::uint64_t>((n - start) / 1'000'000'000) : 0;
}

std::optional<std::uint64_t> uptime_since(const std::string& connected_since) {
    auto since = parse_rfc3339(connected_since);
    if (!since) return std::nullopt;
    // In nanoseconds, so a connection 90.7 s old reports 90 whatever the fractions of both times.
    auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                   .count();
    const std::int64_t then = since->secs * 1000000000 + static_cast<std::int64_t>(since->nanos);
    return now > then ? static_cast<std::uint64_t>((now - then) / 1000000000) : 0;
}

ServerConnection::ServerConnection(std::string id)
    : server_id(std::move(id)),
      status_tx(ConnectionStatus::disconnected),
      status_rx(status_tx.subscribe()),
      stats(std::make_shared<SharedStats>()),
      write_half(std::make_shared<LinkSlot>()) {}

bool try_count(SharedStats& stats, StatsCounter counter) {
    auto s = stats.try_write();
    if (!s) return false;
    ++((**s).*counter);
    return true;
}

Task<void> count(SharedStats& stats, StatsCounter counter) {
    auto s = co_await stats.write();
    ++((*s).*counter);
}

WsContext WsContext::for_connection(const ServerConnection& c, std::string server_name) {
    return WsContext{c.server_id, std::move(server_name), c.write_half, c.stats};
}

WsContext WsContext::detached(std::string server_id, std::string server_name) {
    return WsContext{std::move(server_id), std::move(server_name), std::make_shared<LinkSlot>(),
                     std::make_shared<SharedStats>()};
}

AppState::AppState(AppConfig cfg)
    : project_watch_enabled(cfg.project_watch ? cfg.project_watch->enabled : false) {
    auto w = config.write_blocking();
    *w = std::move(cfg);
}

}  // namespace vorn::core
