// The "kicad" and "fusion360" apps: commands forwarded to the local KiCad and Fusion 360 bridges.
// The bridges room comes later in the build, so it hands its operations in as function values
// (the "browser" app's handler, in browser_app.hpp, takes the same set).
#pragma once

#include "core/app_handle.hpp"
#include "core/payloads.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/state.hpp"
#include "core/ws_message.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

namespace vorn::commands {

using BridgeRequest = std::function<core::Task<core::Result<nlohmann::json>>(std::string command, nlohmann::json args)>;

struct BridgeForwarding {
    BridgeRequest kicad_request;
    // Returns once the KiCad bridge runs, or its start failed or gave up.
    std::function<core::Task<void>(core::AppHandlePtr)> start_kicad;
    BridgeRequest fusion_request;
    BridgeRequest browser_request;
    // The Node.js executable the browser bridge would run with, when there is one.
    std::function<core::Task<std::optional<std::string>>()> find_node;
    // Returns once the browser bridge runs, or its start failed or gave up (installs included).
    std::function<core::Task<void>(core::AppHandlePtr)> start_browser;
};

// Each sends exactly one command_result (the KiCad one may send a command_pending before it).
core::Task<void> handle_kicad_command(core::AppHandlePtr app, const core::WsContext& ctx, const core::WsMessage& msg,
                                      const core::CommandPayload& payload, BridgeForwarding bridges);
core::Task<void> handle_fusion_command(core::AppHandlePtr app, const core::WsContext& ctx, const core::WsMessage& msg,
                                       const core::CommandPayload& payload, BridgeForwarding bridges);

// Fusion 360 does not run on Linux. Blocking by contract: call it on the blocking pool.
bool is_fusion_running();

}  // namespace vorn::commands
