// Window events raised by the link: "server-status" and "activity-log".
#pragma once

#include "core/app_handle.hpp"
#include "core/state.hpp"

#include <optional>
#include <string>

namespace vorn::link {

void emit_server_status(core::AppHandle& app, const std::string& server_id, const std::string& server_name,
                        core::ConnectionStatus status);

// The `server` key is present only when a server name is given.
void emit_log(core::AppHandle& app, const std::string& event, std::string detail,
              const std::optional<std::string>& server = std::nullopt);

}  // namespace vorn::link
