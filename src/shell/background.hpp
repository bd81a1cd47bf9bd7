// The shell's background jobs: the tray status task, the delayed link starts, the configuration
// monitor and the quit clean-up.
#pragma once

#include "core/app_handle.hpp"
#include "core/config.hpp"
#include "core/runtime.hpp"
#include "core/state.hpp"
#include "link/dispatch.hpp"
#include "updater/updater.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vorn::shell {

// The tray tooltip for c connected of t configured servers.
std::string tray_tooltip(std::size_t connected, std::size_t total);

// One pass of the tray status task: counts under the connection map's read lock (then the
// configuration's), sets the tooltip and raises "aggregate-status".
core::Task<void> tray_status_cycle(core::AppHandlePtr app, core::AppStatePtr state);
// Every tray_status_interval, forever.
core::Task<void> run_tray_status(core::AppHandlePtr app, core::AppStatePtr state);

// After ws_start_delay, starts the server's link.
core::Task<void> delayed_ws_start(link::LinkEnvPtr env, core::ServerEntry server);

// Watches the configuration file's metadata and appends a "CONFIG CHANGED" line to `log` when it
// changes; the first observation only sets the baseline.
class ConfigMonitor {
public:
    ConfigMonitor(std::filesystem::path config, std::filesystem::path log);
    // One observation; returns whether a line was written.
    bool check();
    // Sleeps config_monitor_interval between observations, forever (run on its own thread).
    [[noreturn]] void run();

private:
    struct Seen {
        std::optional<std::filesystem::file_time_type> mtime;
        std::uintmax_t size = 0;
    };
    std::filesystem::path config_, log_;
    std::optional<Seen> baseline_;
};

// Starts the monitor on a thread of its own (detached).
void start_config_monitor(std::filesystem::path config, std::filesystem::path log);

// The quit clean-up: drops the KiCad client, then stops the bridges.
core::Task<void> quit_cleanup(core::AppHandlePtr app, core::AppStatePtr state);

// The same clean-up before an installed update starts the new program; answers how to start again
// the bridges that were running, for a relaunch that fails (empty when none was).
core::Task<updater::Restore> quit_cleanup_for_relaunch(core::AppHandlePtr app, core::AppStatePtr state);

}  // namespace vorn::shell
