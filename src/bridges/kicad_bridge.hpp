// The KiCad bridge: a Python server (plugins/kicad/server.py) on 127.0.0.1:8772 that the agent
// finds, starts, health-checks and stops.
#pragma once

#include "core/app_handle.hpp"
#include "core/runtime.hpp"
#include "core/state.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace vorn::bridges::kicad_bridge {

// `which python3`, when it names something that exists.
core::Task<std::optional<std::string>> find_python();
std::optional<std::filesystem::path> find_server_script(const core::AppHandle& app);

// True when the bridge gave any HTTP answer to GET /health.
core::Task<bool> is_bridge_running();

// Return once the bridge runs, the start failed, or the polls ran out; the outcome is reported
// through logs and "bridge-status" events only.
core::Task<void> start_kicad_bridge(core::AppHandlePtr app, core::AppStatePtr state);
core::Task<void> stop_kicad_bridge(core::AppHandlePtr app, core::AppStatePtr state);

// The "bridge-status" event: {"name","port","status"}.
void emit_bridge_status(core::AppHandle& app, const std::string& name, const std::string& status,
                        const std::string& port);

}  // namespace vorn::bridges::kicad_bridge
