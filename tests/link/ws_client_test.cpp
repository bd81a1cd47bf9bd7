#include "link_harness.hpp"

#include "core/masked_frame.hpp"
#include "link/ws_client.hpp"
#include "peers/loopback_listener.hpp"
#include "peers/raw_ws_peer.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

using namespace vorn;
using namespace vorn::test;

namespace {

class Client : public LinkHarness {
protected:
    // A TLS peer for "localhost" whose CA the client trusts.
    std::unique_ptr<WsPeer> tls_peer(WsPeer::Options o = {}) {
        const TestCa& ca = trusted_test_ca();
        o.tls = true;
        o.cert = ca.server_cert;
        o.key = ca.server_key;
        return std::make_unique<WsPeer>(o);
    }
    std::shared_ptr<link::WsClient> connect_url(const std::string& url) {
        return on_runtime([](std::string u) -> core::Task<std::shared_ptr<link::WsClient>> {
            auto c = co_await link::WsClient::connect(u);
            co_return c ? c.value() : nullptr;
        }(url));
    }

    // A bare client on the peer, once the peer has seen it; nothing when it could not connect.
    std::shared_ptr<link::WsClient> connect(RawWsPeer& peer) {
        auto client = on_runtime([](std::string url) -> core::Task<std::shared_ptr<link::WsClient>> {
            auto c = co_await link::WsClient::connect(url);
            co_return c ? c.value() : nullptr;
        }(peer.url()));
        if (client && !peer.wait_connections(1)) return nullptr;
        return client;
    }
};

TEST_F(Client, AFloodOfControlFramesQueuesOneSignOfLife) {
    RawWsPeer peer;
    auto client = connect(peer);
    ASSERT_TRUE(client);
    // Nobody takes frames while the flood comes in, as while the session is busy with a request.
    peer.send_pongs(0, 50000);
    peer.send_text(0, "after");
    auto counts = on_runtime([](std::shared_ptr<link::WsClient> c) -> core::Task<std::pair<int, int>> {
        co_await core::sleep_for(std::chrono::milliseconds(500));
        int control = 0, other = 0;
        for (;;) {
            co_await c->wait_frame();
            auto f = c->try_frame();
            if (!f) continue;
            if (f->kind == link::Frame::Kind::pong || f->kind == link::Frame::Kind::ping) {
                ++control;
                continue;
            }
            ++other;
            if (f->kind == link::Frame::Kind::text && f->data == "after") break;
        }
        co_return std::pair{control, other};
    }(client));
    EXPECT_LE(counts.first, 2);
    EXPECT_EQ(counts.second, 1);
    client->shutdown();
}

// A server that sends a burst of messages gets their answers in a few writes, not a segment
// each, and in the order of the messages.
TEST_F(Client, ABurstOfMessagesIsAnsweredInAFewWritesInOrder) {
    RawWsPeer peer;
    auto client = connect(peer);
    ASSERT_TRUE(client);
    constexpr int kBurst = 300;
    std::string burst;
    for (int i = 0; i < kBurst; ++i) burst += server_frame(0x1, "m" + std::to_string(i));
    const std::uint32_t before = peer.data_segments_in(0);
    peer.send_raw(0, burst);
    auto answered = on_runtime([](std::shared_ptr<link::WsClient> c, int n) -> core::Task<int> {
        int done = 0;
        while (done < n) {
            co_await c->wait_frame();
            auto f = c->try_frame();
            if (!f) continue;
            if (f->kind != link::Frame::Kind::text) break;
            if (!co_await c->write_text("re " + f->data, {})) break;
            ++done;
        }
        co_return done;
    }(client, kBurst));
    ASSERT_EQ(answered, kBurst);
    ASSERT_TRUE(peer.wait_until([&] { return peer.texts(0).size() >= kBurst; }));
    const auto texts = peer.texts(0);
    for (int i = 0; i < kBurst; ++i) EXPECT_EQ(texts[i], "re m" + std::to_string(i));
    EXPECT_LE(peer.data_segments_in(0) - before, 10u);
    client->shutdown();
}

// An answer held back for the messages read with it still leaves when nobody takes those: the
// session may be busy with something else for long.
TEST_F(Client, AnAnswerHeldForMessagesReadWithItLeavesWhenNobodyTakesThem) {
    RawWsPeer peer;
    auto client = connect(peer);
    ASSERT_TRUE(client);
    // More than the reader's queue holds, in one write: the reader stops with the rest unread in
    // Beast's buffer and never goes back to the socket.
    std::string burst;
    for (int i = 0; i < 100; ++i) burst += server_frame(0x1, "m" + std::to_string(i));
    peer.send_raw(0, burst);
    auto st = on_runtime([](std::shared_ptr<link::WsClient> c) -> core::Task<std::string> {
        for (;;) {
            co_await c->wait_frame();
            auto f = c->try_frame();
            if (!f) continue;
            if (f->kind != link::Frame::Kind::text) co_return "no text";
            auto w = co_await c->write_text("re " + f->data, {});
            co_return w ? "" : w.error();
        }
    }(client));
    ASSERT_EQ(st, "");
    EXPECT_TRUE(peer.wait_until([&] { return !peer.texts(0).empty(); }));
    EXPECT_EQ(peer.texts(0), std::vector<std::string>{"re m0"});
    client->shutdown();
}

// Sizes about the reader's first room per message and Beast's frame-sized reads, messages in
// fragments, and messages far larger than one read (taken in a step at a time): every byte must land
// where it belongs, in text and binary frames alike.
TEST_F(Client, MessagesOfEverySizeArriveWhole) {
    RawWsPeer peer;
    auto client = connect(peer);
    ASSERT_TRUE(client);
    auto pattern = [](std::size_t size, unsigned seed) {
        std::string s(size, '\0');
        for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4093 + seed) % 26);
        return s;
    };
    using Kind = link::Frame::Kind;
    struct Sent {
        Kind kind;
        std::string data;
        std::size_t first_fragment = 0;  // a text sent in two fragments, the first of this size
    };
    const std::vector<Sent> sent = {
        {Kind::text, ""},
        {Kind::text, pattern(255, 4)},
        {Kind::text, pattern(256, 5)},
        {Kind::binary, pattern(257, 6)},
        {Kind::text, pattern(1536, 7)},
        {Kind::text, pattern(1537, 8)},
        {Kind::text, pattern(300, 9), 100},
        {Kind::text, pattern(2001, 10), 1},
        {Kind::text, pattern((3u << 20) + 12345, 1)},
        {Kind::binary, pattern((2u << 20) + 1, 2)},
        {Kind::text, pattern(1u << 20, 3)},
        {Kind::text, "after"},
    };
    for (const auto& m : sent) {
        if (m.first_fragment > 0) {
            peer.send_text_in_two(0, m.data, m.first_fragment);
        } else if (m.kind == Kind::text) {
            peer.send_text(0, m.data);
        } else {
            peer.send_binary(0, m.data);
        }
    }
    auto got = on_runtime([](std::shared_ptr<link::WsClient> c, std::size_t n) -> core::Task<std::vector<link::Frame>> {
        std::vector<link::Frame> out;
        while (out.size() < n) {
            co_await c->wait_frame();
            auto f = c->try_frame();
            if (!f) continue;
            if (f->kind == link::Frame::Kind::ended || f->kind == link::Frame::Kind::error) break;
            if (f->kind == link::Frame::Kind::text || f->kind == link::Frame::Kind::binary) out.push_back(std::move(*f));
        }
        co_return out;
    }(client, sent.size()));
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(got[i].kind, sent[i].kind) << i;
        EXPECT_EQ(got[i].data.size(), sent[i].data.size()) << i;
        EXPECT_TRUE(got[i].data == sent[i].data) << i;
    }
    client->shutdown();
}

// A link that does not take frames masked ahead (plain ws) still sends one: its payload arrives as
// it was put in, beside frames sent the plain way.
TEST_F(Client, AFrameMaskedAheadArrivesWholeOverAPlainLink) {
    WsPeer peer;
    auto client = connect_url(peer.url());
    ASSERT_TRUE(client);
    ASSERT_TRUE(peer.wait_connections(1));
    EXPECT_FALSE(client->takes_masked_binary());
    core::Bytes payload((1u << 20) + 12);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 13 + i / 511);
    auto st = on_runtime([](std::shared_ptr<link::WsClient> c, const core::Bytes& p) -> core::Task<std::string> {
        core::Bytes buffer(core::kMaskedFrameRoom + p.size());
        std::copy(p.begin(), p.end(), buffer.begin() + core::kMaskedFrameRoom);
        const std::size_t start = core::mask_binary_frame(buffer).value();
        auto masked = co_await c->write_masked_binary(core::ByteView(buffer).subspan(start));
        if (!masked) co_return masked.error();
        auto plain = co_await c->write_binary(p);
        co_return plain ? "" : plain.error();
    }(client, payload));
    EXPECT_EQ(st, "");
    auto binaries = [&] {
        std::vector<PeerFrame> out;
        for (auto& f : peer.frames(0))
            if (f.kind == PeerFrame::Kind::binary) out.push_back(f);
        return out;
    };
    ASSERT_TRUE(peer.wait_until([&] { return binaries().size() >= 2; }, 30s));
    for (const auto& f : binaries()) {
        ASSERT_EQ(f.data.size(), payload.size());
        EXPECT_TRUE(std::equal(f.data.begin(), f.data.end(), payload.begin(),
                               [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));
    }
    client->shutdown();
}

// The client offers AES-128-GCM first, the cheapest suite to seal, and keeps the others offered:
// a server that takes only one of those still gets a link that carries frames both ways.
TEST_F(Client, TlsOffersAes128FirstAndStillMeetsServersOfOtherSuites) {
    struct Case {
        std::string server_takes, agreed;
    };
    for (const Case& c : {Case{"", "TLS_AES_128_GCM_SHA256"}, Case{"TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384"},
                          Case{"TLS_CHACHA20_POLY1305_SHA256", "TLS_CHACHA20_POLY1305_SHA256"}}) {
        SCOPED_TRACE(c.server_takes);
        WsPeer::Options o;
        o.tls13_suites = c.server_takes;
        auto peer = tls_peer(o);
        peer->on_text([](WsPeer& p, std::size_t conn, const std::string& text) { p.send_text(conn, "echo " + text); });
        auto client = connect_url(peer->url("localhost"));
        ASSERT_TRUE(client);
        ASSERT_TRUE(peer->wait_connections(1));
        auto hellos = peer->offered_tls13_suites();
        ASSERT_EQ(hellos.size(), 1u);
        EXPECT_EQ(hellos[0], (std::vector<std::string>{"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
                                                       "TLS_CHACHA20_POLY1305_SHA256"}));
        EXPECT_EQ(peer->tls_suite(0), c.agreed);
        auto echoed = on_runtime([](std::shared_ptr<link::WsClient> cl) -> core::Task<std::string> {
            if (!co_await cl->write_text("hello", {})) co_return "write failed";
            for (;;) {
                co_await cl->wait_frame();
                auto f = cl->try_frame();
                if (!f) continue;
                if (f->kind == link::Frame::Kind::text) co_return f->data;
                if (f->kind == link::Frame::Kind::ended || f->kind == link::Frame::Kind::error) co_return "ended";
            }
        }(client));
        EXPECT_EQ(echoed, "echo hello");
        client->shutdown();
    }
}

// Over TLS a large frame's records are gathered and written together, sealed by the client itself,
// and a frame masked ahead is sealed as it is, outside Beast's write. Frames of every size about
// that (below, at and far above the gathering sizes), of both kinds, must arrive whole and in order,
// and the server's pings, which the client answers while it is writing, must be answered without a
// record landing inside another write. Some pings come with a TLS 1.3 KeyUpdate that asks for the
// client's too: its KeyUpdate must go out in its place among the records it seals, before those
// sealed with its new keys.
TEST_F(Client, LargeFramesOverTlsArriveWholeBesideAnsweredPingsAndKeyUpdates) {
    auto peer = tls_peer();
    auto client = connect_url(peer->url("localhost"));
    ASSERT_TRUE(client);
    ASSERT_TRUE(peer->wait_connections(1));
    EXPECT_TRUE(client->takes_masked_binary());
    auto pattern = [](std::size_t size, unsigned seed) {
        core::Bytes b(size);
        for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>((i * 2654435761u + seed) >> 11);
        return b;
    };
    struct Sent {
        bool binary;
        core::Bytes data;
        bool masked = false;  // written masked ahead
    };
    std::vector<Sent> sent;
    for (unsigned round = 0; round < 4; ++round) {
        for (std::size_t size : {std::size_t{(1u << 20) + 12}, std::size_t{64u << 10}, std::size_t{(64u << 10) - 1},
                                 std::size_t{(5u << 20) + 3}, std::size_t{100}}) {
            sent.push_back({true, pattern(size, round * 16 + static_cast<unsigned>(size % 13))});
            sent.push_back({true, pattern(size, round * 16 + 7 + static_cast<unsigned>(size % 13)), true});
        }
        core::Bytes text(20, static_cast<std::uint8_t>('a' + round));
        sent.push_back({false, text});
    }
    // Reads the client's frames so its own pongs get written.
    std::atomic<bool> done{false};
    std::atomic<int> pings{0};
    std::thread pinger([&] {
        while (!done.load()) {
            if (pings % 8 == 7)
                peer->request_key_update(0);
            else
                peer->send_ping(0, "p");
            ++pings;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    auto reader = start([](std::shared_ptr<link::WsClient> c) -> core::Task<void> {
        for (;;) {
            co_await c->wait_frame();
            auto f = c->try_frame();
            if (f && (f->kind == link::Frame::Kind::ended || f->kind == link::Frame::Kind::error)) co_return;
        }
    }(client));
    auto failures = on_runtime([](std::shared_ptr<link::WsClient> c, const std::vector<Sent>& all) -> core::Task<std::string> {
        std::string out;
        for (const auto& m : all) {
            // Not one conditional of two co_awaits: g++ 12 destroys a failed result twice.
            core::Status st;
            if (m.masked) {
                core::Bytes buffer(core::kMaskedFrameRoom + m.data.size());
                std::copy(m.data.begin(), m.data.end(), buffer.begin() + core::kMaskedFrameRoom);
                const std::size_t start = core::mask_binary_frame(buffer).value();
                st = co_await c->write_masked_binary(core::ByteView(buffer).subspan(start));
            } else if (m.binary)
                st = co_await c->write_binary(m.data);
            else
                st = co_await c->write_text(std::string(m.data.begin(), m.data.end()), {});
            if (!st) out += st.error() + "; ";
        }
        co_return out;
    }(client, sent));
    done = true;
    pinger.join();
    EXPECT_EQ(failures, "");
    auto data_frames = [&] {
        std::vector<PeerFrame> out;
        for (auto& f : peer->frames(0))
            if (f.kind == PeerFrame::Kind::text || f.kind == PeerFrame::Kind::binary) out.push_back(f);
        return out;
    };
    auto pongs = [&] {
        std::size_t n = 0;
        for (auto& f : peer->frames(0)) n += f.kind == PeerFrame::Kind::pong;
        return n;
    };
    ASSERT_TRUE(peer->wait_until([&] { return data_frames().size() >= sent.size() && pongs() >= static_cast<std::size_t>(pings.load()); }, 30s))
        << data_frames().size() << " frames, " << pongs() << " pongs of " << pings.load();
    auto got = data_frames();
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(got[i].kind, sent[i].binary ? PeerFrame::Kind::binary : PeerFrame::Kind::text) << i;
        ASSERT_EQ(got[i].data.size(), sent[i].data.size()) << i;
        EXPECT_TRUE(std::equal(got[i].data.begin(), got[i].data.end(), sent[i].data.begin(),
                               [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }))
            << i;
    }
    EXPECT_FALSE(peer->closed(0));
    EXPECT_GT(peer->client_key_updates(), 0u);
    client->shutdown();
    reader.wait();
}

// A TCP relay on 127.0.0.1 in front of a peer, which passes bytes both ways as they come. After
// `drop()` it takes what the client sends as fast as it comes and drops it, faster than any peer
// reads; after `stop_reading()` it takes nothing more from the client, whose writes back up.
class StallingRelay {
public:
    explicit StallingRelay(unsigned short upstream) : upstream_(upstream) {
        listener_.listen();
        boost::asio::co_spawn(listener_.io, accept(), boost::asio::detached);
        listener_.run();
    }
    ~StallingRelay() { listener_.stop(); }
    unsigned short port() const { return listener_.port(); }
    void drop() { dropping_.store(true); }
    void stop_reading() { stalled_.store(true); }
    std::uint64_t passed() const { return passed_.load(); }

private:
    using tcp = boost::asio::ip::tcp;
    boost::asio::awaitable<void> accept() {
        auto client = std::make_shared<tcp::socket>(co_await listener_.acceptor.async_accept(boost::asio::use_awaitable));
        auto server = std::make_shared<tcp::socket>(listener_.io);
        co_await server->async_connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), upstream_),
                                       boost::asio::use_awaitable);
        boost::asio::co_spawn(listener_.io, pump(client, server, true), boost::asio::detached);
        boost::asio::co_spawn(listener_.io, pump(server, client, false), boost::asio::detached);
    }
    boost::asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to, bool upward) {
        std::vector<char> buf(256u << 10);
        for (;;) {
            if (upward && stalled_.load()) co_return;  // the client's bytes stay in its socket
            auto [ec, n] = co_await from->async_read_some(boost::asio::buffer(buf), boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec) co_return;
            if (upward) passed_ += n;
            if (upward && dropping_.load()) continue;
            auto [wec, w] = co_await boost::asio::async_write(*to, boost::asio::buffer(buf.data(), n),
                                                             boost::asio::as_tuple(boost::asio::use_awaitable));
            if (wec) co_return;
        }
    }
    LoopbackListener listener_;
    unsigned short upstream_;
    std::atomic<bool> dropping_{false}, stalled_{false};
    std::atomic<std::uint64_t> passed_{0};
};

// A server that stops reading: a large write over TLS backs up in the socket and is held by the
// gathering layer. The bound on the write must still end it, and the link must then refuse writes
// at once rather than hang. Each write is raced against its own bound; one that ends well in spite
// of it (a slow machine, a socket that still had room) is sent, and the link goes on.
TEST_F(Client, LargeTlsWriteToAPeerThatStopsReadingEndsAtItsLimit) {
    WsPeer::Options o;
    o.read = false;
    auto peer = tls_peer(o);
    auto client = connect_url(peer->url("localhost"));
    ASSERT_TRUE(client);
    auto outcome = spawn_future(io_, [](std::shared_ptr<link::WsClient> c) -> core::Task<std::string> {
        namespace asio = boost::asio;
        auto ex = co_await asio::this_coro::executor;
        core::Bytes frame((1u << 20) + 12, 7);
        for (int i = 0; i < 256; ++i) {  // far more than the socket buffers hold
            struct Bound {
                asio::cancellation_signal stop;
                bool reached = false;
            };
            auto b = std::make_shared<Bound>();
            asio::steady_timer bound(ex, std::chrono::milliseconds(300));
            bound.async_wait([b](boost::system::error_code ec) {
                if (ec) return;
                b->reached = true;
                b->stop.emit(asio::cancellation_type::terminal);
            });
            auto r = co_await asio::co_spawn(ex, c->write_binary(frame), asio::bind_cancellation_slot(b->stop.slot(), asio::use_awaitable));
            bound.cancel();
            if (r) continue;
            if (!b->reached) co_return "failed: " + r.error();
            auto after = co_await core::with_timeout(std::chrono::seconds(5), c->write_binary(frame));
            if (!after) co_return "the next write hung";
            co_return after->ok() ? "the next write went through" : "refused";
        }
        co_return "never backed up";
    }(client));
    ASSERT_EQ(outcome.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(outcome.get(), "refused");
    client->shutdown();
}

// The bound of a large write is reached while the frame is still on its way, as fast as the agent
// can send it; only then does the server stop reading. The write must end at its bound all the same,
// not wait for room that never comes. Over TLS the frame is being sealed at that moment, over plain
// WebSocket masked; either way between two of the write's steps.
TEST_F(Client, ABoundReachedWhileALargeFrameIsOnItsWayStillEndsTheWrite) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        WsPeer::Options o;
        o.keep_binary = false;
        auto peer = tls ? tls_peer(o) : std::make_unique<WsPeer>(o);
        StallingRelay relay(peer->port());
        auto client = connect_url((tls ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(relay.port()) + "/ws");
        ASSERT_TRUE(client);
        relay.drop();  // the agent, not the peer, sets the pace
        auto outcome = spawn_future(io_, [](std::shared_ptr<link::WsClient> c, StallingRelay& relay) -> core::Task<std::string> {
            namespace asio = boost::asio;
            auto ex = co_await asio::this_coro::executor;
            // Far more than leaves before the bound (a vector that fills itself at once: a test
            // tree's unoptimised build takes seconds to fill the agent's byte by byte).
            std::vector<std::uint8_t> frame(std::size_t{512} << 20, 7);
            struct Bound {
                asio::cancellation_signal stop;
                bool reached = false;
            };
            auto b = std::make_shared<Bound>();
            asio::steady_timer bound(ex, std::chrono::milliseconds(100));
            bound.async_wait([b, &relay](boost::system::error_code ec) {
                if (ec) return;
                b->reached = true;
                b->stop.emit(asio::cancellation_type::terminal);
                relay.stop_reading();
            });
            auto r = co_await asio::co_spawn(ex, c->write_binary(frame), asio::bind_cancellation_slot(b->stop.slot(), asio::use_awaitable));
            bound.cancel();
            if (r) co_return "the whole frame went out";
            co_return b->reached ? "ended at its bound" : "failed: " + r.error();
        }(client, relay));
        ASSERT_EQ(outcome.wait_for(30s), std::future_status::ready)
            << "the write went on past its bound (" << relay.passed() << " bytes passed)";
        EXPECT_EQ(outcome.get(), "ended at its bound");
        client->shutdown();
    }
}

}  // namespace
