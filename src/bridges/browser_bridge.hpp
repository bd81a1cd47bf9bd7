// The browser bridge: a Node.js server (plugins/puppeteer/server.js) on 127.0.0.1:8851 driving
// Chrome through Puppeteer.
#pragma once

#include "core/app_handle.hpp"
#include "core/runtime.hpp"
#include "core/state.hpp"

#include <string>

namespace vorn::bridges::browser_bridge {

// True when GET /health answered with a body naming "bridge" (quoted) and puppeteer.
core::Task<bool> is_bridge_running();

core::Task<void> stop_browser_bridge(core::AppHandlePtr app, core::AppStatePtr state);

// "bridge-status" with name "browser" and the browser port.
void emit_bridge_status(core::AppHandle& app, const std::string& status);

}  // namespace vorn::bridges::browser_bridge
