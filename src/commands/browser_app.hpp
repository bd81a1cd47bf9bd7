// The "browser" app: commands forwarded unchanged to the browser bridge, which is started on
// demand; advice when Node.js is missing and explanations added to two kinds of bridge errors.
#pragma once

#include "commands/bridge_apps.hpp"

namespace vorn::commands {

// Sends exactly one command_result, possibly after one command_pending.
core::Task<void> handle_browser_command(core::AppHandlePtr app, const core::WsContext& ctx, const core::WsMessage& msg,
                                        const core::CommandPayload& payload, BridgeForwarding bridges);

}  // namespace vorn::commands
