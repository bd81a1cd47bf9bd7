#include "core/state.hpp"

#include <chrono>
#include <ctime>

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

namespace {
// Reads "YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)" into nanoseconds since the epoch; the fraction
// counts, so that uptimes are whole seconds of the real running time.
std::optional<std::int64_t> parse_rfc3339(const std::string& t) {
    int Y, M, D, h, m, s;
    char sep;
    int consumed = 0;
    if (std::sscanf(t.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &Y, &M, &D, &sep, &h, &m, &s, &consumed) != 7)
        return std::nullopt;
    if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
    std::size_t i = static_cast<std::size_t>(consumed);
    std::int64_t frac_ns = 0;
    if (i < t.size() && t[i] == '.') {
        ++i;
        std::size_t digits = 0;
        std::int64_t scale = 100'000'000;
        while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) {
            frac_ns += (t[i] - '0') * scale;
            scale /= 10;
            ++i, ++digits;
        }
        if (digits == 0) return std::nullopt;
    }
    if (i >= t.size()) return std::nullopt;
    std::int64_t offset = 0;
    if (t[i] == 'Z' || t[i] == 'z') {
        ++i;
    } else if (t[i] == '+' || t[i] == '-') {
        int oh, om;
        if (i + 6 > t.size() || std::sscanf(t.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2) return std::nullopt;
        offset = (oh * 3600 + om * 60) * (t[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != t.size()) return std::nullopt;
    std::tm tm{};
    tm.tm_year = Y - 1900;
    tm.tm_mon = M - 1;
    tm.tm_mday = D;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    return (static_cast<std::int64_t>(timegm(&tm)) - offset) * 1'000'000'000 + frac_ns;
}
}  // namespace

std::uint64_t uptime_from(const std::optional<std::string>& connected_since) {
    return uptime_from(connected_since, std::chrono::system_clock::now());
}

std::uint64_t uptime_from(const std::optional<std::string>& connected_since, std::chrono::system_clock::time_point now) {
    if (!connected_since) return 0;
    auto since = parse_rfc3339(*connected_since);
    if (!since) return 0;
    auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    return n > *since ? static_cast<std::uint64_t>((n - *since) / 1'000'000'000) : 0;
}

ServerConnection::ServerConnection(std::string id)
    : server_id(std::move(id)),
      status_tx(ConnectionStatus::disconnected),
      status_rx(status_tx.subscribe()),
      stats(std::make_shared<SharedStats>()),
      write_half(std::make_shared<LinkSlot>()) {}

Task<void> ServerConnection::increment_received() {
    auto s = co_await stats->write();
    ++s->messages_received;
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
