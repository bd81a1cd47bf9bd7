#include "link_harness.hpp"

#include "link/disconnect.hpp"
#include "link/reply.hpp"
#include "link/session.hpp"
#include "peers/raw_ws_peer.hpp"

#include <atomic>

#include <nlohmann/json.hpp>

using namespace vorn;
using namespace vorn::test;
using nlohmann::json;

namespace {

TEST(Backoff, FollowsTheTable) {
    core::set_timings(core::Timings{});
    struct Row {
        std::uint64_t before;
        bool failed;
        std::chrono::milliseconds ran;
        std::uint64_t after;
    } rows[] = {
        {0, true, 5ms, 1},      {1, true, 5ms, 2},       {2, true, 5ms, 4},     {4, true, 5ms, 8},
        {8, true, 5ms, 16},     {16, true, 5ms, 30},     {30, true, 5ms, 30},   {16, true, 10000ms, 30},
        {16, true, 10001ms, 1}, {30, false, 50000ms, 0}, {8, false, 1ms, 0},
    };
    for (auto& r : rows)
        EXPECT_EQ(link::next_backoff(r.before, r.failed, r.ran), r.after)
            << r.before << " " << r.failed << " " << r.ran.count();
    // Exactly the threshold counts as quick, one nanosecond more as long-lived.
    EXPECT_EQ(link::next_backoff(4, true, std::chrono::seconds(10)), 8u);
    EXPECT_EQ(link::next_backoff(4, true, std::chrono::seconds(10) + std::chrono::nanoseconds(1)), 1u);
}

TEST(DurationText, WritesTheShortestExactForm) {
    using namespace std::chrono;
    EXPECT_EQ(link::format_duration(seconds(1)), "1s");
    EXPECT_EQ(link::format_duration(seconds(30)), "30s");
    EXPECT_EQ(link::format_duration(microseconds(10000214)), "10.000214s");
    EXPECT_EQ(link::format_duration(microseconds(1500)), "1.5ms");
    EXPECT_EQ(link::format_duration(nanoseconds(150000)), "150µs");
    EXPECT_EQ(link::format_duration(nanoseconds(15)), "15ns");
    EXPECT_EQ(link::format_duration(nanoseconds(0)), "0ns");
}

class Loop : public LinkHarness {};

TEST_F(Loop, RefusedConnectionsBackOffOneTwoFour) {
    // A port that was just free refuses at once.
    unsigned short port;
    {
        WsPeer p;
        port = p.port();
    }
    start_loop(server("ws://127.0.0.1:" + std::to_string(port) + "/"));
    ASSERT_TRUE(eventually([&] { return activity("reconnecting").size() >= 3; }));
    auto r = activity("reconnecting");
    EXPECT_EQ(r[0], "[Lab] Reconnecting in 1s...");
    EXPECT_EQ(r[1], "[Lab] Reconnecting in 2s...");
    EXPECT_EQ(r[2], "[Lab] Reconnecting in 4s...");
    EXPECT_FALSE(logs_.matching("(quick fail) — backoff 0ns→1s: ").empty());
    EXPECT_FALSE(logs_.matching("(quick fail) — backoff 1s→2s: ").empty());
    EXPECT_EQ(activity("error")[0].rfind("[Lab] Connection error: IO error: ", 0), 0u) << activity("error")[0];
}

TEST_F(Loop, AServerThatDropsEachLinkAtOnceIsBackedOffFrom) {
    RawWsPeer peer;
    start_loop(server(peer.url()));
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(peer.wait_connections(i + 1));
        ASSERT_TRUE(peer.wait_until([&] { return !peer.texts(i).empty(); }));  // the link is up: auth came
        peer.drop(i);
    }
    ASSERT_TRUE(eventually([&] { return activity("reconnecting").size() >= 3; }));
    auto r = activity("reconnecting");
    EXPECT_EQ(r[0], "[Lab] Reconnecting in 1s...");
    EXPECT_EQ(r[1], "[Lab] Reconnecting in 2s...");
    EXPECT_EQ(r[2], "[Lab] Reconnecting in 4s...");
    EXPECT_EQ(logs_.matching("WS stream ended without a close frame after ").size(), 3u);
    EXPECT_EQ(logs_.matching("— backoff 1s→2s").size(), 1u);
    EXPECT_TRUE(logs_.matching("reconnecting immediately").empty());
    EXPECT_EQ(activity("disconnected").size(), 3u);

    // Past the window, the end of a stream is an ordinary end again.
    timings_.unclosed_end_window = 0ms;
    core::set_timings(timings_);
    ASSERT_TRUE(peer.wait_connections(4));
    ASSERT_TRUE(peer.wait_until([&] { return !peer.texts(3).empty(); }));
    peer.drop(3);
    ASSERT_TRUE(peer.wait_connections(5));
    EXPECT_EQ(activity("reconnecting").size(), 3u);
    EXPECT_EQ(logs_.matching("reconnecting immediately").size(), 1u);
}

TEST_F(Loop, AServerThatClosesEachLinkRightAfterAuthIsBackedOffFrom) {
    RawWsPeer peer;  // answers the agent's close by ending the connection, as servers do
    start_loop(server(peer.url()));
    for (std::size_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(peer.wait_connections(i + 1));
        ASSERT_TRUE(peer.wait_until([&] { return !peer.texts(i).empty(); }));
        peer.send_text(i, R"({"type":"auth_ok","id":"a","payload":{"clientId":"c"}})");
        peer.send_close(i);
    }
    ASSERT_TRUE(eventually([&] { return activity("reconnecting").size() >= 4; }));
    EXPECT_EQ(activity("reconnecting"), (std::vector<std::string>{"[Lab] Reconnecting in 1s...", "[Lab] Reconnecting in 2s...",
                                                                    "[Lab] Reconnecting in 4s...", "[Lab] Reconnecting in 8s..."}));
    EXPECT_EQ(logs_.matching("(quick close) — backoff ").size(), 4u);
    EXPECT_EQ(logs_.matching("— backoff 4s→8s").size(), 1u);
    EXPECT_TRUE(logs_.matching("reconnecting immediately").empty());
    EXPECT_EQ(activity("auth").size(), 4u);

    // A link that lived past the window reconnects at once.
    timings_.unclosed_end_window = 0ms;
    core::set_timings(timings_);
    ASSERT_TRUE(peer.wait_connections(5));
    ASSERT_TRUE(peer.wait_until([&] { return !peer.texts(4).empty(); }));
    peer.send_close(4);
    ASSERT_TRUE(peer.wait_connections(6));
    EXPECT_EQ(activity("reconnecting").size(), 4u);
    EXPECT_EQ(logs_.matching("reconnecting immediately").size(), 1u);
}

TEST_F(Loop, EmptyUrlEndsTheLoop) {
    start_loop(server(""));
    ASSERT_TRUE(eventually([&] { return !activity("error").empty() && !connection(); }));
    EXPECT_EQ(activity("error"), (std::vector<std::string>{"[Lab] No server URL configured."}));
    EXPECT_EQ(statuses(), (std::vector<std::string>{"disconnected"}));
    EXPECT_TRUE(logs_.contains("[Lab] ws_loop exited cleanly"));
}

TEST_F(Loop, SecondSpawnForTheSameServerIsSkipped) {
    WsPeer peer;
    start_loop(server(peer.url()));
    start_loop(server(peer.url()));
    ASSERT_TRUE(peer.wait_texts(0, 1));
    EXPECT_TRUE(eventually([&] {
        return logs_.contains("[Lab] spawn_ws_loop: already connected — skipping duplicate spawn");
    }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(peer.connections(), 1u);
}

TEST_F(Loop, SupervisorRespawnsMissingLoopsAndSkipsLiveOnes) {
    WsPeer peer;
    peer.answer_json_pings();
    auto live = server(peer.url(), "Live");
    auto dead = core::ServerEntry{"srv-2", "Dead", peer.url(), "t2", true, true};
    auto manual = core::ServerEntry{"srv-3", "Manual", peer.url(), "t3", false, true};
    {
        auto cfg = state_->config.write_blocking();
        cfg->servers = {live, dead, manual};
    }
    start_loop(live);
    ASSERT_TRUE(peer.wait_texts(0, 1));
    boost::asio::co_spawn(io_, link::run_supervisor(env_), boost::asio::detached);
    ASSERT_TRUE(eventually([&] { return !logs_.matching("ws supervisor heartbeat").empty(); }));
    EXPECT_TRUE(logs_.contains("ws supervisor: no connection entry for enabled server 'Dead' — respawning ws_loop"));
    EXPECT_TRUE(logs_.contains("ws supervisor heartbeat: 2 configured (enabled+auto), 1 live, 1 respawned (missing: Dead)"));
    ASSERT_TRUE(eventually([&] { return logs_.matching("ws supervisor heartbeat").size() >= 2; }));
    EXPECT_EQ(logs_.matching("ws supervisor heartbeat")[1], "ws supervisor heartbeat: 2 configured (enabled+auto), 2 live, 0 respawned");
    EXPECT_TRUE(logs_.contains("ws supervisor: starting (30s tick, first check in 30s so auto-connect completes first)"));
}

TEST_F(Loop, UserDisconnectSendsCloseAndIsFinal) {
    WsPeer peer;
    peer.answer_json_pings();
    start_loop(server(peer.url()));
    ASSERT_TRUE(peer.wait_texts(0, 1));
    ASSERT_TRUE(eventually([&] { return statuses().size() >= 2; }));
    auto r = on_runtime(link::disconnect_server(env_, "srv-1"));
    EXPECT_TRUE(r.ok());
    EXPECT_TRUE(peer.wait_until([&] {
        for (auto& f : peer.frames(0))
            if (f.kind == PeerFrame::Kind::close) return true;
        return false;
    }));
    ASSERT_TRUE(eventually([&] { return !connection(); }));
    EXPECT_TRUE(logs_.contains("Disconnect requested for server: srv-1"));
    auto st = app_->events_named("server-status");
    bool told = false;
    for (auto& e : st)
        if (e.payload == json{{"serverId", "srv-1"}, {"serverName", "srv-1"}, {"status", "disconnected"}}) told = true;
    EXPECT_TRUE(told);  // the name falls back to the id when the server is not configured
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(peer.connections(), 1u);  // no reconnect
    auto again = on_runtime(link::disconnect_server(env_, "srv-1"));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "No active connection for server: srv-1");
}

TEST_F(Loop, DisconnectStopsDispatchingAndDropsAPeerThatIgnoresTheClose) {
    std::atomic<int> commands{0};
    link::RequestHandlers h;
    h.command = [&commands](core::AppHandlePtr, core::AppStatePtr, core::WsContext, core::WsMessage) -> core::Task<void> {
        ++commands;
        co_return;
    };
    set_handlers(h);
    RawWsPeer peer;  // answers nothing, the close included
    start_loop(server(peer.url()));
    ASSERT_TRUE(peer.wait_until([&] { return peer.connections() == 1 && !peer.texts(0).empty(); }));
    ASSERT_TRUE(eventually([&] { return statuses().size() >= 2; }));
    peer.send_text(0, R"({"type":"command","id":"before","payload":{"app":"shell","command":"x"}})");
    ASSERT_TRUE(eventually([&] { return commands == 1; }));

    EXPECT_TRUE(on_runtime(link::disconnect_server(env_, "srv-1")).ok());
    // The call returned once the close frame was out; waiting for the answer is the session's.
    EXPECT_FALSE(peer.ended(0));
    EXPECT_FALSE(logs_.contains("Close frame send timed out"));
    ASSERT_TRUE(peer.wait_until([&] { return peer.got_close(0); }));
    // The server keeps talking; nothing of it is dispatched any more.
    for (int i = 0; i < 5; ++i)
        peer.send_text(0, R"({"type":"command","id":"late","payload":{"app":"shell","command":"x"}})");
    ASSERT_TRUE(eventually([&] { return !connection(); }, 3s));
    EXPECT_TRUE(peer.wait_until([&] { return peer.ended(0); }));
    EXPECT_EQ(commands, 1);
    EXPECT_EQ(peer.connections(), 1u);
}

TEST_F(Loop, DisconnectDuringASendClosesRightAfterIt) {
    timings_.text_send_limit = 10s;
    timings_.close_frame_limit = 2s;
    core::set_timings(timings_);
    link::RequestHandlers h;
    h.command = [](core::AppHandlePtr, core::AppStatePtr, core::WsContext ctx, core::WsMessage m) -> core::Task<void> {
        co_await link::send_ws_message_ctx(ctx, core::WsMessage::command_result(m.id, true, std::string(16u << 20, 'x'), ""));
    };
    set_handlers(h);
    RawWsPeer peer({.read_after_handshake = false});
    start_loop(server(peer.url()));
    ASSERT_TRUE(peer.wait_connections(1));
    ASSERT_TRUE(eventually([&] { return statuses().size() >= 2; }));
    peer.send_text(0, R"({"type":"command","id":"big","payload":{"app":"shell","command":"x"}})");
    ASSERT_TRUE(eventually([&] { return !logs_.matching("[Lab] Sending WS message: type=command_result, id=big").empty(); }, 10s));
    EXPECT_TRUE(on_runtime(link::disconnect_server(env_, "srv-1")).ok());
    peer.resume_reading(0);
    ASSERT_TRUE(peer.wait_until([&] { return peer.got_close(0); }));
    auto frames = peer.frames(0);
    ASSERT_EQ(frames.size(), 3u);  // auth, the reply in progress, then the close
    EXPECT_EQ(json::parse(frames[1].data)["id"], "big");
    EXPECT_EQ(frames[2].kind, PeerFrame::Kind::close);
    EXPECT_FALSE(logs_.contains("Close frame send timed out"));
}

TEST_F(Loop, ACrashingSessionLeavesNothingBehind) {
    auto env = std::make_shared<link::LinkEnv>(*env_);
    env->before_text_frame = [](const std::string& t) {
        if (t.find("\"boom\"") != std::string::npos) throw std::runtime_error("session fell over");
    };
    env_ = env;
    WsPeer peer;
    start_loop(server(peer.url()));
    ASSERT_TRUE(peer.wait_texts(0, 1));
    ASSERT_TRUE(eventually([&] { return statuses().size() >= 2; }));
    peer.send_text(0, R"({"type":"boom","id":"b"})");
    ASSERT_TRUE(eventually([&] { return !connection(); }));
    EXPECT_TRUE(logs_.contains(spdlog::level::err,
                               "[Lab] ws_loop PANICKED — task dying, supervisor will respawn: session fell over"));
    EXPECT_EQ(statuses().back(), "disconnected");
    EXPECT_TRUE(peer.wait_until([&] { return peer.closed(0); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(peer.connections(), 1u);  // no loop left to reconnect until the supervisor comes
}

TEST_F(Loop, DisconnectDuringBackoffEndsTheLoopQuickly) {
    timings_.backoff_unit = 100ms;
    core::set_timings(timings_);
    unsigned short port;
    {
        WsPeer p;
        port = p.port();
    }
    start_loop(server("ws://127.0.0.1:" + std::to_string(port) + "/"));
    ASSERT_TRUE(eventually([&] { return activity("reconnecting").size() >= 2; }));  // inside a 2-unit wait
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(on_runtime(link::disconnect_server(env_, "srv-1")).ok());
    ASSERT_TRUE(eventually([&] { return !connection(); }));
    EXPECT_LE(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_TRUE(logs_.contains("[Lab] WS loop: cancel token cleared during backoff, stopping"));
}

}  // namespace
