#include "commands/commands.hpp"

#include "commands/force_kill.hpp"
#include "commands/shell_gate.hpp"
#include "core/log.hpp"
#include "core/log_aside.hpp"
#include "core/payloads.hpp"
#include "link/events.hpp"
#include "link/reply.hpp"

#include <optional>
#include <string_view>
#include <utility>

namespace vorn::commands {

using namespace vorn::core;

namespace {

struct ActivityKind {
    const char* event;
    std::string_view prefix;  // removed from the command name in the activity text
};

// Nothing for "browser", whose own handler reports it.
std::optional<ActivityKind> activity_kind(const std::string& app) {
    if (app == "shell") return ActivityKind{"shell", "shell_"};
    if (app == "desktop") return ActivityKind{"desktop", "desktop_"};
    if (app == "kicad") return ActivityKind{"kicad", "kicad_"};
    if (app == "kicad_ipc") return ActivityKind{"kicad", "kicad_"};
    if (app == "fusion360") return ActivityKind{"fusion", "fusion_"};
    if (app == "browser") return std::nullopt;
    return ActivityKind{"command", {}};
}

Task<void> reply_unknown_app(const WsContext& ctx, const WsMessage& msg, const std::string& app) {
    spdlog::warn("Unknown command app: {}", core::log_excerpt(app));
    co_await link::send_ws_message_ctx(ctx, WsMessage::command_result(msg.id, false, "", "Unknown app: " + app));
}

}  // namespace

Dispatcher::Dispatcher(AppStatePtr state, Services services)
    : state_(std::move(state)), services_(std::move(services)) {}

Task<void> Dispatcher::handle_command(AppHandlePtr app, WsContext ctx, WsMessage msg) const {
    auto parsed = take_command_payload(msg.payload);
    if (!parsed) {
        spdlog::error("Failed to parse command payload: {}", parsed.error());
        co_await link::send_ws_message_ctx(
            ctx, WsMessage::command_result(msg.id, false, "", "Invalid payload: " + parsed.error()));
        co_return;
    }
    // Large args are freed on the pool once the command is done, on whichever path it ends.
    struct ReleaseLarge {
        nlohmann::json& args;
        bool large;
        ~ReleaseLarge() {
            if (large) core::release_aside(std::move(args));
        }
    } release{parsed->args, core::json_is_large(parsed->args)};
    const CommandPayload& payload = *parsed;
    const std::string args_text = co_await core::json_log_excerpt_aside(payload.args);
    spdlog::info("[{}] Command received: app={}, command={}, args={}", ctx.server_name, core::log_excerpt(payload.app),
                 core::log_excerpt(payload.command), args_text);

    if (auto kind = activity_kind(payload.app)) {
        std::string_view name = payload.command;
        if (!kind->prefix.empty() && name.starts_with(kind->prefix)) name.remove_prefix(kind->prefix.size());
        link::emit_log(*app, kind->event, core::log_excerpt(name) + " " + args_text, ctx.server_name);
    }

    const PayloadHandler* handler = nullptr;
    if (payload.app == "shell") {
        co_await handle_shell_command(app, state_, ctx, msg, payload);
        co_return;
    } else if (payload.app == "kicad") {
        handler = &services_.handle_kicad_command;
    } else if (payload.app == "kicad_ipc") {
        handler = &services_.handle_kicad_ipc_command;
    } else if (payload.app == "fusion360") {
        handler = &services_.handle_fusion_command;
    } else if (payload.app == "browser") {
        handler = &services_.handle_browser_command;
    } else if (payload.app == "desktop") {
        co_await route_desktop(app, ctx, msg, payload);
        co_return;
    }

    if (handler && *handler) {
        co_await (*handler)(app, ctx, msg, payload);
    } else {
        co_await reply_unknown_app(ctx, msg, payload.app);
    }
}

Task<void> Dispatcher::route_desktop(AppHandlePtr app, const WsContext& ctx, const WsMessage& msg,
                                     const CommandPayload& payload) const {
    const std::string& command = payload.command;
    if (command == "caption") {
        if (services_.handle_caption) co_return co_await services_.handle_caption(app, ctx, msg, payload.args);
    } else if (command == "revoke_approvals") {
        co_return co_await handle_revoke_approvals(app, state_, ctx, msg);
    } else if (command == "set_project_watch") {
        if (services_.handle_set_project_watch)
            co_return co_await services_.handle_set_project_watch(app, ctx, msg, payload.args);
    } else if (command == "trigger_project_watch") {
        if (services_.handle_trigger_watch) co_return co_await services_.handle_trigger_watch(app, ctx, msg);
    } else if (services_.handle_desktop_command) {
        co_return co_await services_.handle_desktop_command(app, ctx, msg, command, payload.args);
    }
    co_await reply_unknown_app(ctx, msg, payload.app);
}

}  // namespace vorn::commands
