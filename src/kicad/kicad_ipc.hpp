// Server commands on the board open in KiCad's PCB editor, answered through one process-wide
// KiCad IPC client that every command holds for its whole run.
#pragma once

#include "core/async_mutex.hpp"
#include "core/runtime.hpp"
#include "kicad/ipc_endpoint.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace vorn::kicad_ipc {

using nlohmann::json;

// The one client of the process; empty until a command connects.
extern core::Mutex<std::unique_ptr<IpcClient>> KICAD_CLIENT;

// Runs one "ipc_" command. Never fails: the record is {"data","output","success":true} or
// {"error","success":false}.
core::Task<json> handle_ipc_command(std::string command, json args);

// Drops the client at quit.
core::Task<void> disconnect();

json success_result(const std::string& message, json data);
json error_result(const std::string& message);

// The settings every connect uses.
ConnectOptions connect_options();

}  // namespace vorn::kicad_ipc
