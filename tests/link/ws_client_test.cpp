#include "link_harness.hpp"

#include "link/ws_client.hpp"
#include "peers/raw_ws_peer.hpp"

using namespace vorn;
using namespace vorn::test;

namespace {

class Client : public LinkHarness {
protected:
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

}  // namespace
