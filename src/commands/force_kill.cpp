#include "commands/force_kill.hpp"

#include "commands/shell_exec.hpp"
#include "core/log.hpp"
#include "link/events.hpp"
#include "link/reply.hpp"

#include <utility>

namespace vorn::commands {

using namespace vorn::core;
using nlohmann::json;

namespace {

// Takes every waiting approval out and denies it; returns the request ids.
Task<json> deny_all_pending(AppState& state, const char* log_format) {
    json denied = json::array();
    auto pending = co_await state.pending_shell_approvals.lock();
    auto taken = std::exchange(*pending, {});
    for (auto& [id, sender] : taken) {
        spdlog::info(fmt::runtime(log_format), core::log_excerpt(id));
        sender.send(false);
        denied.push_back(id);
    }
    co_return denied;
}

}  // namespace

Task<json> force_kill_all_tasks(AppHandlePtr app, AppStatePtr state) {
    json killed = json::array();
    {
        auto reg = co_await state->running_shell_processes.lock();
        auto taken = std::exchange(*reg, {});
        for (auto& [run, shell] : taken) {
            spdlog::info("Force-killing shell process: id={}, PID={}", core::log_excerpt(shell.request_id), shell.pid);
            kill_process_group(shell.pid);
            killed.push_back(json{{"id", shell.request_id}, {"pid", shell.pid}});
        }
    }
    json denied = co_await deny_all_pending(*state, "Force-denying pending approval: {}");

    app->emit("shell-approval-dismiss", json::object());
    const std::string summary =
        fmt::format("Force-killed {} process(es), denied {} pending approval(s)", killed.size(), denied.size());
    spdlog::info("{}", summary);
    link::emit_log(*app, "shell", "⚠ FORCE KILL ALL: " + summary);

    json report = json::object();
    // The deadline is left alone, so auto-approval is not revoked by a force kill.
    report["auto_approve_revoked"] = false;
    report["denied_approvals"] = std::move(denied);
    report["killed_processes"] = std::move(killed);
    report["summary"] = summary;
    co_return report;
}

Task<void> handle_revoke_approvals(AppHandlePtr app, AppStatePtr state, const WsContext& ctx, const WsMessage& msg) {
    std::uint64_t revoked = 0;
    bool deadline_cleared = false;
    {
        auto until = co_await state->shell_auto_approve_until.lock();
        if (*until) {
            until->reset();
            deadline_cleared = true;
            ++revoked;
        }
    }
    json denied = co_await deny_all_pending(*state, "Revoking pending approval: {}");
    revoked += denied.size();

    app->emit("shell-approval-dismiss", json::object());
    // Not the {"active","remaining"} shape the gate and the page's own toggle raise: revoking has
    // always sent these two keys, and listeners written against it read them. Keep both shapes.
    app->emit("auto-approve-changed", json{{"enabled", false}, {"remaining_secs", 0}});
    spdlog::info("Revoked {} approval(s), denied {} pending", revoked, denied.size());
    link::emit_log(*app, "shell",
                   fmt::format("Approvals revoked: {} cleared, {} pending denied",
                               deadline_cleared ? "auto-approve" : "none", denied.size()),
                   ctx.server_name);

    json data = json::object();
    data["autoApproveCleared"] = true;
    data["deniedPendingApprovals"] = std::move(denied);
    data["revokedCount"] = revoked;
    auto output = data_message_text(std::move(data), fmt::format("Revoked {} approval(s)", revoked));
    co_await link::send_ws_message_ctx(ctx, WsMessage::command_result(msg.id, true, std::move(output), ""));
}

}  // namespace vorn::commands
