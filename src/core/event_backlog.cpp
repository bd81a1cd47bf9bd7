#include "core/event_backlog.hpp"

#include <algorithm>

#include "core/window_command.hpp"

namespace vorn::core {

namespace {

std::string text_member(const nlohmann::json& payload, const char* name) {
    if (!payload.is_object()) return {};
    auto it = payload.find(name);
    return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void EventBacklog::push(const std::string& name, const nlohmann::json& payload) {
    std::string key;
    bool plain_line = false;
    if (name == "server-status") {
        key = "status\n" + text_member(payload, "serverId");
    } else if (name == "bridge-status") {
        // An add-in state rides only on some of them; a line without it must not drop it.
        const bool addin = payload.is_object() && payload.contains("addin");
        key = std::string(addin ? "bridge+addin\n" : "bridge\n") + text_member(payload, "name");
    } else if (name == "aggregate-status" || name == "project-watch-status" || name == "updater-status" ||
               name == "update-available" || name == "update-install-progress") {
        key = "state\n" + name;
    } else if (name == "activity-log") {
        const std::string kind = text_member(payload, "event");
        if (kind == "ping" || kind == "pong") {
            key = "line\n" + kind + "\n" + text_member(payload, "server");
        } else {
            plain_line = true;
        }
    }
    // A record with a declared key order (core::ordered_result) keeps its own text.
    QueuedEvent ev{name, answer_text(payload), std::move(key)};
    if (!ev.key.empty()) {
        auto same = std::find_if(queue_.begin(), queue_.end(), [&](const QueuedEvent& q) { return q.key == ev.key; });
        if (same != queue_.end()) {
            bytes_ = bytes_ - same->payload.size() + ev.payload.size();
            same->payload = std::move(ev.payload);
            return;
        }
    }
    bytes_ += ev.payload.size();
    queue_.push_back(std::move(ev));
    if (!plain_line) return;
    if (++activity_lines_ <= activity_limit_) return;
    // The oldest plain line goes; the page would have scrolled it out anyway.
    auto oldest = std::find_if(queue_.begin(), queue_.end(),
                               [](const QueuedEvent& q) { return q.name == "activity-log" && q.key.empty(); });
    bytes_ -= oldest->payload.size();
    queue_.erase(oldest);
    --activity_lines_;
    ++dropped_;
}

std::vector<QueuedEvent> EventBacklog::take() {
    std::vector<QueuedEvent> out;
    out.reserve(queue_.size() + 1);
    if (dropped_ > 0) out.push_back({"activity-log-dropped", answer_text(nlohmann::json{{"count", dropped_}}), {}});
    for (auto& q : queue_) out.push_back(std::move(q));
    queue_.clear();
    activity_lines_ = 0;
    bytes_ = 0;
    dropped_ = 0;
    return out;
}

}  // namespace vorn::core
