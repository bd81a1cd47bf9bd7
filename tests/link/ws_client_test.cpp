#include "link_harness.hpp"

#include "link/ws_client.hpp"
#include "peers/raw_ws_peer.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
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

// Over TLS a large frame's records are gathered and written together, sealed by the client itself.
// Frames of every size about that (below, at and far above the gathering sizes) must arrive whole
// and in order, and the server's pings, which the client answers while it is writing, must be
// answered without a record landing inside another write. Some pings come with a TLS 1.3 KeyUpdate
// that asks for the client's too: its KeyUpdate must go out in its place among the records it
// seals, before those sealed with its new keys.
TEST_F(Client, LargeFramesOverTlsArriveWholeBesideAnsweredPingsAndKeyUpdates) {
    auto peer = tls_peer();
    auto client = connect_url(peer->url("localhost"));
    ASSERT_TRUE(client);
    ASSERT_TRUE(peer->wait_connections(1));
    auto pattern = [](std::size_t size, unsigned seed) {
        core::Bytes b(size);
        for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>((i * 2654435761u + seed) >> 11);
        return b;
    };
    struct Sent {
        bool binary;
        core::Bytes data;
    };
    std::vector<Sent> sent;
    for (unsigned round = 0; round < 4; ++round) {
        for (std::size_t size : {std::size_t{(1u << 20) + 12}, std::size_t{64u << 10}, std::size_t{(64u << 10) - 1},
                                 std::size_t{(5u << 20) + 3}, std::size_t{100}})
            sent.push_back({true, pattern(size, round * 16 + static_cast<unsigned>(size % 13))});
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
            if (m.binary)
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

}  // namespace
