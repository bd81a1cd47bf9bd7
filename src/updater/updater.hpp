// The updater: checks the vendor's manifest in the background and on request, and installs a
// verified newer build in place of the running executable. This header is what the shell wires up.
#pragma once

#include "core/app_handle.hpp"
#include "core/runtime.hpp"
#include "core/state.hpp"
#include "core/window_command.hpp"
#include "updater/status.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace vorn::updater {

// Starts again what a quit clean-up stopped.
using Restore = std::function<core::Task<void>()>;
// The quit clean-up (drop the KiCad client, stop the three bridges), run before a relaunch so the
// new process can own the bridges' ports. Answers how to start again the bridges it stopped, for a
// relaunch that fails (empty: nothing to start).
using QuitCleanup = std::function<core::Task<Restore>()>;

struct SupervisorState;

// What the updater's tasks and window commands share; built once by the shell.
struct Updater {
    core::AppHandlePtr app;
    core::AppStatePtr state;
    SharedStatusPtr status;
    std::string current_version = app_version();
    QuitCleanup quit_cleanup;
    std::string update_host = default_update_host();
    // Set while a check started from the window runs; the supervisor's checks ignore it.
    std::atomic<bool> check_in_flight{false};
    // Owned by the supervisor's task (its timer must go before the runtime does); what
    // stop_supervisor reaches while the task lives.
    std::weak_ptr<SupervisorState> supervisor;

    static std::string default_update_host();
};

using UpdaterPtr = std::shared_ptr<Updater>;

// The background checker: first check after the start delay, then one every interval after the
// previous check ended; the update mode is read before each. Runs until stop_supervisor.
void start_supervisor(core::Executor ex, UpdaterPtr u);

// Ends the supervisor from any thread: its wait ends at once, a check or an auto-install already
// running is finished first. The runtime keeps work until they are done, so whoever owns it can
// run it out before destroying it (the blocking pool would otherwise hand a late result to a
// runtime that is gone).
void stop_supervisor(const UpdaterPtr& u);

// updater_get_status (main thread), updater_check_now, updater_set_mode, updater_install.
core::WindowCommandTable window_commands(UpdaterPtr u);

}  // namespace vorn::updater
