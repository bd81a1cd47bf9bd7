// The child-process slots of the three bridges: storing a started server, stopping it, and reaping
// one that ends on its own so it never lingers as a zombie.
//
// Every bridge leads a process group of its own. Ending one sends SIGTERM to the group (Puppeteer
// then closes its browser, and every helper the server started hears it too), waits up to
// bridge_stop_grace for the group to end, then sends SIGKILL to whatever is left of it.
#pragma once

#include "core/app_handle.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "core/state.hpp"
#include "core/unique_fd.hpp"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vorn::bridges {

using BridgeSlot = core::Mutex<std::optional<core::ChildProcess>>;
using SlotMember = BridgeSlot core::AppState::*;

// Which bridge a slot serves, so that its stop also finds a server of this bridge that an earlier
// run left behind (or that the user started): the user's own listener on its port whose process
// was started with the script's file name among its arguments.
struct BridgeIdentity {
    std::string prefix;       // of log lines: "[KiCad Bridge]"
    std::uint16_t port = 0;
    std::string script_name;  // "server.py", "server.js"
};

// Puts a freshly started child into the slot; a child still held there is ended (with its group)
// and reaped first, silently. The child is reaped as soon as it ends, while its handle stays in
// the slot.
core::Task<void> store_child(core::AppStatePtr state, SlotMember slot, core::ChildProcess child);

// Under the slot's lock: takes the child out, logs "{prefix} Stopping server (PID: {})", ends its
// group and reaps it, logs "{prefix} Server stopped" and calls `stopped`. An empty slot: the same
// for a server of this bridge found listening on its port; when there is none, nothing at all.
core::Task<void> stop_child(core::AppStatePtr state, SlotMember slot, BridgeIdentity bridge,
                            std::function<void()> stopped);

// SIGTERM to the group, up to bridge_stop_grace for its processes to end, then SIGKILL to the
// rest. A group with no live process is left alone.
core::Task<void> end_process_group(pid_t pgid);

// A server of the user's own that listens on the bridge's port but is not this run's child.
struct ListeningBridge {
    pid_t pid = -1;
    bool leads_group = false;  // it leads a group of its own (not the agent's): the group is ended
    core::UniqueFd pidfd;      // pins the process while it is signalled
};
// Blocking (reads /proc): run it on the blocking pool. Never the agent itself.
std::optional<ListeningBridge> find_listening_bridge(const BridgeIdentity& bridge);

}  // namespace vorn::bridges
