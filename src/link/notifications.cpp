#include "link/notifications.hpp"

#include "core/log.hpp"
#include "core/payloads.hpp"
#include "core/process.hpp"
#include "core/rfc3339.hpp"
#include "link/events.hpp"
#include "link/reply.hpp"

#include <memory>
#include <system_error>
#include <thread>

namespace vorn::link {

using namespace vorn::core;

namespace {

const char* urgency_for(const std::string& level) {
    if (level == "error" || level == "emergency") return "critical";
    if (level == "warning") return "normal";
    return "low";
}

std::string shown_title(const std::string& title) {
    if (title.size() >= 4 && title.compare(0, 4, "Vorn") == 0) return title;
    return "Vorn: " + title;
}

std::string notification_tag() {
    std::string tag;
    for (char c : new_uuid_v4())
        if (c != '-') tag += c;
    return tag.substr(0, 16);
}

void show_toast_inner(const std::string& title, const std::string& body, const std::string& level) {
    auto tag = notification_tag();
    SpawnOptions o;
    o.argv = {"notify-send", "--app-name=Vorn Desktop", fmt::format("--urgency={}", urgency_for(level)), "--",
              shown_title(title), body};
    o.stdin_mode = o.stdout_mode = o.stderr_mode = Stdio::inherit;
    auto started = spawn_detached(o);  // reaped in the background once it ends
    if (!started) {
        spdlog::warn("Failed to dispatch notify-send: {}", started.error());
    } else {
        spdlog::info("Linux notification dispatched (tag={}, level={})", log_excerpt(tag), log_excerpt(level));
    }
}

// The toast's own thread, as the notification is shown off the runtime; when no thread can be
// made, one of the blocking pool's threads does the work instead.
template <class F>
void run_off_runtime(F f) {
    auto job = std::make_shared<F>(std::move(f));
    try {
        std::thread([job] { (*job)(); }).detach();
    } catch (const std::system_error& e) {
        spdlog::warn("Notification thread could not be started ({}) — showing it from the blocking pool",
                     e.code().message());
        boost::asio::post(blocking_pool(), [job] { (*job)(); });
    }
}

}  // namespace

void show_toast(const std::string& title, const std::string& body, const std::string& level) {
    run_off_runtime([title, body, level] { show_toast_inner(title, body, level); });
}

Task<void> handle_notify(AppHandlePtr app, WsContext ctx, WsMessage msg) {
    auto payload = read_notify_payload(msg.payload);
    if (!payload) {
        spdlog::error("Failed to parse notify payload: {}", log_excerpt(payload.error()));
        co_return;
    }
    auto p = std::move(payload.value());
    spdlog::info("Notification [{}]: {} — {}", log_excerpt(p.level), log_excerpt(p.title), log_excerpt(p.body));
    nlohmann::json ev = nlohmann::json::object();
    ev["detail"] = fmt::format("{}: {}", log_excerpt(p.title), log_excerpt(p.body));
    ev["event"] = "notification";
    ev["level"] = log_excerpt(p.level);
    ev["timestamp"] = rfc3339_now();
    app->emit("activity-log", ev);
    const bool emergency = p.level == "emergency";
    auto ex = co_await boost::asio::this_coro::executor;
    run_off_runtime([ex, p, id = msg.id, ctx]() mutable {
        show_toast_inner(p.title, p.body, p.level);
        spawn(ex, [](WsContext c, WsMessage m) -> Task<void> { co_await send_ws_message_ctx(c, std::move(m)); }(
                      std::move(ctx), WsMessage::notify_result(std::move(id), "displayed")));
    });
    if (emergency) {
        try {
            app->show_main_window();
        } catch (...) {
        }
    }
}

}  // namespace vorn::link
