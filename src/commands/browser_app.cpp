#include "commands/browser_app.hpp"

#include "commands/result_reply.hpp"
#include "core/log.hpp"
#include "core/log_aside.hpp"
#include "link/events.hpp"
#include "link/reply.hpp"

#include <string_view>

namespace vorn::commands {

using namespace vorn::core;
using nlohmann::json;

namespace {

constexpr const char* kNodeMissing = "Node.js is required for the puppeteer bridge but isn't installed on this desktop.";
constexpr const char* kStaysDown =
    ". The Puppeteer bridge failed to start — check that Node.js is installed on the desktop and the "
    "plugins/puppeteer/ directory exists. No browser commands will work until the bridge is running.";
constexpr const char* kOpenWindowFirst =
    " — You must call browser_open_window with sessionId, profile, and url before using any other browser commands "
    "(screenshot, eval, navigate, etc). No Chrome window is currently open on the user's desktop.";
constexpr const char* kNoWindow =
    " — No browser window is open. Call browser_open_window first to launch Chrome on the desktop, then retry this "
    "command.";

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

WsMessage node_missing_reply(const std::string& id) {
    json meta = json::object();
    meta["_hint"] = "Trigger an unattended install with `vorn-desktop desktop_install_node '{}'` (uses winget on "
                    "Windows). After install, retry your browser_* command — the bridge auto-spawns. Manual install "
                    "URL: https://nodejs.org/.";
    meta["error"] = kNodeMissing;
    meta["errorCode"] = "node_not_found";
    meta["success"] = false;
    return WsMessage::command_result_with_meta(id, false, "", kNodeMissing, meta);
}

}  // namespace

Task<void> handle_browser_command(AppHandlePtr app, const WsContext& ctx, const WsMessage& msg,
                                  const CommandPayload& payload, BridgeForwarding bridges) {
    const std::string& command = payload.command;
    std::string_view shown = command;
    if (shown.starts_with("browser_")) shown.remove_prefix(8);
    const std::string args_text = co_await core::json_log_excerpt_aside(payload.args);
    link::emit_log(*app, "browser", core::log_excerpt(shown) + " " + args_text, ctx.server_name);

    auto result = co_await bridges.browser_request(command, payload.args);
    if (!result && contains(result.error(), "not running")) {
        // Named: g++ 12 mishandles the temporary of a co_await in a condition.
        auto node = co_await bridges.find_node();
        if (!node) {
            spdlog::warn("[Browser Bridge] Cannot auto-start — Node.js is not installed");
            co_await link::send_ws_message_ctx(ctx, node_missing_reply(msg.id));
            co_return;
        }
        spdlog::info("Browser bridge not running — attempting auto-start...");
        link::emit_log(*app, "browser", "Bridge not running, auto-starting Puppeteer + Chrome (~10-15s)...",
                       ctx.server_name);
        json notice = json::object();
        notice["command"] = command;
        notice["message"] = "Browser bridge not running — auto-starting Puppeteer + Chrome (~10-15s cold start)...";
        notice["status"] = "bridge_starting";
        link::emit_log(*app, "status", "[→ Docker] Sent: bridge_starting (" + core::log_excerpt(command) + ")", ctx.server_name);
        co_await link::send_ws_message_ctx(ctx, WsMessage::with_id("command_pending", msg.id, std::move(notice)));
        co_await bridges.start_browser(app);
        result = co_await bridges.browser_request(command, payload.args);
    }
    if (!result) {
        std::string error = result.error();
        if (contains(error, "not running")) error += kStaysDown;
        spdlog::error("Browser bridge error: {}", core::log_excerpt(error));
        co_await link::send_ws_message_ctx(ctx, WsMessage::command_result(msg.id, false, "", error));
        co_return;
    }
    const json& answer = *result;
    std::string error = result_text(answer, "error");
    if (!result_success(answer)) {
        if (contains(error, "not found") && contains(error, "browser_open_window")) {
            error += kOpenWindowFirst;
        } else if (contains(error, "No session")) {
            error += kNoWindow;
        }
    }
    co_await link::send_ws_message_ctx(ctx, result_reply(msg.id, answer, error));
}

}  // namespace vorn::commands
