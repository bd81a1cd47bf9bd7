#include "link/session.hpp"

#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "core/timings.hpp"
#include "link/events.hpp"
#include "link/reply.hpp"
#include "link/status.hpp"
#include "link/ws_client.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

// GCC 12 takes the aligned allocation of Asio's coroutine frames, once inlined into a large
// coroutine, for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vorn::link {

using namespace vorn::core;
using namespace std::chrono;

std::string format_duration(Duration d) {
    auto ns = duration_cast<nanoseconds>(d).count();
    if (ns < 0) ns = 0;
    auto with_fraction = [](long long whole, long long frac, int digits, const char* unit) {
        std::string s = std::to_string(whole);
        if (frac > 0) {
            std::string f = std::to_string(frac);
            f.insert(0, static_cast<std::size_t>(digits) - f.size(), '0');
            while (!f.empty() && f.back() == '0') f.pop_back();
            s += "." + f;
        }
        return s + unit;
    };
    if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
    if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
    if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "µs");
    return std::to_string(ns) + "ns";
}

namespace {

enum class Woke { frame, cancelled, timeout };

bool cancelled(OneshotReceiver<Unit>& cancel) {
    // The sender fires or goes away exactly when the user disconnects.
    return cancel.wait_would_complete();
}

// The session's waits for a frame, the user's disconnect or a time limit; each consumes nothing.
// A wait is one plain wait for the next frame: the disconnect and the time limit end it by waking
// it when they come, and the waiter then looks why it woke. The disconnect is watched once for the
// whole link, and the timer stays armed from one frame to the next, moved only when a wait needs
// it sooner: a frame costs no timer and no race of three operations, and an idle link holds one
// timer and one waiter.
class Waits {
public:
    Waits(const Executor& runtime, const std::shared_ptr<WsClient>& client, OneshotReceiver<Unit>& cancel)
        : client_(client),
          cancel_(cancel),
          timer_(std::make_shared<Timer>(runtime)),
          stop_watching_(std::make_shared<boost::asio::cancellation_signal>()) {
        std::weak_ptr<WsClient> weak = client;
        // The handler keeps the signal its slot belongs to: it may run after this object is gone.
        cancel_.async_wait(boost::asio::bind_cancellation_slot(
            stop_watching_->slot(),
            boost::asio::bind_executor(runtime, [weak, keep = stop_watching_](boost::system::error_code) {
                if (auto c = weak.lock()) c->wake_frame_waits();
            })));
    }
    Waits(const Waits&) = delete;
    Waits& operator=(const Waits&) = delete;
    ~Waits() {
        stop_watching_->emit(boost::asio::cancellation_type::all);
        timer_->timer.cancel();
    }

    Task<Woke> wait_for(Duration limit) {
        const auto deadline = saturating_add(Clock::now(), limit);
        for (;;) {
            if (client_->frame_ready()) co_return Woke::frame;
            if (cancelled(cancel_)) co_return Woke::cancelled;
            if (Clock::now() >= deadline) co_return Woke::timeout;
            if (!timer_->armed || timer_->at > deadline) arm(deadline);
            co_await client_->async_wait_frame(boost::asio::use_awaitable);
        }
    }

private:
    struct Timer {
        explicit Timer(const Executor& ex) : timer(ex) {}
        boost::asio::steady_timer timer;
        bool armed = false;
        Clock::time_point at{};
    };

    void arm(Clock::time_point at) {
        timer_->armed = true;
        timer_->at = at;
        timer_->timer.expires_at(at);  // a wait already set ends as aborted and changes nothing
        std::weak_ptr<WsClient> weak = client_;
        timer_->timer.async_wait([state = std::weak_ptr<Timer>(timer_), weak](boost::system::error_code ec) {
            if (ec) return;
            if (auto t = state.lock()) t->armed = false;
            if (auto c = weak.lock()) c->wake_frame_waits();
        });
    }

    std::shared_ptr<WsClient> client_;
    OneshotReceiver<Unit>& cancel_;
    std::shared_ptr<Timer> timer_;
    std::shared_ptr<boost::asio::cancellation_signal> stop_watching_;
};

// After a user disconnect: the close frame is on its way (or the slot is gone); give the
// server a short while to close, then drop the link.
Task<Status> finish_after_disconnect(WsClient& client, Waits& waits) {
    auto until = Clock::now() + timings().close_frame_limit;
    while (Clock::now() < until) {
        auto woke = co_await waits.wait_for(until - Clock::now());
        if (woke != Woke::frame && woke != Woke::cancelled) break;
        auto f = client.try_frame();
        if (f && (f->kind == Frame::Kind::close || f->kind == Frame::Kind::ended || f->kind == Frame::Kind::error))
            break;
        if (!f && woke == Woke::cancelled) co_await sleep_for(std::min<Duration>(until - Clock::now(), 5ms));
    }
    co_return Status{};
}

// What the read loop does after a frame.
struct Next {
    bool ends = false;
    Status result;  // when it ends
    bool unclosed = false;  // the stream ended without a close frame
};

// The link as the read loop sees it; `on_frame` is the one handling of a frame for both waits.
struct LinkReader {
    LinkEnvPtr env;
    ServerConnection& connection;
    const WsContext& ctx;
    OneshotReceiver<Unit>& cancel;
    Clock::time_point last_received = Clock::now();

    Task<Next> on_frame(Frame& f) {
        const std::string& name = ctx.server_name;
        if (f.kind != Frame::Kind::ended && f.kind != Frame::Kind::error) last_received = Clock::now();
        switch (f.kind) {
            case Frame::Kind::text:
                if (cancelled(cancel)) co_return Next{};  // a disconnected server's frames are not dispatched
                if (env->before_text_frame) env->before_text_frame(f.data);
                // A coroutine and a wait per frame only when someone holds the counters.
                if (!try_count(*connection.stats, &Stats::messages_received))
                    co_await count(*connection.stats, &Stats::messages_received);
                co_await handle_text_message(env, ctx, std::move(f.data));
                co_return Next{};
            case Frame::Kind::close:
                spdlog::info("[{}] Server sent close frame", name);
                co_return Next{true, Status{}};
            case Frame::Kind::ended:
                spdlog::info("[{}] WebSocket stream ended", name);
                co_return Next{true, Status{}, true};
            case Frame::Kind::error:
                co_return Next{true, err(fmt::format("[{}] WebSocket read error: {}", name, f.data))};
            default:
                co_return Next{};  // ping, pong, binary: signs of life only
        }
    }
};

// A disconnect came while the link was opening: close it, never mark it connected.
Task<Status> close_unopened(WsClient& client, Waits& waits) {
    co_await client.write_close();
    co_return co_await finish_after_disconnect(client, waits);
}

}  // namespace

Task<Status> connect_and_run(LinkEnvPtr env, const std::string& url, const std::string& auth_token,
                             ServerConnection& connection, const WsContext& ctx, OneshotReceiver<Unit>& cancel,
                             LinkEnd* end) {
    const auto& t = timings();
    const std::string& name = ctx.server_name;
    auto& app = *env->app;
    auto& slot = *connection.write_half;

    auto opened = co_await with_timeout(t.connect_limit, WsClient::connect(url));
    if (!opened) {
        // The text names the default limit whatever `connect_limit` is set to: it is the text
        // servers and log readers know, and tests that shorten the limit compare it as it is.
        co_return err(fmt::format("[{}] connect_async timed out after 15s — socket likely wedged after sleep/wake", name));
    }
    if (!*opened) co_return err(opened->error());
    std::shared_ptr<WsClient> client = std::move(opened->value());

    struct Stop {
        std::shared_ptr<WsClient> c;
        ~Stop() { c->shutdown(); }
    } stop{client};
    const auto runtime = co_await boost::asio::this_coro::executor;
    Waits waits(runtime, client, cancel);

    if (cancelled(cancel)) co_return co_await close_unopened(*client, waits);

    spdlog::info("[{}] WebSocket connected", name);
    // The slot refuses the link when the user closed the connection while it was waiting.
    auto attached = co_await slot.attach(client);
    if (!attached) co_return co_await close_unopened(*client, waits);
    co_await send_ws_message_ctx(ctx, WsMessage::auth(auth_token, host_name()));
    // The user may have disconnected while the auth message was going out: the close frame
    // followed it, and the link must not be reported connected.
    if (cancelled(cancel)) co_return co_await finish_after_disconnect(*client, waits);
    connection.status_tx.send(ConnectionStatus::connected);
    emit_server_status(app, ctx.server_id, name, ConnectionStatus::connected);
    emit_log(app, "connected", fmt::format("[{}] Connected, authenticating...", name), name);
    {
        auto s = co_await connection.stats->write();
        s->connected_since = rfc3339_now();
    }
    LinkReader reader{env, connection, ctx, cancel};
    const auto up_since = Clock::now();
    auto ended = [&](const Next& next) {
        if (end && next.result.ok()) (next.unclosed ? end->unclosed_after : end->closed_after) = Clock::now() - up_since;
        return next.result;
    };

    for (;;) {
        if (cancelled(cancel)) co_return co_await finish_after_disconnect(*client, waits);

        auto silent = Clock::now() - reader.last_received;
        if (silent > t.stale_limit) {
            spdlog::warn("[{}] Connection stale — no data received in {}s, forcing reconnect", name,
                         duration_cast<seconds>(silent).count());
            co_return err("Connection stale — no data received, forcing reconnect");
        }

        // Frames that are already queued are taken without a wait: a server that sends many at
        // once is not slowed by a timer and a race per frame.
        if (auto queued = client->try_frame()) {
            auto next = co_await reader.on_frame(*queued);
            if (next.ends) co_return ended(next);
            continue;
        }

        auto woke = co_await waits.wait_for(t.idle_wait);
        if (woke == Woke::cancelled) continue;
        if (woke == Woke::frame) {
            if (auto f = client->try_frame()) {
                auto next = co_await reader.on_frame(*f);
                if (next.ends) co_return ended(next);
            }
            continue;
        }

        // Keepalive.
        spdlog::info("[{}] No message in {}, sending keepalive ping (last_received: {}s ago)", name,
                     format_duration(t.idle_wait), duration_cast<seconds>(Clock::now() - reader.last_received).count());
        co_await send_ws_message_ctx(ctx, WsMessage::ping());
        emit_log(app, "ping", fmt::format("[{}] Sent keepalive ping", name), name);

        auto answer = co_await waits.wait_for(t.answer_wait);
        if (answer == Woke::cancelled) continue;
        if (answer == Woke::frame) {
            if (auto f = client->try_frame()) {
                auto next = co_await reader.on_frame(*f);
                if (next.ends) co_return ended(next);
                continue;
            }
        }
        spdlog::warn("[{}] No pong received after {}s, connection dead", name,
                     duration_cast<seconds>(t.answer_wait).count());
        co_return err("Keepalive timeout — no pong received");
    }
}

}  // namespace vorn::link
