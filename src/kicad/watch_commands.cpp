#include "kicad/watch_commands.hpp"

#include "core/config_file.hpp"
#include "core/log.hpp"
#include "kicad/ipc_entry.hpp"
#include "kicad/project_files.hpp"
#include "kicad/project_push.hpp"
#include "link/reply.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vorn::kicad {

using core::Task;
using core::WsMessage;
using nlohmann::json;

namespace {

// A setting given as a JSON integer from 0 upward; anything else leaves the default.
std::uint64_t whole_number_or(const json& args, const char* key, std::uint64_t fallback) {
    auto it = args.find(key);
    if (it == args.end()) return fallback;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer()) {
        const auto v = it->get<std::int64_t>();
        if (v >= 0) return static_cast<std::uint64_t>(v);
    }
    return fallback;
}

struct WatchRequest {
    bool enabled = false;
    std::string project_path;
    std::uint64_t poll_interval_secs = 2;
    std::uint64_t debounce_secs = 3;
};

WatchRequest read_watch_request(const json& args) {
    WatchRequest r;
    if (!args.is_object()) return r;
    if (auto it = args.find("enabled"); it != args.end() && it->is_boolean()) r.enabled = it->get<bool>();
    if (auto it = args.find("project_path"); it != args.end() && it->is_string()) r.project_path = it->get<std::string>();
    r.poll_interval_secs = whole_number_or(args, "poll_interval_secs", 2);
    r.debounce_secs = whole_number_or(args, "debounce_secs", 3);
    return r;
}

// Why a push could not be made, or how many files it carries.
struct NotEnabled {};
using TriggerOutcome = std::variant<NotEnabled, std::string /* error */, std::size_t /* files */>;

// Collects the configured folder's files and starts their push. Reading and encoding happen on
// the blocking pool, with no lock held.
Task<TriggerOutcome> trigger_push(core::AppStatePtr state) {
    std::optional<core::ProjectWatchConfig> watch;
    {
        auto cfg = co_await state->config.read();
        watch = cfg->project_watch;
    }
    if (!watch || !watch->enabled) co_return NotEnabled{};
    const std::string path = watch->project_path;
    // Named, not a temporary: g++ 12 destroys a lambda temporary of a co_await expression twice.
    auto read_folder = [path]() -> std::optional<std::vector<json>> {
        struct stat st {};
        if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return std::nullopt;
        return collect_project_files(path);
    };
    auto files = co_await core::run_blocking(std::move(read_folder));
    if (!files) co_return fmt::format("Project path does not exist: {}", path);
    if (files->empty()) co_return std::string("No KiCad files found in project directory");
    std::vector<std::string> names;
    for (const auto& f : *files)
        if (auto it = f.find("name"); it != f.end() && it->is_string()) names.push_back(it->get<std::string>());
    const std::size_t count = files->size();
    auto ex = co_await core::asio::this_coro::executor;
    send_project_update(ex, state, path, std::move(*files), std::move(names));
    co_return count;
}

std::string triggered_text(std::size_t count) { return fmt::format("Triggered project watch update ({} files)", count); }

Task<core::CommandAnswer> trigger_from_window(core::AppStatePtr state) {
    auto outcome = co_await trigger_push(std::move(state));
    if (std::holds_alternative<NotEnabled>(outcome)) co_return core::err("Project watch is not enabled");
    if (auto* error = std::get_if<std::string>(&outcome)) co_return core::err(*error);
    co_return json(triggered_text(std::get<std::size_t>(outcome)));
}

}  // namespace

Task<void> handle_set_project_watch(core::AppHandlePtr app, core::AppStatePtr state, const core::WsContext& ctx,
                                    const WsMessage& msg, const json& args) {
    const WatchRequest req = read_watch_request(args);
    {
        auto cfg = co_await state->config.write();
        if (req.enabled) {
            cfg->project_watch =
                core::ProjectWatchConfig{true, req.project_path, req.poll_interval_secs, req.debounce_secs};
        } else if (cfg->project_watch) {
            cfg->project_watch->enabled = false;
        }
        const core::AppConfig& saved = *cfg;
        auto save = [&saved] { return core::save_config(saved); };
        (void)core::report_save(*app, co_await core::run_blocking(std::move(save)));
    }
    state->project_watch_enabled.store(req.enabled, std::memory_order_relaxed);

    std::string text;
    if (req.enabled) {
        text = fmt::format("Project watch enabled for: {}", core::log_excerpt(req.project_path));
        spdlog::info("{}", text);
        app->emit("project-watch-status", json{{"enabled", true}, {"project_path", core::log_excerpt(req.project_path)}});
    } else {
        text = "Project watch disabled";
        spdlog::info("{}", text);
        app->emit("project-watch-status", json{{"enabled", false}});
    }
    co_await link::send_ws_message_ctx(ctx, WsMessage::command_result(msg.id, true, std::move(text), ""));
}

Task<void> handle_trigger_watch(core::AppHandlePtr, core::AppStatePtr state, const core::WsContext& ctx,
                                const WsMessage& msg) {
    auto outcome = co_await trigger_push(std::move(state));
    WsMessage reply;
    if (std::holds_alternative<NotEnabled>(outcome)) {
        reply = WsMessage::command_result(msg.id, false, "", "Project watch is not enabled. Use kicad_watch_start first.");
    } else if (auto* error = std::get_if<std::string>(&outcome)) {
        reply = WsMessage::command_result(msg.id, false, "", *error);
    } else {
        reply = WsMessage::command_result(msg.id, true, triggered_text(std::get<std::size_t>(outcome)), "");
    }
    co_await link::send_ws_message_ctx(ctx, std::move(reply));
}

void add_services(commands::Services& services, core::AppStatePtr state) {
    services.handle_set_project_watch = [state](core::AppHandlePtr app, const core::WsContext& ctx,
                                                const WsMessage& msg, const json& args) {
        return handle_set_project_watch(std::move(app), state, ctx, msg, args);
    };
    services.handle_trigger_watch = [state](core::AppHandlePtr app, const core::WsContext& ctx,
                                            const WsMessage& msg) {
        return handle_trigger_watch(std::move(app), state, ctx, msg);
    };
    services.handle_kicad_ipc_command = &handle_kicad_ipc_command;
}

core::WindowCommandTable window_commands(core::AppStatePtr state) {
    core::WindowCommandTable table;
    table.push_back({"trigger_project_watch", core::TaskCommand([state](json) { return trigger_from_window(state); })});
    return table;
}

}  // namespace vorn::kicad
