// The gate in front of every shell command from a server: kill_all, auto-approval, and one
// command at a time waiting for the user's answer in the window.
#pragma once

#include "core/app_handle.hpp"
#include "core/payloads.hpp"
#include "core/runtime.hpp"
#include "core/state.hpp"
#include "core/ws_message.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace vorn::commands {

struct ShellArgs {
    std::string command;
    std::string cwd;
    std::uint64_t timeout_secs = 0;
};

// Reads `command`, `cwd` and `timeout_secs` from a command's args; missing or mistyped keys take
// their defaults ("", "", the default run-time limit).
ShellArgs read_shell_args(const nlohmann::json& args);

// The command line as the approval notification shows it: whole up to 60 bytes, else cut to at
// most 57 bytes on a character boundary and followed by "...".
std::string toast_command_text(const std::string& command);

// Serves one command of the app "shell"; answers the server on every path.
core::Task<void> handle_shell_command(core::AppHandlePtr app, core::AppStatePtr state, const core::WsContext& ctx,
                                      const core::WsMessage& msg, const core::CommandPayload& payload);

}  // namespace vorn::commands
