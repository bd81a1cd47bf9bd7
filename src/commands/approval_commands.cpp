#include "commands/approval_commands.hpp"

#include "commands/force_kill.hpp"
#include "core/log.hpp"

#include <chrono>

namespace vorn::commands {

using namespace vorn::core;
using nlohmann::json;

Task<Status> approve_shell_command(AppStatePtr state, std::string id, bool approved) {
    auto pending = co_await state->pending_shell_approvals.lock();
    auto it = pending->find(id);
    if (it == pending->end()) co_return err("No pending approval with that id");
    auto sender = std::move(it->second);
    pending->erase(it);
    sender.send(approved);  // a gate that stopped listening just drops it
    co_return Status{};
}

Task<void> set_shell_auto_approve(AppHandlePtr app, AppStatePtr state, std::uint64_t duration_secs) {
    auto until = co_await state->shell_auto_approve_until.lock();
    json payload = json::object();
    if (duration_secs > 0) {
        // A duration past the clock's range keeps auto-approval on for as long as the clock runs.
        *until = saturating_add(Clock::now(), saturating_seconds(duration_secs));
        spdlog::info("Shell auto-approve enabled for {}s", duration_secs);
        payload["active"] = true;
        payload["remaining"] = duration_secs;
    } else {
        until->reset();
        spdlog::info("Shell auto-approve revoked");
        payload["active"] = false;
        payload["remaining"] = 0;
    }
    // Raised under the lock so the window sees the changes in the order they were made.
    app->emit("auto-approve-changed", payload);
}

Task<std::uint64_t> get_shell_auto_approve(AppStatePtr state) {
    auto until = co_await state->shell_auto_approve_until.lock();
    if (!*until) co_return 0;
    const auto now = Clock::now();
    if (now >= **until) {
        until->reset();
        co_return 0;
    }
    co_return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(**until - now).count());
}

Task<json> force_kill_all(AppHandlePtr app, AppStatePtr state) {
    spdlog::info("force_kill_all invoked");
    co_return co_await force_kill_all_tasks(std::move(app), std::move(state));
}

}  // namespace vorn::commands
