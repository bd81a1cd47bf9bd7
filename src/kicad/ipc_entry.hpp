// The server's "kicad_ipc" app: one command on the open board, answered with one command_result.
#pragma once

#include "core/app_handle.hpp"
#include "core/payloads.hpp"
#include "core/runtime.hpp"
#include "core/state.hpp"
#include "core/ws_message.hpp"

namespace vorn::kicad {

// Logs the command, raises its activity entry, runs it through the shared client and answers.
core::Task<void> handle_kicad_ipc_command(core::AppHandlePtr app, const core::WsContext& ctx,
                                          const core::WsMessage& msg, const core::CommandPayload& payload);

}  // namespace vorn::kicad
