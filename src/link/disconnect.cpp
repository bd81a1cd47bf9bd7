#include "link/disconnect.hpp"

#include "core/log.hpp"
#include "core/timings.hpp"

namespace vorn::link {

using namespace vorn::core;

Task<Status> disconnect_server(LinkEnvPtr env, std::string server_id) {
    spdlog::info("Disconnect requested for server: {}", server_id);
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

    if (auto half = conn->write_half->try_lock()) {
        if (**half) {
            auto sent = co_await with_timeout(timings().close_frame_limit, (**half)->write_close());
            if (!sent) spdlog::warn("Close frame send timed out");
        }
        // The session drops the link once the server has closed it, or after the close limit.
        (*half)->reset();
    } else {
        auto slot = conn->write_half;
        spawn(co_await boost::asio::this_coro::executor, [](std::shared_ptr<WriteHalfSlot> s) -> Task<void> {
            auto g = co_await s->lock();
            g->reset();
        }(slot));
    }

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
