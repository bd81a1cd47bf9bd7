// The child-process slots of the three bridges: storing a started server, stopping it, and reaping
// one that ends on its own so it never lingers as a zombie.
#pragma once

#include "core/app_handle.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "core/state.hpp"

#include <functional>
#include <optional>
#include <string>

namespace vorn::bridges {

using BridgeSlot = core::Mutex<std::optional<core::ChildProcess>>;
using SlotMember = BridgeSlot core::AppState::*;

// Puts a freshly started child into the slot; a child still held there is killed and reaped first,
// silently. The child is reaped as soon as it ends, while its handle stays in the slot.
core::Task<void> store_child(core::AppStatePtr state, SlotMember slot, core::ChildProcess child);

// Under the slot's lock: takes the child out, logs "{prefix} Stopping server (PID: {})", kills and
// reaps it, logs "{prefix} Server stopped" and calls `stopped`. An empty slot: nothing at all.
core::Task<void> stop_child(core::AppStatePtr state, SlotMember slot, std::string prefix,
                            std::function<void()> stopped);

}  // namespace vorn::bridges
