// The window's side of the shell approval gate: answering a waiting command, opening, reading and
// closing the auto-approval window, and the force-kill control. The window bridge wraps these.
#pragma once

#include "core/app_handle.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/state.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace vorn::commands {

// Delivers the user's answer; "No pending approval with that id" when nothing waits under `id`.
core::Task<core::Status> approve_shell_command(core::AppStatePtr state, std::string id, bool approved);

// A duration above 0 (re)starts auto-approval for that many seconds; 0 ends it.
core::Task<void> set_shell_auto_approve(core::AppHandlePtr app, core::AppStatePtr state, std::uint64_t duration_secs);

// Whole seconds of auto-approval left, 0 when off; a deadline found reached is cleared.
core::Task<std::uint64_t> get_shell_auto_approve(core::AppStatePtr state);

// The force-kill control: the kill report, unchanged.
core::Task<nlohmann::json> force_kill_all(core::AppHandlePtr app, core::AppStatePtr state);

}  // namespace vorn::commands
