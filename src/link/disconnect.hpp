// Ending one server's link at the user's request.
#pragma once

#include "core/result.hpp"
#include "link/dispatch.hpp"

#include <string>

namespace vorn::link {

// "No active connection for server: {}" when no loop runs for the id.
core::Task<core::Status> disconnect_server(LinkEnvPtr env, std::string server_id);

}  // namespace vorn::link
