// The dispatcher of every "command" message: logs and reports the request, then hands it to the
// operation that serves its target application.
#pragma once

#include "commands/services.hpp"
#include "core/app_handle.hpp"
#include "core/runtime.hpp"
#include "core/state.hpp"
#include "core/ws_message.hpp"

namespace vorn::commands {

class Dispatcher {
public:
    Dispatcher(core::AppStatePtr state, Services services);

    // Returns once the request has been answered; never reports a failure.
    core::Task<void> handle_command(core::AppHandlePtr app, core::WsContext ctx, core::WsMessage msg) const;

private:
    core::Task<void> route_desktop(core::AppHandlePtr app, const core::WsContext& ctx, const core::WsMessage& msg,
                                   const core::CommandPayload& payload) const;

    core::AppStatePtr state_;
    Services services_;
};

}  // namespace vorn::commands
