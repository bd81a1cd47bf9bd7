// The window command table: names, argument errors, and the server, settings, approval and
// notification commands against a loopback WebSocket server.
#include "core/config_file.hpp"
#include "link/link_harness.hpp"
#include "peers/ws_peer.hpp"
#include "shell/agent.hpp"
#include "shell/command_bridge.hpp"
#include "shell/server_commands.hpp"
#include "shell_fixture.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace vorn::test {
namespace {

using nlohmann::json;

class WindowCommands : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        timings_ = fast_timings();
        core::set_timings(timings_);
    }

    void start(core::AppConfig config = {}) {
        state_ = std::make_shared<core::AppState>(std::move(config));
        agent_ = std::make_unique<shell::Agent>(shell::build_agent(app_, state_));
        bridge_ = std::make_unique<shell::CommandBridge>(agent_->window_commands, io_.get_executor());
    }

    core::CommandAnswer call(const std::string& name, json args = json::object()) {
        auto p = std::make_shared<std::promise<core::CommandAnswer>>();
        auto f = p->get_future();
        auto count = std::make_shared<std::atomic<int>>(0);
        bridge_->call(name, std::move(args), [p, count](const core::CommandAnswer& a) {
            if (count->fetch_add(1) == 0) p->set_value(a);
            else ADD_FAILURE() << "answered twice";
        });
        return f.get();
    }
    json ok(const std::string& name, json args = json::object()) {
        auto a = call(name, std::move(args));
        EXPECT_TRUE(a.ok()) << name << ": " << (a.ok() ? "" : a.error());
        return a.ok() ? a.value() : json();
    }
    std::string error(const std::string& name, json args = json::object()) {
        auto a = call(name, std::move(args));
        EXPECT_FALSE(a.ok()) << name;
        return a.ok() ? "" : a.error();
    }
    json file() { return json::parse(slurp(config_file())); }
    bool linked(const std::string& id) {
        auto map = state_->connections.read_blocking();
        return map->count(id) > 0;
    }
    core::ServerEntry server(const std::string& id, const std::string& url, bool enabled = true, bool auto_connect = true) {
        return core::ServerEntry{id, "Srv " + id, url, "tok-" + id, auto_connect, enabled};
    }

    core::AppStatePtr state_;
    std::unique_ptr<shell::Agent> agent_;
    std::unique_ptr<shell::CommandBridge> bridge_;
};

TEST(ServerId, WorkedValues) {
    EXPECT_EQ(shell::make_server_id(0, 1), "517cc1b7-2722-4a95-8000-000000000000");
    unsigned __int128 t = static_cast<unsigned __int128>(1700000000) * 1000000000u + 123456789u;
    EXPECT_EQ(shell::make_server_id(t, 4242), "4541ece6-7213-48fa-9797-9cfe3d85cd15");
    auto id = shell::new_server_id();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
}

// Every command the page calls, each called once through the bridge over the table the program
// builds from every room's commands: a command missing from it is answered "not found".
TEST_F(WindowCommands, EveryCommandOfThePageIsInTheTableAndAnswersOnce) {
    const std::vector<std::string> names = {
        "get_config", "save_settings", "get_config_path", "open_config_file", "open_config_folder",
        "get_autostart", "set_autostart", "add_server", "update_server", "remove_server", "connect_server",
        "disconnect_server", "connect_all_enabled", "disconnect_all", "get_all_server_statuses",
        "approve_shell_command", "set_shell_auto_approve", "get_shell_auto_approve", "force_kill_all",
        "test_notification", "get_bridge_statuses", "restart_bridge", "trigger_project_watch",
        "updater_get_status", "updater_check_now", "updater_set_mode", "updater_install"};
    ASSERT_EQ(names.size(), 27u);
    // What the calls start are stand-ins, and the update host refuses at once: nothing leaves
    // this test's folder or the machine.
    fs::path bin = home_ / "bin";
    fs::create_directories(bin);
    for (const char* tool : {"xdg-open", "notify-send"}) {
        spit(bin / tool, "#!/bin/sh\nexit 0\n");
        fs::permissions(bin / tool, fs::perms::owner_all);
    }
    env_.set("PATH", bin.string() + ":" + std::getenv("PATH"));
    start();
    agent_->updater->update_host = "127.0.0.1:1";

    std::vector<std::string> in_table;
    for (const auto& c : agent_->window_commands) in_table.push_back(c.name);
    std::sort(in_table.begin(), in_table.end());
    std::vector<std::string> expected = names;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(in_table, expected);

    for (const auto& name : names) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(bridge_->has(name));
        auto p = std::make_shared<std::promise<core::CommandAnswer>>();
        auto f = p->get_future();
        auto count = std::make_shared<std::atomic<int>>(0);
        bridge_->call(name, json::object(), [p, count](const core::CommandAnswer& a) {
            if (count->fetch_add(1) == 0) p->set_value(a);
        });
        ASSERT_EQ(f.wait_for(60s), std::future_status::ready) << "never answered";
        const auto a = f.get();
        if (!a.ok()) {
            EXPECT_NE(a.error(), "Command " + name + " not found");
        }
        EXPECT_EQ(count->load(), 1);
    }
}

TEST_F(WindowCommands, UnknownAndNearlyMatchingNamesAreNotFound) {
    start();
    for (const std::string name : {"no_such", "Get_Config", "get_config ", " get_config", "GET_CONFIG", "Restart_bridge",
                                   "updater_get_status ", ""})
        EXPECT_EQ(error(name), "Command " + name + " not found");
}

TEST_F(WindowCommands, ArgumentErrorsHaveThePagesTexts) {
    start();
    struct Case {
        std::string command;
        json args;
        std::string expected;
    } cases[] = {
        {"add_server", {{"name", "a"}, {"url", "ws://x"}},
         "invalid args `authToken` for command `add_server`: command add_server missing required key authToken"},
        {"add_server", {{"name", "a"}, {"url", "ws://x"}, {"auth_token", "t"}},
         "invalid args `authToken` for command `add_server`: command add_server missing required key authToken"},
        {"add_server", {{"name", 5}, {"url", "ws://x"}, {"authToken", ""}},
         "invalid args `name` for command `add_server`: invalid type: integer `5`, expected a string"},
        {"add_server", {{"name", nullptr}, {"url", "ws://x"}, {"authToken", ""}},
         "invalid args `name` for command `add_server`: invalid type: null, expected a string"},
        {"set_shell_auto_approve", {{"durationSecs", -1}},
         "invalid args `durationSecs` for command `set_shell_auto_approve`: invalid value: integer `-1`, expected u64"},
        {"set_shell_auto_approve", {{"durationSecs", 1.5}},
         "invalid args `durationSecs` for command `set_shell_auto_approve`: invalid type: floating point `1.5`, expected u64"},
        {"set_shell_auto_approve", {{"durationSecs", "60"}},
         "invalid args `durationSecs` for command `set_shell_auto_approve`: invalid type: string \"60\", expected u64"},
        {"set_shell_auto_approve", {{"durationSecs", nullptr}},
         "invalid args `durationSecs` for command `set_shell_auto_approve`: invalid type: null, expected u64"},
        {"set_shell_auto_approve", {{"duration_secs", 5}},
         "invalid args `durationSecs` for command `set_shell_auto_approve`: command set_shell_auto_approve missing required key durationSecs"},
        {"update_server", {{"serverId", "x"}, {"name", "n"}, {"url", "u"}, {"authToken", ""}, {"autoConnect", 1}, {"enabled", true}},
         "invalid args `autoConnect` for command `update_server`: invalid type: integer `1`, expected a boolean"},
        {"update_server", {{"serverId", "x"}, {"name", "n"}, {"url", "u"}, {"authToken", ""}, {"autoConnect", "true"}, {"enabled", true}},
         "invalid args `autoConnect` for command `update_server`: invalid type: string \"true\", expected a boolean"},
        {"approve_shell_command", {{"id", "x"}},
         "invalid args `approved` for command `approve_shell_command`: command approve_shell_command missing required key approved"},
        {"set_autostart", json::object(),
         "invalid args `enabled` for command `set_autostart`: command set_autostart missing required key enabled"},
        {"connect_server", {{"serverId", json::array()}},
         "invalid args `serverId` for command `connect_server`: invalid type: sequence, expected a string"},
        {"save_settings", {{"config", nullptr}},
         "invalid args `config` for command `save_settings`: invalid type: null, expected a map"},
        {"save_settings", {{"config", {{"servers", json::array()}, {"file_receive_directory", "/tmp"}}}},
         "invalid args `config` for command `save_settings`: missing field `kicad_library_paths`"},
    };
    for (const auto& c : cases) EXPECT_EQ(error(c.command, c.args), c.expected) << c.command << " " << c.args.dump();
    // The first failing argument stopped every call before its body.
    EXPECT_FALSE(fs::exists(config_file()));
    EXPECT_TRUE(state_->config.read_blocking()->servers.empty());
}

TEST_F(WindowCommands, AddUpdateAndRemoveServers) {
    start();
    const std::string id = ok("add_server", {{"name", "Lab"}, {"url", "ws://127.0.0.1:1"}, {"authToken", " tok en "}, {"auth_token", "ignored"}});
    EXPECT_EQ(id.size(), 36u);
    const std::string twin = ok("add_server", {{"name", "Lab"}, {"url", "ws://127.0.0.1:1"}, {"authToken", ""}});
    EXPECT_NE(id, twin);
    auto servers = file()["servers"];
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0]["auth_token"], " tok en ");
    EXPECT_EQ(servers[1]["auth_token"], "");  // no built-in token
    EXPECT_EQ(servers[1]["auto_connect"], true);
    EXPECT_EQ(servers[1]["enabled"], true);

    EXPECT_EQ(error("update_server", {{"serverId", "nope"}, {"name", "n"}, {"url", "u"}, {"authToken", ""}, {"autoConnect", true}, {"enabled", true}}),
              "Server not found: nope");
    EXPECT_TRUE(ok("update_server", {{"serverId", id}, {"name", ""}, {"url", "ws://other"}, {"authToken", ""}, {"autoConnect", false}, {"enabled", false}}).is_null());
    auto updated = state_->config.read_blocking()->servers[0];
    EXPECT_EQ(updated, (core::ServerEntry{id, "", "ws://other", " tok en ", false, false}));
    EXPECT_EQ(file()["servers"][0]["url"], "ws://other");

    ok("remove_server", {{"serverId", "not-configured"}});
    EXPECT_EQ(file()["servers"].size(), 2u);
    ok("remove_server", {{"serverId", id}});
    ok("remove_server", {{"serverId", twin}});
    // The last server removed by the user really leaves an empty list in the file.
    EXPECT_EQ(file()["servers"], json::array());
    EXPECT_TRUE(state_->config.read_blocking()->servers.empty());
}

TEST_F(WindowCommands, TheDevelopmentTokenComesOnlyFromTheEnvironmentOrBuild) {
    env_.set("VORN_DEV_TOKEN", "dev-token-from-env");
    start();
    ok("add_server", {{"name", "Lab"}, {"url", "ws://x"}, {"authToken", ""}});
    EXPECT_EQ(file()["servers"][0]["auth_token"], "dev-token-from-env");
}

TEST_F(WindowCommands, ConnectDisconnectAndStatusesAgainstARealServer) {
    WsPeer peer;
    peer.answer_json_pings();
    core::AppConfig cfg;
    cfg.servers = {server("a", peer.url()), server("b", peer.url(), /*enabled=*/false), server("c", "ws://127.0.0.1:1")};
    start(cfg);

    auto statuses = ok("get_all_server_statuses");
    ASSERT_EQ(statuses.size(), 3u);
    EXPECT_EQ(statuses[0].dump(),
              R"({"autoConnect":true,"enabled":true,"id":"a","name":"Srv a","stats":null,"status":"disconnected","url":")" + peer.url() + "\"}");

    EXPECT_EQ(error("connect_server", {{"serverId", "zz"}}), "Server not found: zz");
    // A disabled server may be connected by hand.
    ok("connect_server", {{"serverId", "b"}});
    ASSERT_TRUE(peer.wait_connections(1));
    EXPECT_EQ(error("connect_server", {{"serverId", "b"}}), "Server 'Srv b' is already connected or connecting");
    ASSERT_TRUE(eventually([&] { return ok("get_all_server_statuses")[1]["status"] == "connected"; }));
    auto stats = ok("get_all_server_statuses")[1]["stats"];
    EXPECT_EQ(std::vector<std::string>({"connected_since", "messages_received", "messages_sent", "uptime_seconds"}),
              [&] { std::vector<std::string> k; for (auto& [key, _] : stats.items()) k.push_back(key); return k; }());
    EXPECT_TRUE(stats["connected_since"].is_string());

    // Connect-all starts the enabled servers not yet linked (a and c), never the disabled one twice.
    ok("connect_all_enabled");
    ASSERT_TRUE(peer.wait_connections(2));
    EXPECT_TRUE(eventually([&] { return linked("a") && linked("b") && linked("c"); }));
    ok("connect_all_enabled");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(peer.connections(), 2u);

    EXPECT_EQ(error("disconnect_server", {{"serverId", "zz"}}), "No active connection for server: zz");
    ok("disconnect_server", {{"serverId", "b"}});
    EXPECT_TRUE(eventually([&] { return !linked("b"); }));
    ok("disconnect_all");
    EXPECT_TRUE(eventually([&] { return !linked("a") && !linked("c"); }));
    auto disconnected = app_->events_named("server-status");
    ASSERT_FALSE(disconnected.empty());
    EXPECT_EQ(disconnected.back().payload["status"], "disconnected");

    // Removing a connected server disconnects it first.
    ok("connect_server", {{"serverId", "a"}});
    ASSERT_TRUE(peer.wait_connections(3));
    ASSERT_TRUE(eventually([&] { return linked("a"); }));
    ok("remove_server", {{"serverId", "a"}});
    EXPECT_TRUE(eventually([&] { return !linked("a"); }));
    EXPECT_EQ(file()["servers"].size(), 2u);
}

TEST_F(WindowCommands, UptimeIsRecomputedFromTheConnectionTime) {
    core::AppConfig cfg;
    cfg.servers = {server("a", "ws://x"), server("b", "ws://x"), server("c", "ws://x")};
    start(cfg);
    auto stamp = [](std::chrono::system_clock::time_point t) {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
        std::time_t secs = ns / 1000000000;
        std::tm tm{};
        gmtime_r(&secs, &tm);
        char buf[40];
        std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
        return fmt::format("{}.{:09}Z", buf, ns % 1000000000);
    };
    auto add = [&](const std::string& id, std::optional<std::string> since, std::uint64_t stored) {
        auto c = std::make_shared<core::ServerConnection>(id);
        c->status_tx.send(core::ConnectionStatus::reconnecting);
        c->stats->write_blocking()->connected_since = since;
        c->stats->write_blocking()->uptime_seconds = stored;
        state_->connections.write_blocking()->emplace(id, c);
    };
    // The fractions matter: 90.7 s ago is 90 s, whatever the clock's current fraction.
    add("a", stamp(std::chrono::system_clock::now() - std::chrono::milliseconds(90700)), 0);
    add("b", stamp(std::chrono::system_clock::now() + std::chrono::seconds(30)), 0);
    add("c", std::string("not a time"), 7);
    auto s = ok("get_all_server_statuses");
    EXPECT_EQ(s[0]["stats"]["uptime_seconds"], 90);
    EXPECT_EQ(s[0]["status"], "reconnecting");
    EXPECT_EQ(s[1]["stats"]["uptime_seconds"], 0);
    EXPECT_EQ(s[2]["stats"]["uptime_seconds"], 7);
}

TEST_F(WindowCommands, SettingsAreReadAndSavedWhole) {
    start();
    EXPECT_EQ(core::answer_text(ok("get_config")), core::to_compact_text(core::AppConfig{}));
    auto cfg = json::parse(core::answer_text(ok("get_config")));
    EXPECT_TRUE(cfg.contains("project_watch"));
    EXPECT_TRUE(cfg["project_watch"].is_null());

    json config = {{"servers", json::array({{{"id", "s1"}, {"name", "N"}, {"url", "ws://u"}, {"auth_token", "t"}, {"auto_connect", false}, {"enabled", true}}})},
                   {"kicad_library_paths", json::array({"/lib"})},
                   {"file_receive_directory", "/recv"}};
    EXPECT_TRUE(ok("save_settings", {{"config", config}}).is_null());
    {
        auto mem = state_->config.read_blocking();
        EXPECT_EQ(mem->update_mode, core::UpdateMode::prompt);
        EXPECT_EQ(mem->servers.size(), 1u);
        EXPECT_EQ(mem->file_receive_directory, "/recv");
    }
    EXPECT_EQ(file()["file_receive_directory"], "/recv");
    EXPECT_EQ(core::answer_text(ok("get_config")),
              R"({"servers":[{"id":"s1","name":"N","url":"ws://u","auth_token":"t","auto_connect":false,"enabled":true}],)"
              R"("kicad_library_paths":["/lib"],"file_receive_directory":"/recv","project_watch":null,"update_mode":"prompt"})");

    EXPECT_EQ(ok("get_config_path"), config_file().string());
}

TEST_F(WindowCommands, ASaveRefusedForWantOfABackupIsAnErrorOfEveryCommandThatSaves) {
    core::AppConfig initial;
    initial.servers = {server("s1", "ws://127.0.0.1:1", false)};
    start(std::move(initial));
    // A folder in the file's place can be neither read nor copied aside.
    fs::create_directories(config_file());
    const std::string text = "Configuration not saved: " + config_file().string() +
                             " holds content that could not be read, and it could not be backed up: Is a directory";
    json config = {{"servers", json::array()}, {"kicad_library_paths", json::array()}, {"file_receive_directory", "/r"}};
    const std::pair<std::string, json> calls[] = {
        {"add_server", {{"name", "n"}, {"url", "ws://x"}, {"authToken", ""}}},
        {"update_server", {{"serverId", "s1"}, {"name", "n"}, {"url", "u"}, {"authToken", ""}, {"autoConnect", true}, {"enabled", false}}},
        {"remove_server", {{"serverId", "s1"}}},
        {"save_settings", {{"config", config}}},
        {"updater_set_mode", {{"mode", "off"}}},
    };
    for (const auto& [name, args] : calls) {
        app_->clear();
        EXPECT_EQ(error(name, args), text) << name;
        auto entries = app_->events_named("activity-log");
        ASSERT_EQ(entries.size(), 1u) << name;
        EXPECT_EQ(entries[0].payload["detail"], text);
        EXPECT_EQ(entries[0].payload["event"], "error");
    }
    EXPECT_TRUE(fs::is_directory(config_file()));
}

TEST_F(WindowCommands, AutostartCommandsSwitchTheEntry) {
    start();
    EXPECT_EQ(ok("get_autostart"), false);
    EXPECT_TRUE(ok("set_autostart", {{"enabled", true}}).is_null());
    EXPECT_EQ(ok("get_autostart"), true);
    auto text = slurp(home_ / ".config/autostart/vorn-desktop.desktop");
    EXPECT_NE(text.find("Exec=" + fs::read_symlink("/proc/self/exe").string() + " --autostart\n"), std::string::npos);
    ok("set_autostart", {{"enabled", true}});
    ok("set_autostart", {{"enabled", false}});
    ok("set_autostart", {{"enabled", false}});
    EXPECT_EQ(ok("get_autostart"), false);
}

TEST_F(WindowCommands, ApprovalCommandsReachTheGate) {
    start();
    EXPECT_EQ(error("approve_shell_command", {{"id", "r1"}, {"approved", true}}), "No pending approval with that id");
    auto [tx, rx] = core::make_oneshot<bool>();
    state_->pending_shell_approvals.lock_blocking()->emplace("r1", std::move(tx));
    ok("approve_shell_command", {{"id", "r1"}, {"approved", true}});
    EXPECT_EQ(rx.try_recv(), std::optional<bool>(true));
    EXPECT_EQ(error("approve_shell_command", {{"id", "r1"}, {"approved", true}}), "No pending approval with that id");

    ok("set_shell_auto_approve", {{"durationSecs", 3600}});
    EXPECT_EQ(ok("get_shell_auto_approve"), 3599);
    ok("set_shell_auto_approve", {{"durationSecs", 0}});
    EXPECT_EQ(ok("get_shell_auto_approve"), 0);
    auto changes = app_->events_named("auto-approve-changed");
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].payload.dump(), R"({"active":true,"remaining":3600})");
    EXPECT_EQ(changes[1].payload.dump(), R"({"active":false,"remaining":0})");

    auto report = ok("force_kill_all");
    EXPECT_EQ(report.dump(), R"({"auto_approve_revoked":false,"denied_approvals":[],"killed_processes":[],)"
                             R"~("summary":"Force-killed 0 process(es), denied 0 pending approval(s)"})~");
    EXPECT_EQ(app_->events_named("shell-approval-dismiss").size(), 1u);
}

TEST_F(WindowCommands, TestNotificationGoesThroughTheNotifyPath) {
    fs::path bin = home_ / "bin";
    fs::create_directories(bin);
    spit(bin / "notify-send", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"" + (home_ / "notify.txt").string() + "\"\n");
    fs::permissions(bin / "notify-send", fs::perms::owner_all);
    env_.set("PATH", bin.string() + ":" + std::getenv("PATH"));
    start();
    EXPECT_TRUE(ok("test_notification").is_null());
    auto entries = app_->events_named("activity-log");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].payload["event"], "notification");
    EXPECT_EQ(entries[0].payload["detail"], "Vorn Desktop: Test notification — if you see this, it works!");
    ASSERT_TRUE(eventually([&] { return slurp(home_ / "notify.txt").find("works!") != std::string::npos; }));
    EXPECT_EQ(slurp(home_ / "notify.txt"), "--app-name=Vorn Desktop\n--urgency=low\n--\nVorn Desktop\n"
                                           "Test notification — if you see this, it works!\n");
    // The answer to the local pseudo-server has nowhere to go and is only logged.
    EXPECT_TRUE(eventually([&] { return !logs_.matching("Cannot send WS message: not connected").empty(); }));
}

}  // namespace
}  // namespace vorn::test
