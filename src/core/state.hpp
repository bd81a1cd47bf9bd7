// The shared state of the process and of each server link: AppState, ServerConnection, WsContext,
// Stats and ConnectionStatus.
#pragma once

#include "core/async_mutex.hpp"
#include "core/async_rwlock.hpp"
#include "core/config.hpp"
#include "core/oneshot.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "core/timings.hpp"
#include "core/watch.hpp"
#include "core/link_slot.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace vorn::core {

enum class ConnectionStatus { connected, disconnected, reconnecting };
const char* status_text(ConnectionStatus s);

struct Stats {
    std::uint64_t messages_sent = 0;
    std::uint64_t messages_received = 0;
    std::optional<std::string> connected_since;
    std::uint64_t uptime_seconds = 0;
};
// {connected_since, messages_received, messages_sent, uptime_seconds}
nlohmann::json to_json(const Stats& s);
// Whole seconds from `connected_since` to now (or to `now`), never below 0; 0 when unset or unreadable.
std::uint64_t uptime_from(const std::optional<std::string>& connected_since);
std::uint64_t uptime_from(const std::optional<std::string>& connected_since, std::chrono::system_clock::time_point now);
// The same, or nothing when the text is not an RFC 3339 time.
std::optional<std::uint64_t> uptime_since(const std::string& connected_since);

using SharedStats = RwLock<Stats>;
using StatsCounter = std::uint64_t Stats::*;

// Counts one message: at once when the lock is free, as it nearly always is (`true`), so a message
// costs no wait; `false` when someone holds it, and `count` then waits for it.
bool try_count(SharedStats& stats, StatsCounter counter);
Task<void> count(SharedStats& stats, StatsCounter counter);

struct ServerConnection {
    explicit ServerConnection(std::string server_id);

    std::string server_id;
    WatchSender<ConnectionStatus> status_tx;
    WatchReceiver<ConnectionStatus> status_rx;
    std::shared_ptr<SharedStats> stats;
    std::shared_ptr<LinkSlot> write_half;
    Mutex<std::optional<OneshotSender<Unit>>> cancel_tx;
};

struct WsContext {
    std::string server_id;
    std::string server_name;
    std::shared_ptr<LinkSlot> write_half;
    std::shared_ptr<SharedStats> stats;

    static WsContext for_connection(const ServerConnection& c, std::string server_name);
    // A context with a slot of its own that stays empty and fresh statistics.
    static WsContext detached(std::string server_id, std::string server_name);
};

// One running shell command, registered under an internal run number.
struct RunningShell {
    std::string request_id;
    std::uint32_t pid = 0;
};

struct AppState {
    explicit AppState(AppConfig cfg);

    RwLock<AppConfig> config;
    RwLock<std::map<std::string, std::shared_ptr<ServerConnection>>> connections;
    Mutex<std::map<std::string, OneshotSender<bool>>> pending_shell_approvals;
    Mutex<std::optional<Clock::time_point>> shell_auto_approve_until;
    Mutex<std::optional<ChildProcess>> kicad_bridge_process;
    Mutex<std::optional<ChildProcess>> fusion_bridge_process;
    Mutex<std::optional<ChildProcess>> browser_bridge_process;
    // One start of a bridge at a time: overlapping starts would end each other's children.
    AsyncMutex kicad_bridge_start, fusion_bridge_start, browser_bridge_start;
    Mutex<std::map<std::uint64_t, RunningShell>> running_shell_processes;
    Mutex<std::optional<Clock::time_point>> last_approval_toast_at;
    std::atomic<bool> project_watch_enabled;
};

using AppStatePtr = std::shared_ptr<AppState>;

}  // namespace vorn::core
