// Taking back shell work in bulk: killing every running shell command and denying every waiting
// approval, and a server's revocation of the user's approvals.
#pragma once

#include "core/app_handle.hpp"
#include "core/runtime.hpp"
#include "core/state.hpp"
#include "core/ws_message.hpp"

#include <nlohmann/json.hpp>

namespace vorn::commands {

// Returns the kill report {auto_approve_revoked, denied_approvals, killed_processes, summary}.
core::Task<nlohmann::json> force_kill_all_tasks(core::AppHandlePtr app, core::AppStatePtr state);

// The desktop command "revoke_approvals": ends auto-approval, denies every waiting approval, replies.
core::Task<void> handle_revoke_approvals(core::AppHandlePtr app, core::AppStatePtr state, const core::WsContext& ctx,
                                         const core::WsMessage& msg);

}  // namespace vorn::commands
