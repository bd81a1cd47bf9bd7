// The push of a project folder's KiCad files to every connected server.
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

// Builds the message and returns at once; a task on `ex` sends it to each link that is connected
// when the task looks at the connection map. The map is only read to pick the links: the sends
// happen after its lock is released, so a slow server never holds up connecting or disconnecting.
void send_project_update(core::Executor ex, core::AppStatePtr state, std::string project_path,
                         std::vector<nlohmann::json> files, std::vector<std::string> changed_names);

}  // namespace vorn::kicad
