// The Fusion 360 bridge: a Python server (plugins/fusion360/server.py) on 127.0.0.1:8773, handled
// like the KiCad bridge; its /health also tells whether the Fusion 360 add-in is connected.
#pragma once

#include "core/app_handle.hpp"
#include "core/runtime.hpp"
#include "core/state.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace vorn::bridges::fusion_bridge {

// The first of python3.13 … python3.10, python3 that `which` names and that exists.
core::Task<std::optional<std::string>> find_python();
std::optional<std::filesystem::path> find_server_script(const core::AppHandle& app);

// Nothing when the bridge gave no HTTP answer; otherwise whether the add-in is connected
// (a JSON object whose "addin" is present and not null).
core::Task<std::optional<bool>> get_bridge_health();

core::Task<void> start_fusion_bridge(core::AppHandlePtr app, core::AppStatePtr state);
core::Task<void> stop_fusion_bridge(core::AppHandlePtr app, core::AppStatePtr state);

}  // namespace vorn::bridges::fusion_bridge
