// What waits between the runtime and the window: events raised faster than the page takes them are
// held here, merged where only the latest counts, so a storm of them costs bounded memory.
#pragma once

#include "core/app_handle.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace vorn::core {

// The page keeps this many activity lines; older ones are never shown.
inline constexpr std::size_t kPageLogLimit = 500;

struct QueuedEvent {
    std::string name;
    std::string payload;  // the payload's JSON text
    std::string key;      // non-empty: a later event with the same key replaces this one
};

// Not thread-safe: the owner guards it.
//  - "server-status": the latest per server id; "bridge-status": the latest per bridge (with and
//    without an add-in state apart);
//  - the events that carry a whole state ("aggregate-status", "project-watch-status",
//    "updater-status", "update-available", "update-install-progress"): the latest of each;
//  - "activity-log" lines of keepalive traffic ("ping", "pong"): the latest per server and kind;
//  - other "activity-log" lines: at most `activity_limit`, the oldest dropped first and counted;
//    a batch that follows drops starts with "activity-log-dropped" {"count": N};
//  - every other event is kept, in order.
class EventBacklog {
public:
    explicit EventBacklog(std::size_t activity_limit = kPageLogLimit) : activity_limit_(activity_limit) {}

    void push(const std::string& name, const nlohmann::json& payload);
    // The same as pushing its "activity-log" payload, which is written out only when it is taken.
    void push_keepalive(KeepaliveLine line);
    // Everything queued, oldest first, and the queue empty again.
    std::vector<QueuedEvent> take();

    std::size_t size() const { return queue_.size(); }
    // What the queued events hold: their payloads' text, or a keepalive line's fields.
    std::size_t bytes() const { return bytes_; }
    std::size_t dropped() const { return dropped_; }

private:
    struct Entry {
        QueuedEvent event;
        std::optional<KeepaliveLine> line;  // the payload, not yet written out
        std::size_t bytes() const;
    };
    void replace_or_add(Entry entry);

    std::size_t activity_limit_;
    std::deque<Entry> queue_;
    std::size_t activity_lines_ = 0;  // plain activity lines in `queue_`
    std::size_t bytes_ = 0;
    std::size_t dropped_ = 0;
};

}  // namespace vorn::core
