// The bodies of the fifteen "ipc_" commands, run with the held client.
#pragma once

#include "core/runtime.hpp"
#include "kicad/ipc_endpoint.hpp"

#include "kiapi/common/types/base_types.pb.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn::kicad_ipc {

// The one open board, asked of KiCad anew each time; the item header wraps it.
core::Task<IpcResult<kiapi::common::types::DocumentSpecifier>> board_context(IpcClient& client);
core::Task<IpcResult<kiapi::common::types::ItemHeader>> item_header(IpcClient& client);

// Runs the named command's body; nothing when the name is none of the fifteen.
core::Task<std::optional<nlohmann::json>> run_command(IpcClient& client, const std::string& name,
                                                      const nlohmann::json& args);

// The JSON strings of an array, in order; everything else is skipped.
std::vector<std::string> collect_string_items(const nlohmann::json& array);
// The JSON integers of an array that fit 64 signed bits, each cut to its low 32 bits.
std::vector<std::int32_t> collect_i32_items(const nlohmann::json& array);

}  // namespace vorn::kicad_ipc
