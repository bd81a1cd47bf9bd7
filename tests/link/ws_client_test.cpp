#include "link_harness.hpp"

#include "link/ws_client.hpp"
#include "peers/raw_ws_peer.hpp"

using namespace vorn;
using namespace vorn::test;

namespace {

class Client : public LinkHarness {};

TEST_F(Client, AFloodOfControlFramesQueuesOneSignOfLife) {
    RawWsPeer peer;
    auto client = on_runtime([](std::string url) -> core::Task<std::shared_ptr<link::WsClient>> {
        auto c = co_await link::WsClient::connect(url);
        co_return c ? c.value() : nullptr;
    }(peer.url()));
    ASSERT_TRUE(client);
    ASSERT_TRUE(peer.wait_connections(1));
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

}  // namespace
