#include "commands/bridge_apps.hpp"

#include "commands/result_reply.hpp"
#include "core/log.hpp"
#include "link/events.hpp"
#include "link/notifications.hpp"
#include "link/reply.hpp"

#include <optional>
#include <string_view>

namespace vorn::commands {

using namespace vorn::core;
using nlohmann::json;

namespace {

constexpr const char* kFusionPage = "https://www.autodesk.com/products/fusion-360/overview";
constexpr const char* kBlockedDefault = "Fusion 360's main thread is blocked, likely by a modal dialog.";

std::string without_prefix(std::string_view name, std::string_view prefix) {
    if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
    return std::string(name);
}

bool says_not_running(const std::string& error) { return error.find("not running") != std::string::npos; }

WsMessage fusion_fast_fail(const std::string& id) {
    json p = json::object();
    p["_hint"] = std::string("Fusion 360 cannot be installed programmatically. Report this to the user and ask them "
                             "to install it from ") +
                 kFusionPage + ", then retry.";
    p["error"] = "Fusion 360 is not installed on this machine.";
    p["errorCode"] = "fusion_not_installed";
    p["output"] = "";
    p["success"] = false;
    return WsMessage::with_id("command_result", id, std::move(p));
}

struct BlockedDialog {
    const char* title;
    const char* body;
};

// The two add-in conditions that mean a modal dialog holds Fusion 360 up.
std::optional<BlockedDialog> blocked_dialog(const std::string& error) {
    if (error == "addin_timeout_after_launch")
        return BlockedDialog{"Fusion 360: Dialog Blocking Startup",
                             "Fusion 360 launched but appears blocked by a dialog. Please check Fusion and dismiss "
                             "any recovery or update dialogs, then retry."};
    if (error == "addin_main_thread_blocked")
        return BlockedDialog{"Fusion 360: Main Thread Blocked",
                             "A Fusion 360 command timed out because a modal dialog is blocking. Please check Fusion, "
                             "dismiss the dialog, and retry."};
    return std::nullopt;
}

bool is_fusion_running_now() { return false; }

// A check that fails counts as not running.
Task<bool> fusion_running() {
    auto check = [] {
        try {
            return is_fusion_running_now();
        } catch (...) {
            return false;
        }
    };
    co_return co_await run_blocking(std::move(check));
}

}  // namespace

bool is_fusion_running() { return is_fusion_running_now(); }

Task<void> handle_kicad_command(AppHandlePtr app, const WsContext& ctx, const WsMessage& msg,
                                const CommandPayload& payload, BridgeForwarding bridges) {
    const std::string& command = payload.command;
    spdlog::info("[{}] KiCad command: {} → bridge server", ctx.server_name, core::log_excerpt(command));
    link::emit_log(*app, "kicad", core::log_excerpt(without_prefix(command, "kicad_")) + " → bridge server", ctx.server_name);

    auto result = co_await bridges.kicad_request(command, payload.args);
    if (!result && says_not_running(result.error())) {
        spdlog::info("KiCad bridge not running — attempting auto-start...");
        link::emit_log(*app, "kicad", "Bridge not running, auto-starting...", ctx.server_name);
        json notice = json::object();
        notice["command"] = command;
        notice["message"] = "KiCad bridge not running — auto-starting (~5-10s)...";
        notice["status"] = "bridge_starting";
        co_await link::send_ws_message_ctx(ctx, WsMessage::with_id("command_pending", msg.id, std::move(notice)));
        co_await bridges.start_kicad(app);
        result = co_await bridges.kicad_request(command, payload.args);
    }
    if (!result) {
        spdlog::error("KiCad bridge error: {}", core::log_excerpt(result.error()));
        co_await link::send_ws_message_ctx(ctx, WsMessage::command_result(msg.id, false, "", result.error()));
        co_return;
    }
    co_await send_result_reply(ctx, msg.id, *result);
}

Task<void> handle_fusion_command(AppHandlePtr app, const WsContext& ctx, const WsMessage& msg,
                                 const CommandPayload& payload, BridgeForwarding bridges) {
    const std::string& command = payload.command;
    if (command != "launch" && command != "close") {
        if (!co_await fusion_running()) {
            spdlog::info("[{}] Fusion 360 not running — fast-fail for {}", ctx.server_name, core::log_excerpt(command));
            co_await link::send_ws_message_ctx(ctx, fusion_fast_fail(msg.id));
            co_return;
        }
    }
    spdlog::info("[{}] Fusion 360 command: {} → bridge server", ctx.server_name, core::log_excerpt(command));
    link::emit_log(*app, "fusion", core::log_excerpt(without_prefix(command, "fusion_")) + " → bridge server", ctx.server_name);

    auto result = co_await bridges.fusion_request(command, payload.args);
    if (!result) {
        std::string error = result.error();
        if (says_not_running(error))
            error = std::string("Fusion 360 is not installed. Download it from ") + kFusionPage +
                    " (free for personal/hobby use).";
        spdlog::error("Fusion 360 bridge error: {}", core::log_excerpt(error));
        co_await link::send_ws_message_ctx(ctx, WsMessage::command_result(msg.id, false, "", error));
        co_return;
    }
    const json& answer = *result;
    const std::string error = result_text(answer, "error");
    auto dialog = blocked_dialog(error);
    if (dialog && result_text(answer, "errorCode") != "main_thread_busy") {
        std::string message = kBlockedDefault;
        if (answer.is_object()) {
            auto it = answer.find("message");
            if (it != answer.end() && it->is_string()) message = it->get<std::string>();
        }
        spdlog::warn("Fusion 360 {} — notifying user", core::log_excerpt(error));
        json note = json::object();
        note["actions"] = json::array();
        note["body"] = dialog->body;
        note["level"] = "warning";
        note["title"] = dialog->title;
        co_await link::handle_notify(app, ctx, WsMessage::new_("notify", std::move(note)));
        co_await link::send_ws_message_ctx(ctx, WsMessage::command_result(msg.id, false, "", message));
        co_return;
    }
    co_await send_result_reply(ctx, msg.id, answer);
}

}  // namespace vorn::commands
