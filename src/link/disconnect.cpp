#include "link/disconnect.hpp"

#include "core/log.hpp"
#include "core/timings.hpp"

namespace vorn::link {

using namespace vorn::core;

Task<Status> disconnect_server(LinkEnvPtr env, std::string server_id) {
    spdlog::info("Disconnect requested for server: {}", core::log_excerpt(server_id));
    auto& state = *env->state;
    auto map = co_await state.connections.read();
    auto it = map->find(server_id);
    if (it == map->end()) co_return err("No active connection for server: " + server_id);
    auto conn = it->second;

    {
        auto slot = co_await conn->cancel_tx.lock();
        if (slot->has_value()) {
            auto tx = std::move(**slot);
            slot->reset();
            tx.send(Unit{});
        }
    }

    // The close frame goes out now, or right after a send in progress; the session waits for the
    // server's answer, so this never holds the map for it.
    co_await conn->write_half->close(timings().close_frame_limit);

    conn->status_tx.send(ConnectionStatus::disconnected);

    std::string name = server_id;
    {
        auto cfg = co_await state.config.read();
        for (auto& s : cfg->servers)
            if (s.id == server_id) {
                name = s.name;
                break;
            }
    }
    nlohmann::json p = nlohmann::json::object();
    p["serverId"] = server_id;
    p["serverName"] = name;
    p["status"] = "disconnected";
    env->app->emit("server-status", p);
    co_return Status{};
}

}  // namespace vorn::link
