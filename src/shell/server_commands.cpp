#include "shell/server_commands.hpp"

#include "commands/config_commands.hpp"

#include "commands/approval_commands.hpp"
#include "core/config_file.hpp"
#include "link/disconnect.hpp"
#include "link/loop.hpp"
#include "link/notifications.hpp"
#include "shell/desktop_files.hpp"
#include "shell/diagnostics.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#ifndef VORN_DEV_TOKEN
#define VORN_DEV_TOKEN ""
#endif

namespace vorn::shell {

using namespace vorn::core;
using nlohmann::json;

std::string make_server_id(unsigned __int128 t, std::uint32_t pid) {
    const std::uint64_t k = static_cast<std::uint64_t>(pid) * 0x517CC1B727220A95ull;  // modulo 2^64
    const unsigned __int128 x = t ^ (static_cast<unsigned __int128>(k) << 64);
    auto bits = [&](int lo, int width) {
        return static_cast<std::uint64_t>((x >> lo) & ((static_cast<unsigned __int128>(1) << width) - 1));
    };
    const std::uint64_t fourth = (static_cast<std::uint64_t>(x >> 48) & 0x3FFF) | 0x8000;
    return fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", bits(96, 32), bits(80, 16), bits(64, 12), fourth,
                       bits(0, 48));
}

std::string new_server_id() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    unsigned __int128 t = 0;
    if (since.count() > 0) {
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
        auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
        t = static_cast<unsigned __int128>(secs.count()) * 1000000000u + static_cast<unsigned __int128>(nanos.count());
    }
    return make_server_id(t, static_cast<std::uint32_t>(::getpid()));
}

std::string development_token() {
    if (const char* v = std::getenv("VORN_DEV_TOKEN")) return v;
    return VORN_DEV_TOKEN;
}

Task<Result<std::string>> add_server(link::LinkEnvPtr env, std::string name, std::string url, std::string auth_token) {
    ServerEntry entry{new_server_id(), std::move(name), std::move(url),
                      auth_token.empty() ? development_token() : std::move(auth_token), true, true};
    auto id = entry.id;
    auto cfg = co_await env->state->config.write();
    cfg->servers.push_back(std::move(entry));
    auto saved = co_await run_blocking([&] { return save_config(*cfg); });
    if (!core::report_save(*env->app, saved)) co_return err(saved.error());
    co_return id;
}

Task<Status> update_server(link::LinkEnvPtr env, std::string id, std::string name, std::string url,
                           std::string auth_token, bool auto_connect, bool enabled) {
    auto cfg = co_await env->state->config.write();
    for (auto& s : cfg->servers) {
        if (s.id != id) continue;
        s.name = std::move(name);
        s.url = std::move(url);
        if (!auth_token.empty()) s.auth_token = std::move(auth_token);
        s.auto_connect = auto_connect;
        s.enabled = enabled;
        co_return core::report_save(*env->app, co_await run_blocking([&] { return save_config(*cfg); }));
    }
    co_return err(fmt::format("Server not found: {}", id));
}

Task<Status> remove_server(link::LinkEnvPtr env, std::string id) {
    bool live;
    {
        auto map = co_await env->state->connections.read();
        live = map->count(id) > 0;
    }
    if (live) (void)co_await link::disconnect_server(env, id);
    auto cfg = co_await env->state->config.write();
    std::erase_if(cfg->servers, [&](const ServerEntry& s) { return s.id == id; });
    // Removing the last server is the user's own act: the file may then hold an empty list.
    co_return core::report_save(*env->app,
                                co_await run_blocking([&] { return save_config(*cfg, EmptyServerList::allow); }));
}

Task<Status> connect_server(link::LinkEnvPtr env, std::string id) {
    std::optional<ServerEntry> entry;
    {
        auto cfg = co_await env->state->config.read();
        for (const auto& s : cfg->servers)
            if (s.id == id) {
                entry = s;
                break;
            }
    }
    if (!entry) co_return err(fmt::format("Server not found: {}", id));
    {
        auto map = co_await env->state->connections.read();
        if (map->count(id)) co_return err(fmt::format("Server '{}' is already connected or connecting", entry->name));
    }
    link::spawn_ws_loop(co_await asio::this_coro::executor, env, std::move(*entry));
    co_return Status{};
}

Task<void> connect_all_enabled(link::LinkEnvPtr env) {
    std::vector<ServerEntry> enabled;
    {
        auto cfg = co_await env->state->config.read();
        for (const auto& s : cfg->servers)
            if (s.enabled) enabled.push_back(s);
    }
    auto ex = co_await asio::this_coro::executor;
    for (auto& s : enabled) {
        bool live;
        {
            auto map = co_await env->state->connections.read();
            live = map->count(s.id) > 0;
        }
        if (!live) link::spawn_ws_loop(ex, env, std::move(s));
    }
}

Task<void> disconnect_all(link::LinkEnvPtr env) {
    std::vector<std::string> ids;
    {
        auto map = co_await env->state->connections.read();
        for (const auto& [id, _] : *map) ids.push_back(id);
    }
    for (const auto& id : ids) (void)co_await link::disconnect_server(env, id);
}

Task<json> get_all_server_statuses(AppStatePtr state) {
    auto map = co_await state->connections.read();
    auto cfg = co_await state->config.read();
    json out = json::array();
    for (const auto& s : cfg->servers) {
        json o = json::object();
        o["autoConnect"] = s.auto_connect;
        o["enabled"] = s.enabled;
        o["id"] = s.id;
        o["name"] = s.name;
        o["url"] = s.url;
        auto it = map->find(s.id);
        if (it == map->end()) {
            o["status"] = "disconnected";
            o["stats"] = nullptr;
        } else {
            o["status"] = status_text(it->second->status_rx.borrow());
            Stats copy;
            {
                auto st = co_await it->second->stats->read();
                copy = *st;
            }
            if (copy.connected_since)
                if (auto up = uptime_since(*copy.connected_since)) copy.uptime_seconds = *up;
            o["stats"] = to_json(copy);
        }
        out.push_back(std::move(o));
    }
    co_return out;
}

Task<json> get_config(AppStatePtr state) {
    auto cfg = co_await state->config.read();
    // Kept in the record's own member order.
    co_return ordered_result(to_compact_text(*cfg));
}

Task<Status> save_settings(AppHandle& app, AppStatePtr state, AppConfig config) {
    auto cfg = co_await state->config.write();
    auto saved = co_await run_blocking([&] { return save_config(config); });
    *cfg = std::move(config);
    co_return core::report_save(app, std::move(saved));
}

Status set_autostart(bool enabled) {
    if (!enabled) return remove_autostart();
    auto exe = exe_path();
    if (!exe) return err("Could not determine exe path: No such file or directory");
    return set_autostart_sync(*exe);
}

namespace {

using Args = const json&;

// Task bodies take their arguments by value: the coroutine frame outlives the call.
template <class F>
WindowCommand task(std::string name, F f) {
    return WindowCommand{std::move(name), TaskCommand(std::move(f))};
}
template <class F>
WindowCommand main_thread(std::string name, F f) {
    return WindowCommand{std::move(name), MainThreadCommand(std::move(f))};
}

CommandAnswer from_status(const Status& s) {
    if (!s) return err(s.error());
    return json(nullptr);
}

#define VORN_ARG(var, reader, key, cmd)        \
    auto var = reader(args, key, cmd);         \
    if (!var) co_return err(var.error());

}  // namespace

WindowCommandTable shell_window_commands(link::LinkEnvPtr env) {
    WindowCommandTable t;
    auto state = env->state;
    auto app = env->app;

    // Settings and the configuration file.
    t.push_back(task("get_config", [state](json) -> Task<CommandAnswer> { co_return co_await get_config(state); }));
    t.push_back(task("save_settings", [app, state](json args) -> Task<CommandAnswer> {
        VORN_ARG(value, arg_value, "config", "save_settings");
        auto config = read_app_config(*value);
        if (!config) co_return err(fmt::format("invalid args `config` for command `save_settings`: {}", config.error()));
        co_return from_status(co_await save_settings(*app, state, std::move(*config)));
    }));
    for (auto& c : commands::config_window_commands()) t.push_back(std::move(c));
    t.push_back(task("get_autostart", [](json) -> Task<CommandAnswer> {
        co_return json(co_await run_blocking([] { return autostart_enabled(); }));
    }));
    t.push_back(task("set_autostart", [](json args) -> Task<CommandAnswer> {
        VORN_ARG(enabled, arg_bool, "enabled", "set_autostart");
        bool on = *enabled;
        co_return from_status(co_await run_blocking([on] { return set_autostart(on); }));
    }));

    // Servers.
    t.push_back(task("add_server", [env](json args) -> Task<CommandAnswer> {
        VORN_ARG(name, arg_text, "name", "add_server");
        VORN_ARG(url, arg_text, "url", "add_server");
        VORN_ARG(token, arg_text, "authToken", "add_server");
        auto id = co_await add_server(env, std::move(*name), std::move(*url), std::move(*token));
        if (!id) co_return err(id.error());
        co_return json(std::move(*id));
    }));
    t.push_back(task("update_server", [env](json args) -> Task<CommandAnswer> {
        VORN_ARG(id, arg_text, "serverId", "update_server");
        VORN_ARG(name, arg_text, "name", "update_server");
        VORN_ARG(url, arg_text, "url", "update_server");
        VORN_ARG(token, arg_text, "authToken", "update_server");
        VORN_ARG(auto_connect, arg_bool, "autoConnect", "update_server");
        VORN_ARG(enabled, arg_bool, "enabled", "update_server");
        co_return from_status(co_await update_server(env, std::move(*id), std::move(*name), std::move(*url),
                                                     std::move(*token), *auto_connect, *enabled));
    }));
    t.push_back(task("remove_server", [env](json args) -> Task<CommandAnswer> {
        VORN_ARG(id, arg_text, "serverId", "remove_server");
        co_return from_status(co_await remove_server(env, std::move(*id)));
    }));
    t.push_back(task("connect_server", [env](json args) -> Task<CommandAnswer> {
        VORN_ARG(id, arg_text, "serverId", "connect_server");
        co_return from_status(co_await connect_server(env, std::move(*id)));
    }));
    t.push_back(task("disconnect_server", [env](json args) -> Task<CommandAnswer> {
        VORN_ARG(id, arg_text, "serverId", "disconnect_server");
        co_return from_status(co_await link::disconnect_server(env, std::move(*id)));
    }));
    t.push_back(task("connect_all_enabled", [env](json) -> Task<CommandAnswer> {
        co_await connect_all_enabled(env);
        co_return json(nullptr);
    }));
    t.push_back(task("disconnect_all", [env](json) -> Task<CommandAnswer> {
        co_await disconnect_all(env);
        co_return json(nullptr);
    }));
    t.push_back(task("get_all_server_statuses", [state](json) -> Task<CommandAnswer> {
        co_return co_await get_all_server_statuses(state);
    }));

    // Shell approvals.
    t.push_back(task("approve_shell_command", [state](json args) -> Task<CommandAnswer> {
        VORN_ARG(id, arg_text, "id", "approve_shell_command");
        VORN_ARG(approved, arg_bool, "approved", "approve_shell_command");
        co_return from_status(co_await commands::approve_shell_command(state, std::move(*id), *approved));
    }));
    t.push_back(task("set_shell_auto_approve", [app, state](json args) -> Task<CommandAnswer> {
        VORN_ARG(secs, arg_uint, "durationSecs", "set_shell_auto_approve");
        co_await commands::set_shell_auto_approve(app, state, *secs);
        co_return json(nullptr);
    }));
    t.push_back(task("get_shell_auto_approve", [state](json) -> Task<CommandAnswer> {
        co_return json(co_await commands::get_shell_auto_approve(state));
    }));
    t.push_back(task("force_kill_all", [app, state](json) -> Task<CommandAnswer> {
        co_return co_await commands::force_kill_all(app, state);
    }));

    // The notification path of a server's "notify", fed from a local pseudo-server.
    t.push_back(task("test_notification", [app](json) -> Task<CommandAnswer> {
        json payload = json::object();
        payload["title"] = "Vorn Desktop";
        payload["body"] = "Test notification — if you see this, it works!";
        payload["level"] = "info";
        payload["actions"] = json::array({"OK", "Dismiss"});
        co_await link::handle_notify(app, WsContext::detached("local", "Local"), WsMessage::new_("notify", payload));
        co_return json(nullptr);
    }));
    return t;
}

}  // namespace vorn::shell
