// The tray status task's tooltip and aggregate status, and the delayed link starts.
#include "link/link_harness.hpp"
#include "peers/ws_peer.hpp"
#include "shell/agent.hpp"
#include "shell/background.hpp"
#include "shell_fixture.hpp"

namespace vorn::test {
namespace {

using nlohmann::json;

TEST(TrayTooltip, FirstMatchingRuleWins) {
    struct Case {
        std::size_t c, t;
        std::string text;
    } cases[] = {
        {0, 0, "Vorn Desktop — No servers configured"},
        {2, 2, "Vorn Desktop — All Connected (2/2)"},
        {1, 2, "Vorn Desktop — 1/2 Connected"},
        {0, 3, "Vorn Desktop — Disconnected"},
    };
    for (const auto& c : cases) EXPECT_EQ(shell::tray_tooltip(c.c, c.t), c.text);
}

class TrayStatus : public ShellTest {
protected:
    void add(const std::string& id, core::ConnectionStatus s) {
        auto c = std::make_shared<core::ServerConnection>(id);
        c->status_tx.send(s);
        state_->connections.write_blocking()->emplace(id, c);
    }
    core::AppStatePtr state_;
};

TEST_F(TrayStatus, CountsConnectedLinksAgainstAllConfiguredServers) {
    core::AppConfig cfg;
    state_ = std::make_shared<core::AppState>(cfg);
    on_runtime(shell::tray_status_cycle(app_, state_));
    EXPECT_EQ(app_->tooltip(), "Vorn Desktop — No servers configured");
    ASSERT_EQ(app_->events_named("aggregate-status").size(), 1u);
    EXPECT_EQ(app_->events_named("aggregate-status")[0].payload.dump(), R"({"connected":0,"total":0})");

    cfg.servers = {{"a", "A", "ws://x", "", true, true}, {"b", "B", "ws://x", "", true, false}, {"c", "C", "ws://x", "", true, true}};
    state_ = std::make_shared<core::AppState>(cfg);
    add("a", core::ConnectionStatus::connected);
    add("c", core::ConnectionStatus::reconnecting);  // not connected
    app_->clear();
    on_runtime(shell::tray_status_cycle(app_, state_));
    EXPECT_EQ(app_->tooltip(), "Vorn Desktop — 1/3 Connected");
    EXPECT_EQ(app_->events_named("aggregate-status")[0].payload.dump(), R"({"connected":1,"total":3})");
}

TEST_F(TrayStatus, OnlyEnabledAutoConnectServersStartAfterTheDelay) {
    timings_ = fast_timings();
    timings_.ws_start_delay = 100ms;
    core::set_timings(timings_);
    WsPeer peer;
    peer.answer_json_pings();
    core::AppConfig cfg;
    cfg.servers = {{"a", "A", peer.url(), "", true, true}, {"b", "B", peer.url(), "", true, false},
                   {"c", "C", peer.url(), "", false, true}};
    state_ = std::make_shared<core::AppState>(cfg);
    auto agent = shell::build_agent(app_, state_);
    auto list = core::auto_connect_servers(cfg);
    auto t0 = std::chrono::steady_clock::now();
    for (auto& s : list) core::spawn(io_.get_executor(), shell::delayed_ws_start(agent.env, s));
    ASSERT_TRUE(peer.wait_connections(1));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(peer.connections(), 1u);
    auto map = state_->connections.read_blocking();
    EXPECT_EQ(map->size(), 1u);
    EXPECT_EQ(map->count("a"), 1u);
}

}  // namespace
}  // namespace vorn::test
