// File transfers with servers: receiving files into the receive folder, whole-file pulls and
// streamed pulls in binary chunk frames. Each handler sends its own replies.
#pragma once

#include "core/app_handle.hpp"
#include "core/runtime.hpp"
#include "core/state.hpp"
#include "core/ws_message.hpp"

namespace vorn::commands {

// send_files: one send_files_result.
core::Task<void> handle_send_files(core::AppHandlePtr app, core::AppStatePtr state, core::WsContext ctx,
                                   core::WsMessage msg);

// pull_files: one pull_files_result.
core::Task<void> handle_pull_files(core::AppHandlePtr app, core::AppStatePtr state, core::WsContext ctx,
                                   core::WsMessage msg);

// pull_file_streamed: pull_file_start, chunk frames, then pull_file_done or pull_file_error.
core::Task<void> handle_pull_file_streamed(core::AppHandlePtr app, core::AppStatePtr state, core::WsContext ctx,
                                           core::WsMessage msg);

}  // namespace vorn::commands
