// A "kicad" command from a real WebSocket server, through the link, the dispatcher and the
// program's bridge services, to the stand-in bridge the agent starts for it, and back.
#include "bridge_fixture.hpp"
#include "bridges/forwarding.hpp"
#include "commands/commands.hpp"
#include "desktop/services.hpp"
#include "link/dispatch.hpp"
#include "link/loop.hpp"
#include "peers/http_peer.hpp"
#include "peers/ws_peer.hpp"
#include "support/peak_memory.hpp"

using namespace vorn;
using namespace vorn::test;
using nlohmann::json;

namespace {

class BridgeEndToEnd : public BridgeFixture {
protected:
    void SetUp() override {
        BridgeFixture::SetUp();
        commands::Services services;
        bridges::add_services(services, state_);
        desktop::add_services(services);
        dispatcher_ = std::make_shared<commands::Dispatcher>(state_, services);
        link::RequestHandlers handlers;
        handlers.command = [d = dispatcher_](core::AppHandlePtr app, core::AppStatePtr, core::WsContext ctx,
                                             core::WsMessage msg) { return d->handle_command(app, ctx, msg); };
        env_ = std::make_shared<link::LinkEnv>(link::LinkEnv{app_, state_, handlers});
        peer_.answer_json_pings();
    }

    std::vector<std::string> frames_for(const std::string& id) {
        std::vector<std::string> out;
        for (auto& t : peer_.texts(0))
            if (t.find("\"id\":\"" + id + "\"") != std::string::npos) out.push_back(t);
        return out;
    }

    WsPeer peer_;
    std::shared_ptr<commands::Dispatcher> dispatcher_;
    link::LinkEnvPtr env_;
};

TEST_F(BridgeEndToEnd, KicadCommandIsAnsweredThroughTheBridgeTheAgentStarts) {
    install_kicad_in_home({{"command_body", {{"success", true}, {"output", "3 footprints"},
                                             {"data", {{"board", "C:\\work\\demo.kicad_pcb"}}}}}});
    link::spawn_ws_loop(io_.get_executor(), env_, core::ServerEntry{"srv-1", "Lab", peer_.url(), "tok", true, true});
    ASSERT_TRUE(peer_.wait_connections(1));
    ASSERT_TRUE(peer_.wait_texts(0, 1));

    peer_.send_text(0, R"({"type":"command","id":"k-1","payload":{"app":"kicad","command":"kicad_list_footprints","args":{"side":"top"}}})");
    ASSERT_TRUE(peer_.wait_until([&] { return frames_for("k-1").size() == 2; }));
    auto frames = frames_for("k-1");
    EXPECT_EQ(json::parse(frames[0])["type"], "command_pending");
    EXPECT_EQ(frames[1], R"({"type":"command_result","id":"k-1","payload":{"error":"",)"
                         R"("output":"{\"data\":{\"board\":\"C:/work/demo.kicad_pcb\"},\"message\":\"3 footprints\"}","success":true}})");

    // The bridge now runs: the next command goes straight through.
    peer_.send_text(0, R"({"type":"command","id":"k-2","payload":{"app":"kicad","command":"kicad_list_footprints"}})");
    ASSERT_TRUE(peer_.wait_until([&] { return frames_for("k-2").size() == 1; }));
    EXPECT_EQ(json::parse(frames_for("k-2")[0])["type"], "command_result");
}

// Bridge commands wait on the runtime, not on pool threads: with many of them held by the bridge,
// an unrelated request that needs the pool is answered while every one of them still waits.
TEST_F(BridgeEndToEnd, AnUnrelatedRequestIsAnsweredWhileBridgeCommandsHang) {
    HttpPeer::Reply hold{200, R"({"status":"ok"})"};
    hold.hold_posts = true;
    HttpPeer bridge(hold, core::timings().kicad_bridge_port);
    fs::create_directories(home_ / "drop");
    std::ofstream(home_ / "drop" / "a.txt") << "abc";

    link::spawn_ws_loop(io_.get_executor(), env_, core::ServerEntry{"srv-1", "Lab", peer_.url(), "tok", true, true});
    ASSERT_TRUE(peer_.wait_connections(1));
    ASSERT_TRUE(peer_.wait_texts(0, 1));
    constexpr int kSlow = 32;
    for (int i = 0; i < kSlow; ++i)
        peer_.send_text(0, R"({"type":"command","id":"slow-)" + std::to_string(i) +
                               R"(","payload":{"app":"kicad","command":"kicad_list_footprints"}})");
    ASSERT_TRUE(eventually([&] { return bridge.held() == kSlow; }, 30s))
        << "every command reached the bridge at once; held " << bridge.held();

    peer_.send_text(0, R"({"type":"command","id":"ls","payload":{"app":"desktop","command":"list_files","args":{"path":"~/drop"}}})");
    ASSERT_TRUE(peer_.wait_until([&] { return !frames_for("ls").empty(); }));
    auto reply = json::parse(frames_for("ls").back());
    EXPECT_EQ(reply["type"], "command_result");
    EXPECT_EQ(reply["payload"]["success"], true);
    for (int i = 0; i < kSlow; ++i)
        for (auto& f : frames_for("slow-" + std::to_string(i)))
            EXPECT_NE(json::parse(f)["type"], "command_result") << "slow-" << i << " ended first";
}

// A bridge answer past the bridge answer limit ends with the failure reply, and no more than the
// limit is taken in.
TEST_F(BridgeEndToEnd, ABridgeAnswerOverTheLimitGetsTheFailureReply) {
    retime([](core::Timings& t) { t.bridge_answer_max_bytes = 1u << 20; });
    HttpPeer::Reply big;
    big.stream_bytes = 256u << 20;
    HttpPeer bridge(big, core::timings().kicad_bridge_port);
    auto before = peak_rss_kib(true);
    auto r = on_runtime(bridges::kicad_bridge_request("kicad_list_footprints", json::object()));
    auto grown = peak_rss_kib() - before;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "KiCad bridge request failed: answer larger than 1048576 bytes");
    EXPECT_LT(grown, 32 * 1024) << "peak grew by " << grown << " KiB";
}

}  // namespace
