// The one reply path: every frame to a server goes through these two operations.
#pragma once

#include "core/bytes.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/state.hpp"
#include "core/ws_message.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace vorn::link {

// Writes one text frame within the send limit (10 s); failures are only logged.
core::Task<void> send_ws_message_ctx(const core::WsContext& ctx, core::WsMessage msg);

// Writes one binary frame; "not connected" or "ws send failed: {}" on failure. With `only`, a
// connection that has moved on to another link than that one counts as not connected. The bytes
// are lent for the call, so a sender of many frames can reuse one buffer. With `masked`, `bytes`
// is a whole frame that `core::mask_binary_frame` made.
core::Task<core::Status> send_ws_binary_ctx(const core::WsContext& ctx, core::ByteView bytes,
                                            std::optional<core::LinkSlot::Generation> only = std::nullopt,
                                            bool masked = false);

}  // namespace vorn::link
