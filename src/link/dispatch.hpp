// What a server link needs to run, and the dispatch of every incoming text frame by its type.
#pragma once

#include "core/app_handle.hpp"
#include "core/runtime.hpp"
#include "core/state.hpp"
#include "core/ws_message.hpp"

#include <functional>
#include <memory>
#include <string>

namespace vorn::link {

// A handler of a long-running request; it sends its own replies.
using RequestHandler =
    std::function<core::Task<void>(core::AppHandlePtr, core::AppStatePtr, core::WsContext, core::WsMessage)>;

// The handlers of the four request kinds, supplied by the command room at set-up.
struct RequestHandlers {
    RequestHandler command;
    RequestHandler send_files;
    RequestHandler pull_files;
    RequestHandler pull_file_streamed;
};

// Everything the links share: the window, the shared state and the request handlers.
struct LinkEnv {
    core::AppHandlePtr app;
    core::AppStatePtr state;
    RequestHandlers handlers;
    // Test seam: sees each text frame before the session handles it; a throw plays a session that
    // crashes, so its loop's clean-up can be checked.
    std::function<void(const std::string&)> before_text_frame = {};
};

using LinkEnvPtr = std::shared_ptr<const LinkEnv>;

// Handles one text frame; returns once in-place work is done (request kinds run as tasks).
core::Task<void> handle_text_message(LinkEnvPtr env, const core::WsContext& ctx, std::string text);

// Starts a request task for one of the four request kinds (the handler's crash becomes a reply).
void spawn_request_task(core::Executor ex, LinkEnvPtr env, const core::WsContext& ctx, core::WsMessage msg);

}  // namespace vorn::link
