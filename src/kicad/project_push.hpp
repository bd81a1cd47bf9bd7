// The push of a project folder's KiCad files to every server in the connection map.
#pragma once

#include "core/runtime.hpp"
#include "core/state.hpp"
#include "core/ws_message.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace vorn::kicad {

// The "project_watch_update" message: changedFiles, files, projectName, projectPath, timestamp
// and trigger "file_changed", under a new id.
core::WsMessage project_update_message(const std::string& project_path, std::vector<nlohmann::json> files,
                                       std::vector<std::string> changed_names);

// Builds the message and returns at once; a task on `ex` sends it to every entry of the connection
// map, one after another, and logs how many entries there were. A link that is not connected fails
// its send, logged by the reply path. The map is only read to take the entries: the sends happen
// after its lock is released, so a slow server never holds up connecting or disconnecting.
void send_project_update(core::Executor ex, core::AppStatePtr state, std::string project_path,
                         std::vector<nlohmann::json> files, std::vector<std::string> changed_names);

}  // namespace vorn::kicad
