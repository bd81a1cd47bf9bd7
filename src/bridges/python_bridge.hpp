// What the KiCad and the Fusion 360 bridges share: both are Python scripts found on a search path,
// started with "--port", polled until their /health answers, and stopped through their slot.
#pragma once

#include "bridges/bridge_child.hpp"
#include "core/app_handle.hpp"
#include "core/runtime.hpp"
#include "core/state.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vorn::bridges {

struct PythonBridge {
    std::string name;            // in events: "kicad", "fusion360"
    std::string prefix;          // of log lines: "[KiCad Bridge]"
    std::string script;          // relative form: "plugins/kicad/server.py"
    std::vector<std::string> interpreters;  // looked up with `which`, in order
    std::uint16_t (*port)();     // the configured port
    SlotMember slot;
    core::AsyncMutex core::AppState::*start_lock;
    core::Task<bool> (*healthy)();  // answered at all (the health request of this bridge)
};

const PythonBridge& kicad_python_bridge();
const PythonBridge& fusion_python_bridge();

core::Task<std::optional<std::string>> find_bridge_python(const PythonBridge& b);
// The first candidate that exists and may run (see script_trust.hpp); refused ones are logged
// with `prefix`.
std::optional<std::filesystem::path> find_bridge_script(const core::AppHandle& app, const std::string& script,
                                                        const std::string& prefix);
core::Task<void> start_python_bridge(const PythonBridge& b, core::AppHandlePtr app, core::AppStatePtr state);
core::Task<void> stop_python_bridge(const PythonBridge& b, core::AppHandlePtr app, core::AppStatePtr state);

// The running executable's path, when it can be had.
std::optional<std::filesystem::path> executable_path();
// USERPROFILE when set (and valid text), else HOME, else empty.
std::string home_folder_text();

}  // namespace vorn::bridges
