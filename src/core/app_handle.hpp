// All the back end knows of the window: raise an event to the page, show the main window, set the
// tray tooltip, ask the program to exit. Implementations never block the caller.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace vorn::core {

// An activity line of keepalive traffic ("ping" or "pong" for one server). The page shows only the
// latest of each kind per server, and a busy link raises one per message, so a handle may keep just
// these fields and write the payload out when it hands its events on.
struct KeepaliveLine {
    std::string kind;
    std::string detail;
    std::string server;
    std::chrono::system_clock::time_point at;
};

// An "activity-log" payload {detail, event, server, timestamp}, the server only when given. The
// detail and the server name are cut like a log line's fields, so one request never makes a large
// event.
nlohmann::json activity_payload(const std::string& kind, const std::string& detail,
                                const std::optional<std::string>& server, std::chrono::system_clock::time_point at);
// The line's payload: the same record, to the character, as one raised at `at`.
inline nlohmann::json keepalive_payload(const KeepaliveLine& line) {
    return activity_payload(line.kind, line.detail, line.server, line.at);
}

class AppHandle {
public:
    virtual ~AppHandle() = default;
    // Raises `event` with `payload` to every window and listener. Never throws: an implementation
    // drops what it cannot deliver, so callers raise events without guarding them.
    virtual void emit(const std::string& event, const nlohmann::json& payload) = 0;
    // Raises the line as an "activity-log" event; a handle that merges such lines may defer the payload.
    virtual void emit_keepalive_line(KeepaliveLine line) { emit("activity-log", keepalive_payload(line)); }
    virtual void show_main_window() = 0;
    virtual void set_tray_tooltip(const std::string& text) = 0;
    virtual void request_exit(int code) = 0;
    // The folder the installation keeps the application's bundled files in, when it has one.
    virtual std::optional<std::filesystem::path> resource_dir() const { return std::nullopt; }
};

using AppHandlePtr = std::shared_ptr<AppHandle>;

}  // namespace vorn::core
