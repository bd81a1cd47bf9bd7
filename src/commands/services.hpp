// The operations of the neighbouring rooms that the command dispatcher hands requests to. The
// program fills them with the real handlers; tests fill them with recording fakes.
#pragma once

#include "core/app_handle.hpp"
#include "core/payloads.hpp"
#include "core/runtime.hpp"
#include "core/state.hpp"
#include "core/ws_message.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace vorn::commands {

// Each one answers its request itself; the dispatcher awaits it while the references stay valid.
using PayloadHandler = std::function<core::Task<void>(core::AppHandlePtr, const core::WsContext&,
                                                      const core::WsMessage&, const core::CommandPayload&)>;
using ArgsHandler = std::function<core::Task<void>(core::AppHandlePtr, const core::WsContext&,
                                                   const core::WsMessage&, const nlohmann::json& args)>;
using MessageHandler =
    std::function<core::Task<void>(core::AppHandlePtr, const core::WsContext&, const core::WsMessage&)>;
using DesktopHandler =
    std::function<core::Task<void>(core::AppHandlePtr, const core::WsContext&, const core::WsMessage&,
                                   const std::string& command, const nlohmann::json& args)>;

// An operation left empty is not served: its requests get the unknown-application reply.
struct Services {
    // The apps "kicad", "kicad_ipc" and "fusion360".
    PayloadHandler handle_kicad_command;
    PayloadHandler handle_kicad_ipc_command;
    PayloadHandler handle_fusion_command;
    // The app "browser".
    PayloadHandler handle_browser_command;
    // The app "desktop": the caption overlay, the project watch, and every other desktop command.
    ArgsHandler handle_caption;
    ArgsHandler handle_set_project_watch;
    MessageHandler handle_trigger_watch;
    DesktopHandler handle_desktop_command;
};

}  // namespace vorn::commands
