// Wiring the bridges into the command dispatcher and the application's set-up and quit steps.
#pragma once

#include "commands/bridge_apps.hpp"
#include "commands/services.hpp"
#include "core/app_handle.hpp"
#include "core/runtime.hpp"
#include "core/state.hpp"

namespace vorn::bridges {

// The real bridge operations, for the handlers of the "kicad", "fusion360" and "browser" apps.
commands::BridgeForwarding forwarding(core::AppStatePtr state);

// Fills the dispatcher's "kicad", "fusion360" and "browser" slots.
void add_services(commands::Services& services, core::AppStatePtr state);

// The set-up steps: the KiCad bridge start after 1 s, the Fusion 360 one after 2 s, and the status
// poller; all detached, their outcomes reported through events only.
void start_bridges_at_setup(core::Executor ex, core::AppHandlePtr app, core::AppStatePtr state);

// The browser bridge's preparation (packages, browser, a first start) in the background, after a
// pause, when Node.js is there; only after a first start on this machine.
void prefetch_browser_bridge(core::Executor ex, core::AppHandlePtr app, core::AppStatePtr state);

// The quit steps: stops the KiCad, the Fusion 360 and the browser bridge, in that order.
core::Task<void> stop_all(core::AppHandlePtr app, core::AppStatePtr state);

}  // namespace vorn::bridges
