// A "kicad" command from a real WebSocket server, through the link, the dispatcher and the
// program's bridge services, to the stand-in bridge the agent starts for it, and back.
#include "bridge_fixture.hpp"
#include "commands/commands.hpp"
#include "link/dispatch.hpp"
#include "link/loop.hpp"
#include "peers/ws_peer.hpp"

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

}  // namespace
