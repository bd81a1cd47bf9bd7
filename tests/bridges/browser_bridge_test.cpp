// The browser bridge found, prepared, started, health-checked and stopped for real: Node.js found
// on PATH and in the version managers' folders, the npm/npx stand-ins first on PATH, and the
// Node.js stand-in server started by the agent from the temporary HOME's search path.
#include "browser_fixture.hpp"
#include "bridges/bridge_status.hpp"
#include "bridges/browser_bridge.hpp"
#include "bridges/forwarding.hpp"
#include "core/port_owner.hpp"
#include "peers/http_peer.hpp"

using namespace vorn;
using namespace vorn::test;
using nlohmann::json;
namespace bb = vorn::bridges::browser_bridge;

namespace {

constexpr auto kSlot = &core::AppState::browser_bridge_process;

class BrowserBridge : public BrowserFixture {
protected:
    std::optional<std::string> find_node(std::vector<fs::path> fixed = {}) {
        return on_runtime(bb::find_node_in(std::move(fixed)));
    }
    // A file-system object at `p`, with its folders.
    static void touch(const fs::path& p) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "#!/bin/sh\n";
    }
    // A `which` first on PATH that prints `text` for every name and exits with 0.
    void fake_which(const std::string& text) {
        fs::remove(bin_ / "which");
        std::ofstream(bin_ / "which") << "#!/bin/sh\nprintf '" << text << "'\n";
        fs::permissions(bin_ / "which", fs::perms::owner_all);
    }
    void no_node_on_path() { fs::remove(bin_ / "node"); }
};

TEST(NodeVersionKey, ReadsTheNumberedPiecesOfAVFolderName) {
    const std::vector<std::pair<std::string, std::vector<std::uint32_t>>> cases = {
        {"v20.11.1", {20, 11, 1}}, {"v18.x", {18}},    {"vtest", {}},           {"v", {}},
        {"20.11.1", {}},           {"v4294967296.3", {3}}, {"v4294967295", {4294967295u}},
        {"v1..2", {1, 2}},         {"v-1.5", {5}},     {"system", {}},
    };
    for (const auto& [name, key] : cases) EXPECT_EQ(bb::node_version_key(name), key) << name;
}

TEST_F(BrowserBridge, NodeFoundOnPathThenTheFixedPlacesThenTheVersionManagers) {
    // `which node` on PATH.
    EXPECT_EQ(find_node({"/nonexistent/node"}), (bin_ / "node").string());

    // Only the first line of what `which` prints, trimmed.
    fake_which("  " + (bin_ / "node").string() + "  \\r\\n/other/node\\n");
    EXPECT_EQ(find_node(), (bin_ / "node").string());

    // `which` naming nothing that exists: the fixed places, in order.
    fake_which("/nonexistent/node\\n");
    const fs::path fixed1 = dir_ / "fixed1/node", fixed2 = dir_ / "fixed2/node";
    touch(fixed2);
    EXPECT_EQ(find_node({fixed1, fixed2}), fixed2.string());
    touch(fixed1);
    EXPECT_EQ(find_node({fixed1, fixed2}), fixed1.string());

    // The version managers, in the order nvm, Volta, fnm.
    const fs::path nvm = dir_ / "nvm", volta = dir_ / "volta", fnm = dir_ / "fnm";
    touch(fnm / "aliases/default/bin/node");
    ::setenv("FNM_DIR", fnm.c_str(), 1);
    EXPECT_EQ(find_node(), (fnm / "aliases/default/bin/node").string());
    ::setenv("VOLTA_HOME", volta.c_str(), 1);
    EXPECT_EQ(find_node(), (fnm / "aliases/default/bin/node").string()) << "no node under VOLTA_HOME yet";
    touch(volta / "bin/node");
    EXPECT_EQ(find_node(), (volta / "bin/node").string());

    ::setenv("NVM_DIR", nvm.c_str(), 1);
    EXPECT_EQ(find_node(), (volta / "bin/node").string()) << "an NVM_DIR without versions is passed over";
    for (const char* v : {"v18.19.0", "v20.11.1", "v9.0.0"}) touch(nvm / "versions/node" / v / "bin/node");
    fs::create_directories(nvm / "versions/node/system");
    EXPECT_EQ(find_node(), (nvm / "versions/node/v20.11.1/bin/node").string());

    // A longer key is the higher version; the highest is returned even when broken.
    fs::create_directories(nvm / "versions/node/v20.11.1.0");
    EXPECT_EQ(find_node(), (nvm / "versions/node/v20.11.1.0/bin/node").string());

    // Nothing anywhere.
    for (const char* v : {"NVM_DIR", "VOLTA_HOME", "FNM_DIR"}) ::unsetenv(v);
    EXPECT_EQ(find_node(), std::nullopt);
}

TEST_F(BrowserBridge, NvmVersionOrder) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"v20", "v20.0"}, "v20.0"},
        {{"v9.0.0", "v18.19.0", "v10.1"}, "v18.19.0"},
        {{"v2.x", "v2.0.1"}, "v2.0.1"},
        {{"vtest", "system", "v0.1"}, "v0.1"},
    };
    ::setenv("FNM_DIR", (dir_ / "none").c_str(), 1);
    no_node_on_path();
    int n = 0;
    for (const auto& [folders, expected] : cases) {
        fs::path nvm = dir_ / ("nvm" + std::to_string(n++));
        for (const auto& f : folders) fs::create_directories(nvm / "versions/node" / f);
        ::setenv("NVM_DIR", nvm.c_str(), 1);
        EXPECT_EQ(find_node(), (nvm / "versions/node" / expected / "bin/node").string()) << expected;
    }
}

TEST_F(BrowserBridge, ScriptCandidatesSkipTargetFoldersAndEndWithTheHomeOnes) {
    std::vector<std::string> got;
    for (auto& p : bb::script_candidates("/a/target/targets", "/h")) got.push_back(p.string());
    EXPECT_EQ(got, (std::vector<std::string>{"/a/plugins/puppeteer/server.js", "/plugins/puppeteer/server.js",
                                             "/h/vorn-puppeteer/server.js",
                                             "/h/Library/Application Support/vorn-puppeteer/server.js"}));

    got.clear();
    for (auto& p : bb::script_candidates("/x/y", "")) got.push_back(p.string());
    EXPECT_EQ(got, (std::vector<std::string>{"/x/y/plugins/puppeteer/server.js", "/x/plugins/puppeteer/server.js",
                                             "/plugins/puppeteer/server.js"}));

    got.clear();
    for (auto& p : bb::script_candidates("/r/s/t/u/v/w/x", "/h")) got.push_back(p.string());
    EXPECT_EQ(got, (std::vector<std::string>{
                       "/r/s/t/u/v/w/x/plugins/puppeteer/server.js", "/r/s/t/u/v/w/plugins/puppeteer/server.js",
                       "/r/s/t/u/v/plugins/puppeteer/server.js", "/r/s/t/u/plugins/puppeteer/server.js",
                       "/r/s/t/plugins/puppeteer/server.js", "/r/s/plugins/puppeteer/server.js",
                       "/h/vorn-puppeteer/server.js", "/h/Library/Application Support/vorn-puppeteer/server.js"}));
}

TEST_F(BrowserBridge, ScriptSearchLogsEachCandidateAndFallsBackToTheResourceFolder) {
    const std::string exe_dir = exe_dir_.string();
    const std::size_t count = bb::script_candidates(exe_dir_, home_.string()).size();

    EXPECT_EQ(bb::find_server_script(*app_), std::nullopt);
    EXPECT_TRUE(logs_.contains(spdlog::level::info, "[Browser Bridge] Searching for server.js from exe_dir=" + exe_dir));
    EXPECT_TRUE(logs_.contains(spdlog::level::info,
                               "[Browser Bridge]   " + (home_ / "vorn-puppeteer/server.js").string() + " — not found"));
    EXPECT_TRUE(logs_.contains(spdlog::level::warn,
                               "[Browser Bridge] server.js not found in " + std::to_string(count) + " locations"));

    // The resource folder comes after every other candidate.
    fs::path res = home_ / "res";
    touch(res / "plugins/puppeteer/server.js");
    app_->resources = res;
    EXPECT_EQ(bb::find_server_script(*app_), res / "plugins/puppeteer/server.js");
    EXPECT_TRUE(logs_.contains(spdlog::level::info,
                               "[Browser Bridge] Found bundled server.js at: " + (res / "plugins/puppeteer/server.js").string()));

    auto script = install_browser_stand_in();
    logs_.clear();
    EXPECT_EQ(bb::find_server_script(*app_), script);
    EXPECT_TRUE(logs_.contains(spdlog::level::info, "[Browser Bridge]   " + script.string() + " — EXISTS"));
    EXPECT_TRUE(logs_.contains(spdlog::level::info, "[Browser Bridge] Found server.js at: " + script.string()));

    // USERPROFILE before HOME.
    ::setenv("USERPROFILE", (dir_ / "profile").c_str(), 1);
    touch(dir_ / "profile/Library/Application Support/vorn-puppeteer/server.js");
    EXPECT_EQ(bb::find_server_script(*app_), dir_ / "profile/Library/Application Support/vorn-puppeteer/server.js");
}

TEST_F(BrowserBridge, ChromeCacheCountsOnlyWithAFolderInIt) {
    const fs::path cache = home_ / ".cache/puppeteer/chrome";
    EXPECT_FALSE(bb::chrome_for_testing_present());
    fs::create_directories(cache);
    touch(cache / "a-file");
    EXPECT_FALSE(bb::chrome_for_testing_present());
    fs::create_directories(dir_ / "elsewhere");
    fs::create_directory_symlink(dir_ / "elsewhere", cache / "linked");
    EXPECT_TRUE(bb::chrome_for_testing_present());
    fs::remove(cache / "linked");
    fs::create_directories(cache / "linux-131");
    EXPECT_TRUE(bb::chrome_for_testing_present());
    ::setenv("USERPROFILE", home_.c_str(), 1);
    ::unsetenv("HOME");
    EXPECT_FALSE(bb::chrome_for_testing_present());
}

TEST_F(BrowserBridge, HealthNeedsTheQuotedWordBridgeAndPuppeteer) {
    EXPECT_FALSE(on_runtime(bb::is_bridge_running()));
    const std::vector<std::pair<HttpPeer::Reply, bool>> cases = {
        {{200, R"({"status":"ok"})"}, false},
        {{200, R"({"bridge":"puppeteer"})"}, true},
        {{200, R"({"kind":"bridge","via":"puppeteer"})"}, true},
        {{500, R"({"bridge":"puppeteer"})"}, true},
        {{200, R"({"bridge":"playwright"})"}, false},
        {{200, R"(bridge puppeteer)", "text/plain"}, false},
    };
    HttpPeer peer({200, "{}"}, 8851);
    for (const auto& [reply, expected] : cases) {
        peer.set_reply(reply);
        EXPECT_EQ(on_runtime(bb::is_bridge_running()), expected) << reply.body;
    }
}

TEST_F(BrowserBridge, FirstStartInstallsThePackagesAndTheBrowserThenStartsTheServer) {
    auto script = install_browser_stand_in();
    start_browser();

    const std::string folder = script.parent_path().string();
    EXPECT_EQ(tool_runs(), (std::vector<std::vector<std::string>>{
                               {"npm", folder, "install"},
                               {"npx", folder, "--no", "puppeteer", "browsers", "install", "chrome"}}));
    EXPECT_EQ(bridge_statuses("browser"), (std::vector<std::string>{"installing", "installing-chrome", "running"}));
    for (const char* line :
         {"[Browser Bridge] npm install completed successfully", "[Browser Bridge] Chrome for Testing installed successfully"})
        EXPECT_TRUE(logs_.contains(spdlog::level::info, line)) << line;
    EXPECT_TRUE(logs_.contains(spdlog::level::info,
                               "[Browser Bridge] node_modules not found — running npm install in " + folder));
    EXPECT_TRUE(logs_.contains(spdlog::level::info,
                               "[Browser Bridge] Starting: " + (bin_ / "node").string() + " " + script.string() +
                                   " --port 8851"));
    EXPECT_EQ(logs_.matching("[Browser Bridge] Server started successfully (took ~").size(), 1u);

    auto starts = records(script, "starts.log");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["argv"], (json{script.string(), "--port", "8851"}));
    EXPECT_EQ(starts[0]["cwd"], folder);
    EXPECT_EQ(slot_pid(kSlot), std::optional<pid_t>(starts[0]["pid"].get<pid_t>()));

    // The server's output lands beside the executable, private to the user.
    EXPECT_TRUE(eventually([&] {
        return slurp_file(exe_dir_ / "bridge-stdout.log") == "browser stand-in listening on 8851\n" &&
               slurp_file(exe_dir_ / "bridge-stderr.log") == "browser stand-in stderr line\n";
    }));
    EXPECT_EQ(fs::status(exe_dir_ / "bridge-stdout.log").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // Prepared once: a later start finds both and installs nothing.
    on_runtime(bb::stop_browser_bridge(app_, state_));
    start_browser();
    EXPECT_EQ(tool_runs().size(), 2u);
    EXPECT_EQ(bridge_statuses("browser"),
              (std::vector<std::string>{"installing", "installing-chrome", "running", "stopped", "running"}));
    EXPECT_EQ(records(script, "starts.log").size(), 2u);
}

TEST_F(BrowserBridge, ALockFileGetsTheCheckedInstall) {
    auto script = install_browser_stand_in();
    std::ofstream(script.parent_path() / "package-lock.json") << "{}";
    fs::create_directories(home_ / ".cache/puppeteer/chrome/linux-1");
    start_browser();
    EXPECT_EQ(tool_runs(), (std::vector<std::vector<std::string>>{{"npm", script.parent_path().string(), "ci", "--ignore-scripts"}}));
    EXPECT_EQ(bridge_statuses("browser"), (std::vector<std::string>{"installing", "running"}));
}

TEST_F(BrowserBridge, AFailedOrMissingNpmEndsTheStartBeforeAnythingRuns) {
    auto script = install_browser_stand_in();
    ::setenv("FAKE_NPM_EXIT", "1", 1);
    start_browser();
    EXPECT_TRUE(logs_.contains(spdlog::level::err, "[Browser Bridge] npm install failed: npm ERR! code E404 (stand-in)\n"));
    EXPECT_EQ(tool_runs().size(), 1u) << "no browser download after a failed install";
    EXPECT_EQ(bridge_statuses("browser"), (std::vector<std::string>{"installing", "error"}));
    EXPECT_TRUE(records(script, "starts.log").empty());

    fs::remove(bin_ / "npm");
    start_browser();
    EXPECT_TRUE(logs_.contains(spdlog::level::err, "[Browser Bridge] Failed to run npm install: No such file or directory"));
    EXPECT_EQ(bridge_statuses("browser"), (std::vector<std::string>{"installing", "error", "installing", "error"}));
    EXPECT_TRUE(records(script, "starts.log").empty());
    EXPECT_FALSE(slot_pid(kSlot));
}

TEST_F(BrowserBridge, AFailedOrMissingBrowserDownloadOnlyWarns) {
    auto script = install_browser_stand_in();
    fs::create_directories(script.parent_path() / "node_modules");
    ::setenv("FAKE_NPX_EXIT", "2", 1);
    start_browser();
    EXPECT_TRUE(logs_.contains(spdlog::level::warn,
                               "[Browser Bridge] Chrome for Testing install failed (continuing — puppeteer may "
                               "auto-download or use system Chrome): stdout=download refused (stand-in)\n "
                               "stderr=npx failed (stand-in)\n"));
    EXPECT_EQ(bridge_statuses("browser"), (std::vector<std::string>{"installing-chrome", "running"}));

    on_runtime(bb::stop_browser_bridge(app_, state_));
    fs::remove(bin_ / "npx");
    start_browser();
    EXPECT_TRUE(logs_.contains(spdlog::level::warn,
                               "[Browser Bridge] Failed to spawn npx puppeteer install: No such file or directory — "
                               "continuing, the bridge may still work via system Chrome"));
    EXPECT_EQ(bridge_statuses("browser"),
              (std::vector<std::string>{"installing-chrome", "running", "stopped", "installing-chrome", "running"}));
}

TEST_F(BrowserBridge, NoNodeNoScriptOrABrokenNodeStartNothing) {
    auto script = install_browser_stand_in();
    prepare(script);
    no_node_on_path();
    start_browser();
    EXPECT_TRUE(logs_.contains(spdlog::level::warn,
                               "[Browser Bridge] Node.js not found — checked PATH, registry App Paths, standard install "
                               "dirs, and version managers (nvm/volta/fnm). Trigger `desktop_install_node` (winget) or "
                               "have the user install from https://nodejs.org/."));

    // The highest nvm version lacks its executable: found anyway, and the spawn fails.
    fs::create_directories(dir_ / "nvm/versions/node/v22.1.0");
    ::setenv("NVM_DIR", (dir_ / "nvm").c_str(), 1);
    touch(dir_ / "volta/bin/node");
    ::setenv("VOLTA_HOME", (dir_ / "volta").c_str(), 1);
    start_browser();
    EXPECT_TRUE(logs_.contains(spdlog::level::info, "[Browser Bridge] Starting: " +
                                                        (dir_ / "nvm/versions/node/v22.1.0/bin/node").string() + " " +
                                                        script.string() + " --port 8851"));
    EXPECT_TRUE(logs_.contains(spdlog::level::err, "[Browser Bridge] Failed to spawn server: No such file or directory"));

    fs::remove_all(home_ / "vorn-puppeteer");
    start_browser();
    EXPECT_TRUE(logs_.contains(spdlog::level::warn, "[Browser Bridge] server.js not found — bridge server will not start"));
    EXPECT_EQ(bridge_statuses("browser"), (std::vector<std::string>{"node-missing", "error", "error"}));
    EXPECT_FALSE(slot_pid(kSlot));
    EXPECT_TRUE(tool_runs().empty());
}

TEST_F(BrowserBridge, AlreadyRunningOrAWrongProcessOnThePort) {
    auto script = install_browser_stand_in();
    prepare(script);
    {
        HttpPeer bridge({200, R"({"bridge":"puppeteer"})"}, 8851);
        start_browser();
        EXPECT_TRUE(logs_.contains(spdlog::level::info, "[Browser Bridge] Already running on port 8851"));
        EXPECT_EQ(bridge_statuses("browser"), std::vector<std::string>{"running"});
        EXPECT_TRUE(records(script, "starts.log").empty());
    }
    // Something else answers: warned about, left alone; the new server cannot take the port and
    // the polls run out with the child kept.
    retime([](core::Timings& t) { t.browser_bridge_start_polls = 24; });
    HttpPeer other({200, R"({"status":"ok"})"}, 8851);
    start_browser();
    EXPECT_TRUE(logs_.contains(spdlog::level::warn, "[Browser Bridge] Port 8851 occupied by wrong process — killing it"));
    EXPECT_TRUE(logs_.contains(spdlog::level::warn,
                               "[Browser Bridge] Server process spawned but health check did not succeed within 12s"));
    EXPECT_EQ(bridge_statuses("browser"), (std::vector<std::string>{"running", "error"}));
    EXPECT_EQ(records(script, "starts.log").size(), 1u);
    EXPECT_TRUE(slot_pid(kSlot));
}

TEST_F(BrowserBridge, AnotherUsersListenerIsNeverTrusted) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to run a listener as uid 65534";
    fs::path foreign = dir_ / "foreign";
    fs::create_directories(foreign);
    fs::permissions(dir_, fs::perms::all);
    fs::permissions(foreign, fs::perms::all);
    auto stand_in = install_stand_in(foreign, "server.py", {{"health_body", {{"bridge", "puppeteer"}}}});
    fs::permissions(stand_in, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    run_stand_in_by_hand(stand_in, 8851, 65534);
    ASSERT_TRUE(eventually([] { return core::loopback_listener_owner(8851) == core::ListenerOwner::foreign; }));

    EXPECT_FALSE(on_runtime(bb::is_bridge_running()));
    auto answer = on_runtime(bridges::browser_bridge_request("browser_open_window", json::object()));
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Browser bridge server not running");

    // A start neither trusts it nor warns about a wrong process: it never sent that process anything.
    auto script = install_browser_stand_in();
    prepare(script);
    retime([](core::Timings& t) { t.browser_bridge_start_polls = 24; });
    start_browser();
    EXPECT_FALSE(logs_.contains(spdlog::level::warn, "[Browser Bridge] Port 8851 occupied by wrong process — killing it"));
    EXPECT_EQ(bridge_statuses("browser"), std::vector<std::string>{"error"});
    EXPECT_TRUE(records(stand_in, "requests.log").empty());
}

TEST_F(BrowserBridge, RestartStopsAndStartsAgainAndQuitStopsTheChild) {
    auto script = install_browser_stand_in();
    prepare(script);
    start_browser();
    auto first = slot_pid(kSlot);
    ASSERT_TRUE(first);

    auto answer = on_runtime(bridges::restart_bridge(app_, state_, "browser"));
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(*answer, json(nullptr));
    EXPECT_EQ(bridge_statuses("browser"), (std::vector<std::string>{"running", "stopped", "running"}));
    EXPECT_TRUE(logs_.contains(spdlog::level::info, "[Browser Bridge] Stopping server (PID: " + std::to_string(*first) + ")"));
    EXPECT_TRUE(process_gone(*first));
    auto second = slot_pid(kSlot);
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);

    on_runtime(bridges::stop_all(app_, state_));
    EXPECT_TRUE(logs_.contains(spdlog::level::info, "[Browser Bridge] Server stopped"));
    EXPECT_TRUE(process_gone(*second));
    EXPECT_FALSE(slot_pid(kSlot));
    EXPECT_FALSE(on_runtime(bb::is_bridge_running()));
}

TEST_F(BrowserBridge, OverlappingStartsInstallAndSpawnOnce) {
    auto script = install_browser_stand_in();
    auto a = start(bb::start_browser_bridge(app_, state_, {}));
    auto b = start(bb::start_browser_bridge(app_, state_, {}));
    a.get();
    b.get();
    EXPECT_EQ(tool_runs().size(), 2u);
    EXPECT_EQ(records(script, "starts.log").size(), 1u);
    EXPECT_EQ(bridge_statuses("browser"), (std::vector<std::string>{"installing", "installing-chrome", "running", "running"}));
}

TEST_F(BrowserBridge, PreparationStartsTheBridgeInTheBackground) {
    auto script = install_browser_stand_in();
    on_runtime(bb::prepare_browser_bridge(app_, state_));
    const std::vector<std::string> lines = logs_.matching("[Bridge prefetch]");
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[Bridge prefetch] Starting background setup (npm install + Chrome for Testing if missing). "
                         "User can do other things while this runs; the first browser_open_window will be fast.",
                         "[Bridge prefetch] Done."}));
    EXPECT_EQ(bridge_statuses("browser"), (std::vector<std::string>{"installing", "installing-chrome", "running"}));
    EXPECT_EQ(records(script, "starts.log").size(), 1u);
}

}  // namespace
