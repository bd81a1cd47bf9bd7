// Desktop notifications through notify-send, and the server's "notify" message.
#pragma once

#include "core/app_handle.hpp"
#include "core/runtime.hpp"
#include "core/state.hpp"
#include "core/ws_message.hpp"

#include <string>

namespace vorn::link {

// Shows a notification by running notify-send on its own thread; never blocks the caller.
void show_toast(const std::string& title, const std::string& body, const std::string& level);

// Handles an incoming "notify" message (answers with notify_result).
core::Task<void> handle_notify(core::AppHandlePtr app, core::WsContext ctx, core::WsMessage msg);

}  // namespace vorn::link
