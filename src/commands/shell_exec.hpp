// Running one approved shell command line: `sh -c` as the leader of its own process group, its
// output collected, its time limit enforced on the whole group, one reply to the server.
#pragma once

#include "core/app_handle.hpp"
#include "core/runtime.hpp"
#include "core/state.hpp"
#include "core/ws_message.hpp"

#include <cstdint>
#include <string>

namespace vorn::commands {

// Screens, runs and answers the command; never fails towards its caller.
core::Task<void> execute_shell_command(const std::string& command, const std::string& cwd,
                                       std::uint64_t timeout_secs, core::AppHandlePtr app,
                                       core::AppStatePtr state, const core::WsContext& ctx,
                                       const core::WsMessage& msg);

// SIGKILL to the process group that a registered shell leads; pid 0 is never signalled.
void kill_process_group(std::uint32_t pid);

}  // namespace vorn::commands
