// One connection attempt to a server and, once it succeeds, the whole life of that link.
#pragma once

#include "core/oneshot.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/state.hpp"
#include "link/dispatch.hpp"

#include <optional>
#include <string>

namespace vorn::link {

// How a link that came up ended, beyond its result.
struct LinkEnd {
    // Set when its stream ended without a close frame: how long the link had been up.
    std::optional<core::Duration> unclosed_after;
    // Set when the server closed it with a close frame: how long the link had been up.
    std::optional<core::Duration> closed_after;
};

// Success when the server ended the link in an orderly way (or the user disconnected it);
// otherwise the error text. `cancel` fires when the user disconnects the server.
core::Task<core::Status> connect_and_run(LinkEnvPtr env, const std::string& url, const std::string& auth_token,
                                         core::ServerConnection& connection, const core::WsContext& ctx,
                                         core::OneshotReceiver<core::Unit>& cancel, LinkEnd* end = nullptr);

// Durations the way the link's log lines show them: "1s", "10.000214s", "1.5ms", "0ns".
std::string format_duration(core::Duration d);

}  // namespace vorn::link
