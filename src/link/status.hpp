// The reply to a server's "status" query: reachable desktop apps, host name and folders.
#pragma once

#include "core/runtime.hpp"
#include "core/ws_message.hpp"

#include <string>

namespace vorn::link {

core::Task<core::WsMessage> build_status_response(std::string id);

// The machine's host name (invalid UTF-8 replaced), or "unknown".
std::string host_name();

}  // namespace vorn::link
