#include "commands/shell_gate.hpp"

#include "commands/force_kill.hpp"
#include "commands/shell_exec.hpp"
#include "core/log.hpp"
#include "core/oneshot.hpp"
#include "core/timings.hpp"
#include "link/events.hpp"
#include "link/notifications.hpp"
#include "link/reply.hpp"

// GCC 12 takes the aligned allocation of Asio's coroutine frames, once inlined into a large
// coroutine, for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vorn::commands {

using namespace vorn::core;
using nlohmann::json;

namespace {

void show_main_window(AppHandle& app) {
    try {
        app.show_main_window();
    } catch (...) {
    }
}

Task<void> refuse(const WsContext& ctx, const WsMessage& msg, std::string text) {
    co_await link::send_ws_message_ctx(ctx, WsMessage::shell_result(msg.id, false, "", std::move(text), -1));
}

enum class AutoApproval { active, not_active };

// Looks at the deadline; one found reached is cleared and reported as expired.
Task<AutoApproval> check_auto_approval(AppHandle& app, AppState& state, const std::string& command) {
    auto until = co_await state.shell_auto_approve_until.lock();
    if (!*until) co_return AutoApproval::not_active;
    if (Clock::now() < **until) co_return AutoApproval::active;
    until->reset();
    spdlog::warn("Shell auto-approve expired — falling back to manual approval for: {}", core::log_excerpt(command));
    app.emit("auto-approve-changed", json{{"active", false}, {"remaining", 0}, {"reason", "expired"}});
    link::emit_log(app, "shell", "Auto-approve expired — commands now require individual approval");
    co_return AutoApproval::not_active;
}

Task<void> maybe_show_toast(AppState& state, const std::string& command) {
    auto last = co_await state.last_approval_toast_at.lock();
    const auto now = Clock::now();
    if (*last && now - **last < timings().shell_approval_toast_throttle) co_return;
    *last = now;
    link::show_toast("Shell Command Needs Approval", "Approve in Vorn Desktop:\n" + toast_command_text(command),
                     "warning");
}

}  // namespace

ShellArgs read_shell_args(const json& args) {
    ShellArgs a;
    a.timeout_secs = timings().shell_default_timeout_secs;
    if (!args.is_object()) return a;
    if (auto it = args.find("command"); it != args.end() && it->is_string()) a.command = it->get<std::string>();
    if (auto it = args.find("cwd"); it != args.end() && it->is_string()) a.cwd = it->get<std::string>();
    if (auto it = args.find("timeout_secs"); it != args.end()) {
        if (it->is_number_unsigned()) {
            a.timeout_secs = it->get<std::uint64_t>();
        } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
            a.timeout_secs = static_cast<std::uint64_t>(it->get<std::int64_t>());
        }
    }
    return a;
}

std::string toast_command_text(const std::string& command) {
    if (command.size() <= 60) return command;
    std::size_t cut = 57;
    while (cut > 0 && (static_cast<unsigned char>(command[cut]) & 0xC0) == 0x80) --cut;
    return command.substr(0, cut) + "...";
}

Task<void> handle_shell_command(AppHandlePtr app, AppStatePtr state, const WsContext& ctx, const WsMessage& msg,
                                const CommandPayload& payload) {
    ShellArgs args = read_shell_args(payload.args);

    if (payload.command == "kill_all") {
        spdlog::info("Force kill_all requested via shell command");
        json report = co_await force_kill_all_tasks(app, state);
        std::string summary = "done";
        if (auto it = report.find("summary"); it != report.end() && it->is_string()) summary = it->get<std::string>();
        co_await link::send_ws_message_ctx(ctx, WsMessage::command_result(msg.id, true, summary, ""));
        co_return;
    }

    if (args.command.empty()) {
        co_await refuse(ctx, msg, "No command specified");
        co_return;
    }

    spdlog::info("[{}] Shell command requested: {} (cwd: {}, timeout: {}s)", ctx.server_name, core::log_excerpt(args.command),
                 core::log_excerpt(args.cwd), args.timeout_secs);

    if (co_await check_auto_approval(*app, *state, args.command) == AutoApproval::active) {
        spdlog::info("[{}] Shell command auto-approved: {}", ctx.server_name, core::log_excerpt(args.command));
        link::emit_log(*app, "shell", "Auto-approved: " + core::log_excerpt(args.command), ctx.server_name);
        co_await execute_shell_command(args.command, args.cwd, args.timeout_secs, app, state, ctx, msg);
        co_return;
    }

    // The emptiness test and the registration are one hold of the lock, so two requests arriving
    // together cannot both wait; the refusal goes out under the same hold.
    OneshotReceiver<bool> answer;
    {
        auto pending = co_await state->pending_shell_approvals.lock();
        if (!pending->empty()) {
            spdlog::warn("[{}] Rejecting shell command while another approval is pending: {}", ctx.server_name,
                         core::log_excerpt(args.command));
            co_await refuse(ctx, msg,
                            "Another shell command is already waiting for approval. Please approve or deny the "
                            "existing request first.");
            co_return;
        }
        auto [tx, rx] = make_oneshot<bool>();
        pending->emplace(msg.id, std::move(tx));
        answer = std::move(rx);
    }

    json notice = json::object();
    notice["command"] = args.command;
    notice["message"] = "Waiting for user to click approval button on desktop app...";
    notice["status"] = "waiting_for_approval";
    link::emit_log(*app, "status", "[→ Docker] Sent: waiting_for_approval (" + core::log_excerpt(args.command) + ")", ctx.server_name);
    co_await link::send_ws_message_ctx(ctx, WsMessage::with_id("command_pending", msg.id, std::move(notice)));

    json request = json::object();
    request["command"] = args.command;
    request["cwd"] = args.cwd;
    request["id"] = msg.id;
    request["serverName"] = ctx.server_name;
    app->emit("shell-approval-request", request);
    show_main_window(*app);

    co_await maybe_show_toast(*state, args.command);

    const bool answered = co_await with_timeout(timings().shell_approval_wait, answer.wait());
    if (!answered) {
        auto pending = co_await state->pending_shell_approvals.lock();
        // Whoever took this request's entry out has answered it or dropped it, so while ours is
        // still stored the channel stays silent; an entry found under the id after that belongs to
        // a newer request (another server may reuse the id) and stays, with its dialog.
        const bool still_ours = !answer.wait_would_complete();
        if (auto it = pending->find(msg.id); still_ours && it != pending->end()) {
            pending->erase(it);
            // Raised while the lock is held: no newer request can have put up its dialog yet.
            app->emit("shell-approval-dismiss", json::object());
        }
    }
    // An answer given just as the wait ran out is still in the channel and counts.
    if (answer.try_recv().value_or(false)) {
        spdlog::info("[{}] Shell command approved, executing: {}", ctx.server_name, core::log_excerpt(args.command));
        co_await execute_shell_command(args.command, args.cwd, args.timeout_secs, app, state, ctx, msg);
        co_return;
    }

    spdlog::info("[{}] Shell command denied by user: {}", ctx.server_name, core::log_excerpt(args.command));
    link::emit_log(*app, "shell", "Command DENIED: " + core::log_excerpt(args.command), ctx.server_name);
    co_await refuse(ctx, msg, "Command denied by user");
}

}  // namespace vorn::commands
