// The composition root: the one place that builds the dispatcher's services, the link's request
// handlers and the window command table from the shared state. The program, the tests and the
// benchmarks all build the agent through it.
#pragma once

#include "commands/commands.hpp"
#include "core/app_handle.hpp"
#include "core/state.hpp"
#include "core/window_command.hpp"
#include "link/dispatch.hpp"
#include "updater/updater.hpp"

#include <memory>

namespace vorn::shell {

struct Agent {
    core::AppHandlePtr app;
    core::AppStatePtr state;
    std::shared_ptr<const commands::Dispatcher> dispatcher;
    link::LinkEnvPtr env;
    // The update checker's shared value (status, quit clean-up before a relaunch).
    updater::UpdaterPtr updater;
    // Every room's window commands; names in none of them are "not found".
    core::WindowCommandTable window_commands;
};

// Fills every slot whose handler exists; each room adds its own here.
commands::Services build_services(core::AppHandlePtr app, core::AppStatePtr state);

Agent build_agent(core::AppHandlePtr app, core::AppStatePtr state);

}  // namespace vorn::shell
