// Carrying one server command to a local bridge: POST {"args","command"} to its /command and read
// the answer as JSON, whatever its status code.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::bridges {

// The bridge's JSON answer, or a text: "… not running …" when nothing (of ours) listens,
// "… request failed: {}" for other transport errors, "Failed to parse bridge response: {}".
core::Task<core::Result<nlohmann::json>> kicad_bridge_request(std::string command, nlohmann::json args);
core::Task<core::Result<nlohmann::json>> fusion_bridge_request(std::string command, nlohmann::json args);
core::Task<core::Result<nlohmann::json>> browser_bridge_request(std::string command, nlohmann::json args);

// Whole seconds a Fusion 360 command may take: long exports and cloud walks get more.
std::uint64_t fusion_bridge_timeout_secs(std::string_view command);

}  // namespace vorn::bridges
