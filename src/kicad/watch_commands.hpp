// The commands that steer the project watch from outside its thread: the servers'
// set_project_watch and trigger_project_watch, and the control page's trigger_project_watch.
#pragma once

#include "commands/services.hpp"
#include "core/app_handle.hpp"
#include "core/runtime.hpp"
#include "core/state.hpp"
#include "core/window_command.hpp"
#include "core/ws_message.hpp"

#include <nlohmann/json.hpp>

namespace vorn::kicad {

// Stores the watch settings (under the configuration's write lock, saved to the file), switches
// the watch, raises "project-watch-status" and answers the server. Always succeeds.
core::Task<void> handle_set_project_watch(core::AppHandlePtr app, core::AppStatePtr state,
                                          const core::WsContext& ctx, const core::WsMessage& msg,
                                          const nlohmann::json& args);

// Pushes the configured project folder now and answers the server with the number of files.
core::Task<void> handle_trigger_watch(core::AppHandlePtr app, core::AppStatePtr state, const core::WsContext& ctx,
                                      const core::WsMessage& msg);

// Fills the dispatcher's project watch operations and the "kicad_ipc" app.
void add_services(commands::Services& services, core::AppStatePtr state);

// The control page's "trigger_project_watch".
core::WindowCommandTable window_commands(core::AppStatePtr state);

}  // namespace vorn::kicad
