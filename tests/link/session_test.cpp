#include "link_harness.hpp"

#include "core/ws_message.hpp"
#include "link/disconnect.hpp"
#include "link/reply.hpp"
#include "peers/http_peer.hpp"
#include "peers/raw_ws_peer.hpp"

#include <nlohmann/json.hpp>

using namespace vorn;
using namespace vorn::test;
using nlohmann::json;

namespace {

class Session : public LinkHarness {};

TEST_F(Session, AuthFirstThenConnectedEventsInOrder) {
    WsPeer peer;
    start_loop(server(peer.url()));
    ASSERT_TRUE(peer.wait_texts(0, 1));
    auto auth = json::parse(peer.texts(0)[0]);
    EXPECT_EQ(auth["type"], "auth");
    EXPECT_EQ(auth["payload"]["token"], "tok-123");
    // The envelope is written type, id, payload; the payload keys sorted.
    auto text = peer.texts(0)[0];
    EXPECT_EQ(text.rfind("{\"type\":\"auth\",\"id\":\"", 0), 0u) << text;
    EXPECT_NE(text.find("\"payload\":{\"appName\":\"Vorn Desktop\",\"capabilities\":[\"notify\",\"files\",\"kicad\","
                        "\"fusion360\",\"shell\",\"usb\",\"screenshot\",\"browser\",\"caption\",\"record\"],"
                        "\"hostname\":"),
              std::string::npos)
        << text;
    // The handshake carries no header of the agent's own.
    for (auto& h : peer.handshake_headers(0)) EXPECT_EQ(h.find("Authorization"), std::string::npos) << h;

    ASSERT_TRUE(eventually([&] { return statuses().size() >= 2; }));
    EXPECT_EQ(statuses(), (std::vector<std::string>{"reconnecting", "connected"}));
    // The "connected" entry follows the status event.
    ASSERT_TRUE(eventually([&] { return app_->events_named("activity-log").size() >= 2; }));
    auto acts = app_->events_named("activity-log");
    EXPECT_EQ(acts[0].payload["event"], "connecting");
    EXPECT_EQ(acts[0].payload["detail"], "[Lab] Connecting to " + peer.url() + "...");
    EXPECT_EQ(acts[0].payload["server"], "Lab");
    EXPECT_EQ(acts[1].payload["event"], "connected");
    EXPECT_EQ(acts[1].payload["detail"], "[Lab] Connected, authenticating...");
    EXPECT_TRUE(logs_.contains("[Lab] WebSocket connected"));
    auto conn = connection();
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->status_rx.borrow(), core::ConnectionStatus::connected);
    EXPECT_TRUE(conn->stats->read_blocking()->connected_since.has_value());
}

TEST_F(Session, KeepalivePingThenSilentPeerEndsTheLink) {
    WsPeer peer;  // never answers anything
    start_loop(server(peer.url()));
    ASSERT_TRUE(peer.wait_texts(0, 2, 3s));
    auto ping = json::parse(peer.texts(0)[1]);
    EXPECT_EQ(ping["type"], "ping");
    EXPECT_TRUE(ping["payload"]["timestamp"].is_number_integer());
    EXPECT_EQ(peer.texts(0).size(), 2u);  // exactly one ping per silence
    ASSERT_TRUE(eventually([&] { return logs_.contains("[Lab] No pong received after 0s, connection dead"); }));
    EXPECT_EQ(activity("ping").front(), "[Lab] Sent keepalive ping");
    ASSERT_TRUE(eventually([&] {
        auto e = activity("error");
        return !e.empty() && e.front() == "[Lab] Connection error: Keepalive timeout — no pong received";
    }));
    // ... and the loop comes back with a new link.
    EXPECT_TRUE(peer.wait_connections(2, 3s));
}

TEST_F(Session, AnyFrameAnswersTheKeepalive) {
    WsPeer peer;
    peer.on_text([](WsPeer& p, std::size_t c, const std::string& t) {
        if (json::parse(t)["type"] == "ping") p.send_binary(c, "x");  // a binary frame is a sign of life
    });
    start_loop(server(peer.url()));
    ASSERT_TRUE(peer.wait_texts(0, 3, 3s));  // auth, ping, ping again: the link stayed up
    EXPECT_EQ(peer.connections(), 1u);
    EXPECT_FALSE(logs_.contains("[Lab] No pong received after 0s, connection dead"));
    auto conn = connection();
    EXPECT_EQ(conn->stats->read_blocking()->messages_received, 0u);
}

TEST_F(Session, StaleLinkIsEndedEvenWhileBusy) {
    // A status query whose bridge probe hangs keeps the reader busy past the stale limit.
    HttpPeer silent({200, "", "application/json", true});
    timings_.stale_limit = 400ms;
    timings_.idle_wait = 10s;
    timings_.status_probe_limit = 700ms;
    timings_.kicad_bridge_port = silent.port();
    core::set_timings(timings_);
    WsPeer peer;
    start_loop(server(peer.url()));
    ASSERT_TRUE(peer.wait_texts(0, 1));
    peer.send_text(0, R"({"type":"status","id":"s1"})");
    ASSERT_TRUE(eventually([&] { return !logs_.matching("Connection stale — no data received in").empty(); }));
    EXPECT_TRUE(eventually([&] {
        auto e = activity("error");
        return !e.empty() && e.front() == "[Lab] Connection error: Connection stale — no data received, forcing reconnect";
    }));
}

TEST_F(Session, ServerCloseReconnectsAtOnce) {
    // A link that lived past the quick-close window (here: any link) reconnects at once.
    timings_.unclosed_end_window = 0ms;
    core::set_timings(timings_);
    WsPeer peer;
    peer.answer_json_pings();
    start_loop(server(peer.url()));
    ASSERT_TRUE(peer.wait_texts(0, 1));
    peer.send_close(0);
    ASSERT_TRUE(peer.wait_connections(2));
    EXPECT_TRUE(logs_.contains("[Lab] Server sent close frame"));
    EXPECT_TRUE(logs_.matching("Reconnecting in").empty());
    ASSERT_TRUE(eventually([&] { return statuses().size() >= 5; }));
    auto st = statuses();
    EXPECT_EQ(std::vector<std::string>(st.begin(), st.begin() + 5),
              (std::vector<std::string>{"reconnecting", "connected", "disconnected", "reconnecting", "connected"}));
    EXPECT_EQ(activity("disconnected").size(), 1u);
    EXPECT_EQ(activity("disconnected")[0].rfind("[Lab] Connection closed cleanly after ", 0), 0u);
}

TEST_F(Session, CountersSurviveReconnects) {
    WsPeer peer;
    start_loop(server(peer.url()));
    ASSERT_TRUE(peer.wait_texts(0, 1));
    peer.send_text(0, R"({"type":"ping","id":"p1"})");
    ASSERT_TRUE(peer.wait_texts(0, 2));
    peer.drop(0);
    ASSERT_TRUE(peer.wait_texts(1, 1));
    auto conn = connection();
    ASSERT_TRUE(eventually([&] { return conn->stats->read_blocking()->messages_sent == 3; }));  // auth, pong, auth
    EXPECT_EQ(conn->stats->read_blocking()->messages_received, 1u);
}

// A message that comes while someone reads the counters is counted once they are free, not lost.
TEST_F(Session, AMessageThatComesWhileTheCountersAreHeldIsCountedOnceTheyAreFree) {
    WsPeer peer;
    start_loop(server(peer.url()));
    ASSERT_TRUE(peer.wait_texts(0, 1));
    auto conn = connection();
    {
        auto held = conn->stats->read_blocking();
        peer.send_text(0, R"({"type":"ping","id":"p1"})");
        (void)peer.wait_texts(0, 2, 300ms);  // time for the ping to reach the link while they are held
        EXPECT_EQ(held->messages_received, 0u);
    }
    ASSERT_TRUE(peer.wait_texts(0, 2));
    EXPECT_EQ(conn->stats->read_blocking()->messages_received, 1u);
    EXPECT_TRUE(eventually([&] { return conn->stats->read_blocking()->messages_sent == 2; }));  // auth, pong
}

TEST_F(Session, WebSocketPingIsAnsweredAndNotCounted) {
    WsPeer peer;
    start_loop(server(peer.url()));
    ASSERT_TRUE(peer.wait_texts(0, 1));
    peer.send_ping(0, "hello");
    ASSERT_TRUE(peer.wait_until([&] {
        for (auto& f : peer.frames(0))
            if (f.kind == PeerFrame::Kind::pong && f.data == "hello") return true;
        return false;
    }));
    auto conn = connection();
    EXPECT_EQ(conn->stats->read_blocking()->messages_received, 0u);
    EXPECT_EQ(conn->stats->read_blocking()->messages_sent, 1u);  // the auth only
}

// A command whose reply is larger than the socket buffers hold while the peer does not read.
link::RequestHandlers big_reply_handlers(std::size_t bytes) {
    link::RequestHandlers h;
    h.command = [bytes](core::AppHandlePtr, core::AppStatePtr, core::WsContext ctx, core::WsMessage m) -> core::Task<void> {
        co_await link::send_ws_message_ctx(ctx, core::WsMessage::command_result(m.id, true, std::string(bytes, 'x'), ""));
    };
    return h;
}

TEST_F(Session, TimedOutSendEndsTheLinkAsAnError) {
    set_handlers(big_reply_handlers(16u << 20));
    RawWsPeer peer({.read_after_handshake = false});
    start_loop(server(peer.url()));
    ASSERT_TRUE(peer.wait_connections(1));
    ASSERT_TRUE(eventually([&] { return statuses().size() >= 2; }));
    peer.send_text(0, R"({"type":"command","id":"c1","payload":{"app":"shell","command":"x"}})");
    ASSERT_TRUE(eventually([&] { return !activity("error").empty(); }));
    EXPECT_EQ(activity("error")[0].rfind("[Lab] Connection error: [Lab] WebSocket read error: ", 0), 0u)
        << activity("error")[0];
    EXPECT_TRUE(logs_.contains(spdlog::level::err, "[Lab] WS send timed out after 10s — socket likely dead, "
                                                   "clearing sender (type=command_result, id=c1)"));
    EXPECT_TRUE(activity("disconnected").empty());
    ASSERT_TRUE(eventually([&] { return !activity("reconnecting").empty(); }));
    EXPECT_EQ(activity("reconnecting")[0], "[Lab] Reconnecting in 1s...");
    EXPECT_TRUE(peer.wait_connections(2));
}

TEST_F(Session, DisconnectWhileTheAuthGoesOutNeverReportsConnected) {
    timings_.text_send_limit = 10s;
    timings_.close_frame_limit = 2s;
    core::set_timings(timings_);
    RawWsPeer peer({.read_after_handshake = false});
    auto s = server(peer.url());
    s.auth_token = std::string(16u << 20, 't');  // the auth message stays in flight until the peer reads
    start_loop(s);
    ASSERT_TRUE(peer.wait_connections(1));
    ASSERT_TRUE(eventually([&] { return logs_.contains("[Lab] WebSocket connected"); }));
    EXPECT_TRUE(on_runtime(link::disconnect_server(env_, "srv-1")).ok());
    peer.resume_reading(0);
    ASSERT_TRUE(peer.wait_until([&] { return peer.got_close(0); }));
    ASSERT_TRUE(eventually([&] { return !connection(); }));
    for (auto& st : statuses()) EXPECT_NE(st, "connected");
    EXPECT_TRUE(activity("connected").empty());
    auto frames = peer.frames(0);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].kind, PeerFrame::Kind::text);  // the auth that was already on its way
    EXPECT_EQ(frames[1].kind, PeerFrame::Kind::close);
}

TEST_F(Session, CloseFrameDuringTheKeepaliveAnswerWaitIsAnOrderlyEnd) {
    timings_.unclosed_end_window = 0ms;  // past the quick-close window: an orderly end, no backoff
    core::set_timings(timings_);
    RawWsPeer peer;
    start_loop(server(peer.url()));
    ASSERT_TRUE(peer.wait_until([&] { return peer.connections() == 1 && peer.texts(0).size() >= 2; }, 3s));
    EXPECT_EQ(json::parse(peer.texts(0)[1])["type"], "ping");
    peer.send_close(0);
    ASSERT_TRUE(peer.wait_connections(2));
    EXPECT_TRUE(logs_.contains("[Lab] Server sent close frame"));
    EXPECT_FALSE(logs_.contains("[Lab] No pong received after 0s, connection dead"));
    EXPECT_EQ(activity("disconnected").size(), 1u);
    EXPECT_TRUE(activity("reconnecting").empty());
}

TEST_F(Session, ReadErrorDuringTheKeepaliveAnswerWaitIsAReadError) {
    RawWsPeer peer;
    start_loop(server(peer.url()));
    ASSERT_TRUE(peer.wait_until([&] { return peer.connections() == 1 && peer.texts(0).size() >= 2; }, 3s));
    peer.send_raw(0, std::string("\x83\x00", 2));  // a reserved opcode: the read fails
    ASSERT_TRUE(peer.wait_until([&] { return peer.got_close(0); }));
    peer.drop(0);
    ASSERT_TRUE(eventually([&] { return !activity("error").empty(); }));
    EXPECT_EQ(activity("error")[0].rfind("[Lab] Connection error: [Lab] WebSocket read error: ", 0), 0u)
        << activity("error")[0];
    EXPECT_FALSE(logs_.contains("[Lab] No pong received after 0s, connection dead"));
}

TEST_F(Session, AHangingNameLookupHoldsUpNoOtherServer) {
    timings_.idle_wait = 10s;
    core::set_timings(timings_);
    WsPeer peer;
    // Lookups under slow.test hang for 2.5 s (see slow_lookup.cpp); the connect limit is 1.5 s.
    link::spawn_ws_loop(io_.get_executor(), env_, core::ServerEntry{"srv-2", "Slow", "ws://a.slow.test:1/", "t", true, true});
    std::this_thread::sleep_for(50ms);
    start_loop(server(peer.url()));
    ASSERT_TRUE(peer.wait_texts(0, 1, 5s));
    // Its first attempt got through: it did not wait behind the hanging lookup.
    for (auto& e : activity("error")) EXPECT_NE(e.rfind("[Lab] ", 0), 0u) << e;
    ASSERT_TRUE(eventually([&] {
        for (auto& e : activity("error"))
            if (e.rfind("[Slow] ", 0) == 0) return true;
        return false;
    }));
    EXPECT_EQ(activity("error")[0],
              "[Slow] Connection error: [Slow] connect_async timed out after 15s — socket likely wedged after sleep/wake");
}

TEST_F(Session, ConnectTimesOutAgainstSilentPeer) {
    timings_.connect_limit = 200ms;
    core::set_timings(timings_);
    SilentTcpPeer silent;
    start_loop(server(silent.url()));
    ASSERT_TRUE(eventually([&] { return !activity("error").empty(); }));
    EXPECT_EQ(activity("error")[0],
              "[Lab] Connection error: [Lab] connect_async timed out after 15s — socket likely wedged after sleep/wake");
}

struct TlsCase {
    const char* name;
    bool trust_ca;
    const char* cert_name;
    bool ok;
};

class Tls : public LinkHarness, public ::testing::WithParamInterface<TlsCase> {};

TEST_P(Tls, VerifiesCertificateAndHostName) {
    auto c = GetParam();
    auto dir = std::filesystem::temp_directory_path() / ("vorn-tls-" + std::to_string(::getpid()));
    TestCa made(dir, c.cert_name);
    TestCa other(dir / "other", c.cert_name);
    // OpenSSL reads this once, when the client's context is first made: a server that must be
    // trusted has the program's one trusted CA.
    const TestCa& ca = c.ok ? trusted_test_ca() : made;
    ::setenv("SSL_CERT_FILE", (c.trust_ca ? ca.ca_cert : other.ca_cert).c_str(), 1);
    WsPeer::Options o;
    o.tls = true;
    o.cert = ca.server_cert;
    o.key = ca.server_key;
    WsPeer peer(o);
    start_loop(server(peer.url("localhost")));
    if (c.ok) {
        EXPECT_TRUE(peer.wait_texts(0, 1));
        EXPECT_EQ(json::parse(peer.texts(0)[0])["type"], "auth");
    } else {
        ASSERT_TRUE(eventually([&] { return !activity("error").empty(); }));
        EXPECT_NE(activity("error")[0].find("TLS error"), std::string::npos) << activity("error")[0];
        EXPECT_TRUE(peer.connections() == 0 || peer.texts(0).empty());
    }
    std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, Tls,
                         ::testing::Values(TlsCase{"trusted", true, "localhost", true},
                                           TlsCase{"unknown_ca", false, "localhost", false},
                                           TlsCase{"wrong_host", true, "elsewhere.example", false}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
