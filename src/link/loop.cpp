#include "link/loop.hpp"

#include "core/log.hpp"
#include "core/timings.hpp"
#include "link/events.hpp"
#include "link/session.hpp"

#include <set>

namespace vorn::link {

using namespace vorn::core;

std::uint64_t next_backoff(std::uint64_t previous, bool failed, Duration ran_for) {
    if (!failed) return 0;
    if (ran_for > timings().long_lived_threshold) return 1;
    if (previous == 0) return 1;
    return std::min(previous * 2, timings().backoff_ceiling_units);
}

namespace {

std::string backoff_text(std::uint64_t units) {
    return format_duration(std::chrono::seconds(static_cast<std::int64_t>(units)));
}

Task<bool> cancel_slot_empty(ServerConnection& conn) {
    auto g = co_await conn.cancel_tx.lock();
    co_return !g->has_value();
}

Task<void> run_ws_loop(LinkEnvPtr env, const ServerEntry& server, std::shared_ptr<ServerConnection> conn,
                       OneshotReceiver<Unit>& cancel) {
    auto& app = *env->app;
    const std::string& name = server.name;
    WsContext ctx = WsContext::for_connection(*conn, name);
    std::uint64_t backoff = 0;

    for (;;) {
        if (server.url.empty()) {
            emit_log(app, "error", fmt::format("[{}] No server URL configured.", name), name);
            conn->status_tx.send(ConnectionStatus::disconnected);
            emit_server_status(app, server.id, name, ConnectionStatus::disconnected);
            co_return;
        }
        if (backoff > 0) {
            auto text = fmt::format("[{}] Reconnecting in {}s...", name, backoff);
            spdlog::info("{}", text);
            emit_log(app, "reconnecting", text, name);
            for (std::uint64_t i = 0; i < backoff; ++i) {
                co_await sleep_for(timings().backoff_unit);
                if (co_await cancel_slot_empty(*conn)) {
                    spdlog::info("[{}] WS loop: cancel token cleared during backoff, stopping", name);
                    co_return;
                }
            }
        }
        auto connecting = fmt::format("[{}] Connecting to {}...", name, server.url);
        spdlog::info("{}", connecting);
        conn->status_tx.send(ConnectionStatus::reconnecting);
        emit_server_status(app, server.id, name, ConnectionStatus::reconnecting);
        emit_log(app, "connecting", connecting, name);

        auto started = Clock::now();
        LinkEnd end;
        auto result = co_await connect_and_run(env, server.url, server.auth_token, *conn, ctx, cancel, &end);
        auto ran = Clock::now() - started;
        auto old = backoff;
        // A server that accepts and drops at once would otherwise be reconnected to in a tight loop.
        const bool dropped_early = result.ok() && end.unclosed_after && *end.unclosed_after <= timings().unclosed_end_window;
        // So would one that closes each link cleanly right after it came up.
        const bool closed_early = result.ok() && end.closed_after && *end.closed_after <= timings().unclosed_end_window;
        backoff = next_backoff(old, !result.ok() || dropped_early || closed_early, ran);
        if (!result) {
            if (ran > timings().long_lived_threshold) {
                spdlog::info("[{}] WS error after {} (long-lived) — backoff=1s: {}", name, format_duration(ran),
                             result.error());
            } else {
                spdlog::info("[{}] WS error after {} (quick fail) — backoff {}→{}: {}", name, format_duration(ran),
                             backoff_text(old), backoff_text(backoff), result.error());
            }
            spdlog::error("[{}] WebSocket error: {}", name, result.error());
            emit_log(app, "error", fmt::format("[{}] Connection error: {}", name, result.error()), name);
        } else {
            if (dropped_early) {
                spdlog::info("[{}] WS stream ended without a close frame after {} — backoff {}→{}", name,
                             format_duration(ran), backoff_text(old), backoff_text(backoff));
            } else if (closed_early) {
                spdlog::info("[{}] WS closed cleanly after {} (quick close) — backoff {}→{}", name,
                             format_duration(ran), backoff_text(old), backoff_text(backoff));
            } else {
                spdlog::info("[{}] WS closed cleanly after {} — backoff=0, reconnecting immediately", name,
                             format_duration(ran));
            }
            emit_log(app, "disconnected", fmt::format("[{}] Connection closed cleanly after {}", name, format_duration(ran)),
                     name);
        }

        conn->status_tx.send(ConnectionStatus::disconnected);
        emit_server_status(app, server.id, name, ConnectionStatus::disconnected);
        co_await conn->write_half->detach("link ended");
        {
            auto s = co_await conn->stats->write();
            s->connected_since.reset();
        }
        if (co_await cancel_slot_empty(*conn)) {
            spdlog::info("[{}] WS loop: no cancel token, stopping reconnect", name);
            co_return;
        }
    }
}

Task<void> remove_entry(AppState& state, const std::string& id, const std::shared_ptr<ServerConnection>& conn) {
    auto map = co_await state.connections.write();
    auto it = map->find(id);
    if (it != map->end() && it->second == conn) map->erase(it);
}

Task<void> loop_task(LinkEnvPtr env, ServerEntry server) {
    auto& state = *env->state;
    std::shared_ptr<ServerConnection> conn;
    OneshotReceiver<Unit> cancel;
    {
        // The duplicate test and the registration are one step under the map's write lock.
        auto map = co_await state.connections.write();
        if (map->count(server.id)) {
            spdlog::info("[{}] spawn_ws_loop: already connected — skipping duplicate spawn", server.name);
            co_return;
        }
        conn = std::make_shared<ServerConnection>(server.id);
        auto [tx, rx] = make_oneshot<Unit>();
        cancel = std::move(rx);
        *conn->cancel_tx.try_lock().value() = std::move(tx);
        (*map)[server.id] = conn;
    }

    std::string crash;
    try {
        co_await run_ws_loop(env, server, conn, cancel);
    } catch (const std::exception& e) {
        crash = e.what();
        if (crash.empty()) crash = "<non-string panic>";
    } catch (...) {
        crash = "<non-string panic>";
    }
    if (crash.empty()) {
        spdlog::info("[{}] ws_loop exited cleanly", server.name);
    } else {
        spdlog::error("[{}] ws_loop PANICKED — task dying, supervisor will respawn: {}", server.name, crash);
        // The dead loop leaves nothing behind: its socket is closed and the window is told.
        co_await conn->write_half->detach("link ended");
        conn->status_tx.send(ConnectionStatus::disconnected);
        emit_server_status(*env->app, server.id, server.name, ConnectionStatus::disconnected);
    }
    co_await remove_entry(state, server.id, conn);
}

}  // namespace

void spawn_ws_loop(Executor ex, LinkEnvPtr env, ServerEntry server) {
    spawn(std::move(ex), loop_task(std::move(env), std::move(server)));
}

Task<void> run_supervisor(LinkEnvPtr env) {
    spdlog::info("ws supervisor: starting (30s tick, first check in 30s so auto-connect completes first)");
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(ex);
    auto next = Clock::now();
    for (;;) {
        next += timings().supervisor_tick;
        timer.expires_at(next);
        co_await timer.async_wait(boost::asio::use_awaitable);

        std::vector<ServerEntry> servers;
        {
            auto cfg = co_await env->state->config.read();
            servers = auto_connect_servers(*cfg);
        }
        std::set<std::string> live_ids;
        {
            auto map = co_await env->state->connections.read();
            for (auto& [id, c] : *map) live_ids.insert(id);
        }
        std::size_t live = 0, respawned = 0;
        std::string missing;
        for (auto& s : servers) {
            if (live_ids.count(s.id)) {
                ++live;
                continue;
            }
            spdlog::warn("ws supervisor: no connection entry for enabled server '{}' — respawning ws_loop", s.name);
            if (!missing.empty()) missing += ", ";
            missing += s.name;
            ++respawned;
            spawn_ws_loop(ex, env, s);
        }
        spdlog::info("ws supervisor heartbeat: {} configured (enabled+auto), {} live, {} respawned{}", servers.size(),
                     live, respawned, respawned ? fmt::format(" (missing: {})", missing) : std::string());
    }
}

}  // namespace vorn::link
