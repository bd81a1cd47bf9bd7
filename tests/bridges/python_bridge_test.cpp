// The KiCad and Fusion 360 bridges found, started, health-checked and stopped for real: the
// stand-in Python server is laid out on the search path and the agent starts it with `which`'s
// python3; another user's listener on the port is never trusted.
#include "bridge_fixture.hpp"
#include "bridges/forwarding.hpp"
#include "bridges/fusion_bridge.hpp"
#include "bridges/kicad_bridge.hpp"
#include "core/port_owner.hpp"
#include "peers/http_peer.hpp"

#include <regex>

using namespace vorn;
using namespace vorn::test;
using nlohmann::json;

namespace {


class PythonBridges : public BridgeFixture {
protected:
    void start_kicad() { on_runtime(bridges::kicad_bridge::start_kicad_bridge(app_, state_)); }
    void stop_kicad() { on_runtime(bridges::kicad_bridge::stop_kicad_bridge(app_, state_)); }

    // A `which` first on PATH that prints `output` for every name and exits with 0.
    void fake_which(const std::string& output) {
        fs::path w = bin_ / "which";
        fs::remove(w);  // the link to the real one, not what it points to
        std::ofstream(w) << "#!/bin/sh\nprintf '%s\\n' '" << output << "'\n";
        fs::permissions(w, fs::perms::owner_all);
    }
};

TEST_F(PythonBridges, AnyHttpAnswerCountsAsRunningAndTheStartSpawnsNothing) {
    HttpPeer peer({500, "internal trouble", "text/plain"}, 8772);
    auto script = install_kicad_in_home();

    EXPECT_TRUE(on_runtime(bridges::kicad_bridge::is_bridge_running()));
    start_kicad();

    EXPECT_TRUE(logs_.contains(spdlog::level::info, "[KiCad Bridge] Already running on port 8772"));
    EXPECT_EQ(bridge_events(), (std::vector<json>{{{"name", "kicad"}, {"port", "8772"}, {"status", "running"}}}));
    EXPECT_FALSE(slot_pid(kKicadSlot));
    EXPECT_TRUE(records(script, "starts.log").empty());
}

TEST_F(PythonBridges, KicadHealthEndsAtTheStatusLineOfAStalledAnswer) {
    // The stand-in sends its status line and headers and never its body. Were the body read, the
    // check would wait out its (here very long) limit; the guard is far above an answer's time.
    HttpPeer::Reply stall{200, "never sent"};
    stall.stall_after_headers = true;
    HttpPeer peer(stall, 8772);
    retime([](core::Timings& t) { t.bridge_health_limit = 3600s; });

    auto running = on_runtime(core::with_timeout(30s, bridges::kicad_bridge::is_bridge_running()));
    ASSERT_TRUE(running.has_value()) << "the health check waited for a body";
    EXPECT_TRUE(*running);
}

TEST_F(PythonBridges, FusionHealthReadsTheAddinFlag) {
    EXPECT_EQ(on_runtime(bridges::fusion_bridge::get_bridge_health()), std::nullopt);
    EXPECT_FALSE(logs_.matching("[Fusion Bridge] Health check failed: ").empty());

    struct Case {
        int status;
        std::string body;
        std::optional<bool> expected;
    };
    const std::vector<Case> cases = {
        {200, "<html>not json</html>", false}, {200, R"({"addin":false})", true}, {200, R"({"addin":{"v":1}})", true},
        {200, R"({"addin":null})", false},     {200, R"({"status":"ok"})", false}, {200, R"(["addin"])", false},
        {503, R"({"addin":"x"})", true},
    };
    HttpPeer peer({200, "{}"}, 8773);
    for (const auto& c : cases) {
        peer.set_reply({c.status, c.body});
        EXPECT_EQ(on_runtime(bridges::fusion_bridge::get_bridge_health()), c.expected) << c.body;
    }
}

TEST_F(PythonBridges, StartsTheStandInFromTheHomeSearchPathAndStopsIt) {
    auto script = install_kicad_in_home();
    start_kicad();

    const fs::path canonical = fs::canonical(script);
    const std::string python = (bin_ / "python3").string();
    EXPECT_TRUE(logs_.contains(spdlog::level::info, "[KiCad Bridge] Starting: " + python + " " + canonical.string() +
                                                        " --port 8772"));
    auto started = logs_.matching("[KiCad Bridge] Server started successfully (took ~");
    ASSERT_EQ(started.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(started[0], m, std::regex(R"(\[KiCad Bridge\] Server started successfully \(took ~(\d+)ms\))")));
    EXPECT_EQ(std::stoi(m[1]) % 50, 0) << started[0];
    EXPECT_EQ(bridge_statuses("kicad"), std::vector<std::string>{"running"});

    auto starts = records(script, "starts.log");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["argv"], (json{canonical.string(), "--port", "8772"}));
    EXPECT_EQ(starts[0]["cwd"], canonical.parent_path().string());
    auto pid = slot_pid(kKicadSlot);
    ASSERT_TRUE(pid);
    EXPECT_EQ(starts[0]["pid"], *pid);

    stop_kicad();
    EXPECT_TRUE(logs_.contains(spdlog::level::info, "[KiCad Bridge] Stopping server (PID: " + std::to_string(*pid) + ")"));
    EXPECT_TRUE(logs_.contains(spdlog::level::info, "[KiCad Bridge] Server stopped"));
    EXPECT_EQ(bridge_statuses("kicad"), (std::vector<std::string>{"running", "stopped"}));
    EXPECT_FALSE(slot_pid(kKicadSlot));
    EXPECT_TRUE(process_gone(*pid));
    EXPECT_FALSE(on_runtime(bridges::kicad_bridge::is_bridge_running()));
}

TEST_F(PythonBridges, GivesUpAfterItsPollsKeepingTheChildWhichTheNextStartReplaces) {
    retime([](core::Timings& t) { t.python_bridge_start_polls = 16; });
    auto script = install_kicad_in_home({{"bind_delay_ms", 60000}});
    start_kicad();

    EXPECT_TRUE(logs_.contains(spdlog::level::warn,
                               "[KiCad Bridge] Server process spawned but health check did not succeed within 8s"));
    EXPECT_EQ(bridge_statuses("kicad"), std::vector<std::string>{"error"});
    auto first = slot_pid(kKicadSlot);
    ASSERT_TRUE(first);
    EXPECT_TRUE(process_alive(*first));

    configure(script, json::object());
    retime([](core::Timings& t) { t.python_bridge_start_polls = 400; });
    start_kicad();
    EXPECT_EQ(bridge_statuses("kicad"), (std::vector<std::string>{"error", "running"}));
    auto second = slot_pid(kKicadSlot);
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    EXPECT_TRUE(process_gone(*first));
    EXPECT_EQ(records(script, "starts.log").size(), 2u);
}

TEST_F(PythonBridges, StopWithAnEmptySlotIsSilent) {
    logs_.clear();
    stop_kicad();
    on_runtime(bridges::fusion_bridge::stop_fusion_bridge(app_, state_));
    EXPECT_TRUE(logs_.matching("Bridge]").empty());
    EXPECT_TRUE(bridge_events().empty());
}

TEST_F(PythonBridges, MissingPythonOrScriptIsAnError) {
    fake_which((dir_ / "no-such-python3").string());
    install_kicad_in_home();
    start_kicad();
    EXPECT_TRUE(logs_.contains(spdlog::level::warn, "[KiCad Bridge] Python not found — bridge server will not auto-start"));

    fs::remove(bin_ / "which");
    fs::create_symlink(real_tool("which"), bin_ / "which");
    fs::remove_all(home_ / "Vorn");
    on_runtime(bridges::fusion_bridge::start_fusion_bridge(app_, state_));
    EXPECT_TRUE(
        logs_.contains(spdlog::level::warn, "[Fusion Bridge] server.py not found — bridge server will not auto-start"));
    EXPECT_EQ(bridge_events(), (std::vector<json>{{{"name", "kicad"}, {"port", "8772"}, {"status", "error"}},
                                                  {{"name", "fusion360"}, {"port", "8773"}, {"status", "error"}}}));
    EXPECT_FALSE(slot_pid(kKicadSlot));
    EXPECT_FALSE(slot_pid(kFusionSlot));
}

TEST_F(PythonBridges, InterpreterCandidatesFollowEachBridgesList) {
    // Only python3.11 (and `which` itself) on PATH.
    fs::path only = dir_ / "only";
    fs::create_directories(only);
    fs::create_symlink(real_python(), only / "python3.11");
    fs::create_symlink(real_tool("which"), only / "which");
    ::setenv("PATH", only.c_str(), 1);

    EXPECT_EQ(on_runtime(bridges::kicad_bridge::find_python()), std::nullopt);
    EXPECT_EQ(on_runtime(bridges::fusion_bridge::find_python()), (only / "python3.11").string());

    auto script = install_fusion_in_home({{"health_body", {{"addin", nullptr}}}});
    on_runtime(bridges::fusion_bridge::start_fusion_bridge(app_, state_));
    EXPECT_EQ(bridge_statuses("fusion360"), std::vector<std::string>{"running"});
    EXPECT_TRUE(logs_.contains(spdlog::level::info, "[Fusion Bridge] Starting: " + (only / "python3.11").string() + " " +
                                                        fs::canonical(script).string() + " --port 8773"));
}

TEST_F(PythonBridges, ScriptSearchOrder) {
    // Nothing anywhere.
    EXPECT_EQ(bridges::kicad_bridge::find_server_script(*app_), std::nullopt);

    // HOME's second layout; reached through a symbolic link, reported canonical.
    auto github = install_stand_in(home_ / "elsewhere/real", "plugins/kicad/server.py");
    fs::create_directories(home_ / "Github");
    fs::create_directory_symlink(home_ / "elsewhere/real", home_ / "Github/vorn-desktop");
    EXPECT_EQ(bridges::kicad_bridge::find_server_script(*app_), fs::canonical(github));

    // The first HOME layout wins over the second.
    auto vorn = install_kicad_in_home();
    EXPECT_EQ(bridges::kicad_bridge::find_server_script(*app_), fs::canonical(vorn));

    // USERPROFILE is preferred to HOME.
    fs::path profile = dir_ / "profile";
    auto from_profile = install_stand_in(profile / "Vorn/vorn-desktop", "plugins/kicad/server.py");
    ::setenv("USERPROFILE", profile.c_str(), 1);
    EXPECT_EQ(bridges::kicad_bridge::find_server_script(*app_), fs::canonical(from_profile));
    ::unsetenv("USERPROFILE");

    // The resource folder wins; what runs is the resolved path, the one whose folders were checked.
    fs::create_directories(home_ / "res-real");
    fs::create_directory_symlink(home_ / "res-real", home_ / "res");
    auto bundled = install_stand_in(home_ / "res-real", "plugins/kicad/server.py");
    app_->resources = home_ / "res";
    EXPECT_EQ(bridges::kicad_bridge::find_server_script(*app_), fs::canonical(bundled));
    // Each bridge looks for its own script.
    EXPECT_EQ(bridges::fusion_bridge::find_server_script(*app_), std::nullopt);

    // Neither USERPROFILE nor HOME: only the resource folder and the executable's neighbours.
    app_->resources.reset();
    ::unsetenv("HOME");
    EXPECT_EQ(bridges::kicad_bridge::find_server_script(*app_), std::nullopt);
}

TEST_F(PythonBridges, AnotherUsersListenerIsNeverTrusted) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to run a listener as uid 65534";
    fs::path foreign = dir_ / "foreign";
    fs::create_directories(foreign);
    fs::permissions(dir_, fs::perms::all);
    fs::permissions(foreign, fs::perms::all);
    auto script = install_stand_in(foreign, "server.py", {{"health_body", {{"addin", true}}}});
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    run_stand_in_by_hand(script, 8772, 65534);
    run_stand_in_by_hand(script, 8773, 65534);
    ASSERT_TRUE(eventually([] {
        return core::loopback_listener_owner(8772) == core::ListenerOwner::foreign &&
               core::loopback_listener_owner(8773) == core::ListenerOwner::foreign;
    }));

    EXPECT_FALSE(on_runtime(bridges::kicad_bridge::is_bridge_running()));
    EXPECT_EQ(on_runtime(bridges::fusion_bridge::get_bridge_health()), std::nullopt);
    auto answer = on_runtime(bridges::kicad_bridge_request("get_board", json::object()));
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "KiCad bridge server not running. Start it with: python plugins/kicad/server.py");
    EXPECT_TRUE(records(script, "requests.log").empty());
}

TEST_F(PythonBridges, OwnListenerIsTrusted) {
    EXPECT_EQ(core::loopback_listener_owner(8772), core::ListenerOwner::none);
    HttpPeer peer({200, "{}"}, 8772);
    EXPECT_EQ(core::loopback_listener_owner(8772), core::ListenerOwner::own);
}

TEST_F(PythonBridges, OverlappingStartsSpawnOneServer) {
    auto script = install_kicad_in_home();
    auto a = start(bridges::kicad_bridge::start_kicad_bridge(app_, state_));
    auto b = start(bridges::kicad_bridge::start_kicad_bridge(app_, state_));
    a.get();
    b.get();
    EXPECT_EQ(records(script, "starts.log").size(), 1u);
    EXPECT_EQ(logs_.matching("[KiCad Bridge] Starting: ").size(), 1u);
    EXPECT_TRUE(logs_.contains(spdlog::level::info, "[KiCad Bridge] Already running on port 8772"));
    EXPECT_EQ(bridge_statuses("kicad"), (std::vector<std::string>{"running", "running"}));
}

TEST_F(PythonBridges, AChildThatEndsOnItsOwnIsReaped) {
    install_kicad_in_home();
    start_kicad();
    auto pid = slot_pid(kKicadSlot);
    ASSERT_TRUE(pid);
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return process_gone(*pid); }));
    // The handle stays until the next stop, which still reports the stop.
    EXPECT_EQ(slot_pid(kKicadSlot), pid);
    stop_kicad();
    EXPECT_EQ(bridge_statuses("kicad"), (std::vector<std::string>{"running", "stopped"}));
}

}  // namespace
