// One long-lived connection loop per online server, and the supervisor that restarts loops.
#pragma once

#include "core/config.hpp"
#include "link/dispatch.hpp"

namespace vorn::link {

// Starts the server's loop unless one already runs for its id; returns at once.
void spawn_ws_loop(core::Executor ex, LinkEnvPtr env, core::ServerEntry server);

// Every tick, starts a loop for each enabled auto-connect server that has none. Never returns.
core::Task<void> run_supervisor(LinkEnvPtr env);

// The reconnect backoff after an attempt, in whole backoff units (seconds by default).
std::uint64_t next_backoff(std::uint64_t previous, bool failed, core::Duration ran_for);

}  // namespace vorn::link
