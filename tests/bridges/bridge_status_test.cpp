// The status poller's events, and the window's status query and restart control through the
// window commands the shell will serve.
#include "bridge_fixture.hpp"
#include "bridges/bridge_status.hpp"
#include "bridges/kicad_bridge.hpp"
#include "peers/http_peer.hpp"

using namespace vorn;
using namespace vorn::test;
using nlohmann::json;

namespace {

class BridgeStatus : public BridgeFixture {
protected:
    core::CommandAnswer call(const std::string& name, const json& args) {
        for (auto& c : bridges::window_commands(app_, state_)) {
            if (c.name != name) continue;
            auto* task = std::get_if<core::TaskCommand>(&c.body);
            EXPECT_NE(task, nullptr) << name;
            if (!task) break;
            return on_runtime((*task)(args));
        }
        ADD_FAILURE() << "no window command " << name;
        return core::err("missing");
    }
};

TEST_F(BridgeStatus, PollerReportsEachBridgeInOrderAfterItsFirstPause) {
    HttpPeer fusion({200, R"({"status":"ok"})"}, 8773);
    auto ex = io_.get_executor();
    const auto started = std::chrono::steady_clock::now();
    boost::asio::co_spawn(ex, bridges::run_bridge_status_poller(app_), boost::asio::detached);

    ASSERT_TRUE(eventually([&] { return bridge_events().size() >= 6; }));
    // The first round waits for the first pause and one period (200 ms + 100 ms here).
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    const std::vector<json> round = {
        {{"name", "kicad"}, {"port", "8772"}, {"status", "stopped"}},
        {{"addin", "stopped"}, {"name", "fusion360"}, {"port", "8773"}, {"status", "running"}},
        {{"name", "browser"}, {"port", "8851"}, {"status", "stopped"}},
    };
    auto events = bridge_events();
    EXPECT_EQ(std::vector<json>(events.begin(), events.begin() + 3), round);
    EXPECT_EQ(std::vector<json>(events.begin() + 3, events.begin() + 6), round);

    fusion.set_reply({200, R"({"addin":{"connected":true}})"});
    app_->clear();
    ASSERT_TRUE(eventually([&] { return bridge_events().size() >= 2; }));
    // The round in flight may still have read the old answer; the next one sees the add-in.
    ASSERT_TRUE(eventually([&] {
        for (auto& e : bridge_events())
            if (e["name"] == "fusion360" && e["addin"] == "connected") return true;
        return false;
    }));
    // The poller never starts a bridge.
    EXPECT_FALSE(slot_pid(&core::AppState::kicad_bridge_process));
}

TEST_F(BridgeStatus, StatusQueryProbesTheThreeBridges) {
    HttpPeer fusion({200, "not json"}, 8773);
    HttpPeer browser({200, R"({"bridge":"puppeteer"})"}, 8851);
    auto answer = call("get_bridge_statuses", json::object());
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer->dump(), R"([{"name":"kicad","port":"8772","status":"stopped"},)"
                              R"({"name":"fusion360","port":"8773","status":"running"},)"
                              R"({"name":"browser","port":"8851","status":"running"}])");
    EXPECT_TRUE(bridge_events().empty());
}

TEST_F(BridgeStatus, RestartStopsAndStartsTheNamedBridge) {
    auto script = install_kicad_in_home();
    on_runtime(bridges::kicad_bridge::start_kicad_bridge(app_, state_));
    auto first = slot_pid(&core::AppState::kicad_bridge_process);
    ASSERT_TRUE(first);

    auto wrong = call("restart_bridge", json{{"name", "KiCad"}});
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error(), "Unknown bridge: KiCad");
    EXPECT_EQ(slot_pid(&core::AppState::kicad_bridge_process), first);

    auto missing = call("restart_bridge", json::object());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "invalid args `name` for command `restart_bridge`: command restart_bridge missing required key name");

    auto done = call("restart_bridge", json{{"name", "kicad"}});
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_TRUE(done->is_null());
    EXPECT_EQ(bridge_statuses("kicad"), (std::vector<std::string>{"running", "stopped", "running"}));
    auto second = slot_pid(&core::AppState::kicad_bridge_process);
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    EXPECT_TRUE(process_gone(*first));
    EXPECT_EQ(records(script, "starts.log").size(), 2u);
}

TEST_F(BridgeStatus, RestartOfABridgeThatIsNotRunningStartsIt) {
    install_fusion_in_home();
    auto done = call("restart_bridge", json{{"name", "fusion360"}});
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(bridge_statuses("fusion360"), std::vector<std::string>{"running"});
    EXPECT_TRUE(slot_pid(&core::AppState::fusion_bridge_process));
}

TEST_F(BridgeStatus, SetUpStartsBothPythonBridgesAndQuitStopsThem) {
    install_kicad_in_home();
    install_fusion_in_home();
    bridges::start_bridges_at_setup(io_.get_executor(), app_, state_);
    // The poller reports alongside; the starts' own outcome is in the log.
    ASSERT_TRUE(eventually([&] {
        return logs_.matching("[KiCad Bridge] Server started successfully").size() == 1 &&
               logs_.matching("[Fusion Bridge] Server started successfully").size() == 1;
    }));
    ASSERT_TRUE(eventually([&] { return bridge_events().size() >= 5; }));
    for (auto& e : bridge_events()) {
        if (e["name"] == "browser") EXPECT_EQ(e["status"], "stopped");
        else EXPECT_TRUE(e["status"] == "running" || e["status"] == "stopped") << e.dump();
    }
    auto kicad = slot_pid(&core::AppState::kicad_bridge_process);
    auto fusion = slot_pid(&core::AppState::fusion_bridge_process);
    ASSERT_TRUE(kicad && fusion);

    on_runtime(bridges::stop_all(app_, state_));
    EXPECT_TRUE(process_gone(*kicad));
    EXPECT_TRUE(process_gone(*fusion));
    EXPECT_TRUE(logs_.contains(spdlog::level::info, "[KiCad Bridge] Server stopped"));
    EXPECT_TRUE(logs_.contains(spdlog::level::info, "[Fusion Bridge] Server stopped"));
}

}  // namespace
