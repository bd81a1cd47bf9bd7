// Keeping the control window's bridge lines current: the status poller, the on-demand status
// query and the restart control, and the window commands that serve the last two.
#pragma once

#include "core/app_handle.hpp"
#include "core/runtime.hpp"
#include "core/state.hpp"
#include "core/window_command.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace vorn::bridges {

// Runs for ever: a first pause, then every period one "bridge-status" per bridge (kicad,
// fusion360 with "addin", browser), probing one after another. It only reports.
core::Task<void> run_bridge_status_poller(core::AppHandlePtr app);

// [{"name","port","status"}] for kicad, fusion360, browser.
core::Task<nlohmann::json> get_bridge_statuses();

// Stops the named bridge, pauses, starts it; null, or "Unknown bridge: {}".
core::Task<core::CommandAnswer> restart_bridge(core::AppHandlePtr app, core::AppStatePtr state, std::string name);

// "get_bridge_statuses" and "restart_bridge".
core::WindowCommandTable window_commands(core::AppHandlePtr app, core::AppStatePtr state);

}  // namespace vorn::bridges
