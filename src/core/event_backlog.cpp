#include "core/event_backlog.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "core/window_command.hpp"

namespace vorn::core {

namespace {

std::string text_member(const nlohmann::json& payload, const char* name) {
    if (!payload.is_object()) return {};
    auto it = payload.find(name);
    return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string keepalive_key(const std::string& kind, const std::string& server) {
    return "line\n" + kind + "\n" + server;
}

}  // namespace

std::size_t EventBacklog::Entry::bytes() const {
    if (line) return line->kind.size() + line->detail.size() + line->server.size();
    return event.payload.size();
}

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
            key = keepalive_key(kind, text_member(payload, "server"));
        } else {
            plain_line = true;
        }
    }
    // A record with a declared key order (core::ordered_result) keeps its own text.
    Entry entry{QueuedEvent{name, answer_text(payload), std::move(key)}, std::nullopt};
    if (!entry.event.key.empty()) {
        replace_or_add(std::move(entry));
        return;
    }
    bytes_ += entry.bytes();
    queue_.push_back(std::move(entry));
    if (!plain_line) return;
    if (++activity_lines_ <= activity_limit_) return;
    // The oldest plain line goes; the page would have scrolled it out anyway.
    auto oldest = std::find_if(queue_.begin(), queue_.end(), [](const Entry& q) {
        return q.event.name == "activity-log" && q.event.key.empty();
    });
    bytes_ -= oldest->bytes();
    queue_.erase(oldest);
    --activity_lines_;
    ++dropped_;
}

void EventBacklog::push_keepalive(KeepaliveLine line) {
    if (line.kind != "ping" && line.kind != "pong") {
        push("activity-log", keepalive_payload(line));
        return;
    }
    // A link raises one per message: the line already waiting takes the new fields.
    auto waiting = std::find_if(queue_.begin(), queue_.end(), [&](const Entry& q) {
        return q.line && q.line->kind == line.kind && q.line->server == line.server;
    });
    if (waiting != queue_.end()) {
        bytes_ -= waiting->bytes();
        *waiting->line = std::move(line);
        bytes_ += waiting->bytes();
        return;
    }
    // Keyed by the server's name as the payload would carry it, so it also replaces such a payload.
    std::string key = keepalive_key(line.kind, log_excerpt(line.server));
    replace_or_add(Entry{QueuedEvent{"activity-log", {}, std::move(key)}, std::move(line)});
}

void EventBacklog::replace_or_add(Entry entry) {
    auto same = std::find_if(queue_.begin(), queue_.end(), [&](const Entry& q) { return q.event.key == entry.event.key; });
    bytes_ += entry.bytes();
    if (same == queue_.end()) {
        queue_.push_back(std::move(entry));
        return;
    }
    bytes_ -= same->bytes();
    same->event.payload = std::move(entry.event.payload);
    same->line = std::move(entry.line);
}

std::vector<QueuedEvent> EventBacklog::take() {
    std::vector<QueuedEvent> out;
    out.reserve(queue_.size() + 1);
    if (dropped_ > 0) out.push_back({"activity-log-dropped", answer_text(nlohmann::json{{"count", dropped_}}), {}});
    for (auto& q : queue_) {
        if (q.line) q.event.payload = answer_text(keepalive_payload(*q.line));
        out.push_back(std::move(q.event));
    }
    queue_.clear();
    activity_lines_ = 0;
    bytes_ = 0;
    dropped_ = 0;
    return out;
}

}  // namespace vorn::core
