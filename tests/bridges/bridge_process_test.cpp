// Which bridge scripts run, and how a bridge ends: scripts others could change are refused and the
// search goes on, a stop ends the bridge's whole process group (a child that ignores SIGTERM
// included), a stop finds a bridge of the user's own that an earlier run left listening, and the
// browser bridge's log files never follow what lies at their names.
#include "browser_fixture.hpp"
#include "bridges/bridge_status.hpp"
#include "bridges/browser_bridge.hpp"
#include "bridges/kicad_bridge.hpp"
#include "bridges/script_trust.hpp"
#include "core/port_owner.hpp"

#include <sys/stat.h>
#include <unistd.h>

using namespace vorn;
using namespace vorn::test;
using nlohmann::json;
namespace bb = vorn::bridges::browser_bridge;

namespace {

constexpr auto all = fs::perms::all;

void chmod(const fs::path& p, unsigned mode) { fs::permissions(p, static_cast<fs::perms>(mode)); }

class BridgeProcesses : public BridgeFixture {
protected:
    void SetUp() override {
        BridgeFixture::SetUp();
        retime([](core::Timings& t) { t.bridge_stop_grace = 300ms; });
    }
    void TearDown() override {
        // Children the stand-ins started, should a case fail before they were ended.
        for (pid_t pid : children_) ::kill(pid, SIGKILL);
        BridgeFixture::TearDown();
    }
    void start_kicad() { on_runtime(bridges::kicad_bridge::start_kicad_bridge(app_, state_)); }
    void stop_kicad() { on_runtime(bridges::kicad_bridge::stop_kicad_bridge(app_, state_)); }
    // The stand-in's pid and its child's from the last start record beside `script`.
    std::pair<pid_t, pid_t> last_start(const fs::path& script) {
        auto starts = records(script, "starts.log");
        EXPECT_FALSE(starts.empty());
        if (starts.empty()) return {-1, -1};
        auto& s = starts.back();
        pid_t child = s.contains("child") ? s["child"].get<pid_t>() : -1;
        if (child > 0) children_.push_back(child);
        return {s["pid"].get<pid_t>(), child};
    }
    bool kicad_up() { return on_runtime(bridges::kicad_bridge::is_bridge_running()); }
    std::vector<pid_t> children_;
};

TEST_F(BridgeProcesses, OnlyScriptsNobodyElseCanChangeMayRun) {
    // A shared folder W (as /tmp is) with the executable three levels below it.
    const fs::path w = dir_ / "w", exe_dir = w / "a/b/c";
    fs::create_directories(exe_dir);
    auto place = [](const fs::path& script) {
        fs::create_directories(script.parent_path());
        std::ofstream(script) << "print()\n";
        chmod(script, 0644);
        return script;
    };
    const fs::path home_script = place(home_ / "Vorn/vorn-desktop/plugins/kicad/server.py");
    const fs::path kicad_dir = home_script.parent_path(), plugins = kicad_dir.parent_path();
    const fs::path beside = place(w / "a/plugins/kicad/server.py");
    const fs::path above = place(w / "plugins/kicad/server.py");
    const fs::path folder_named_script = home_ / "odd/server.py";
    fs::create_directories(folder_named_script);
    auto refusal = [&](const fs::path& p) { return bridges::script_refusal(p, home_, exe_dir); };
    auto writable = [](const fs::path& p) { return p.string() + " is writable by group or others"; };

    struct Case {
        std::string what;
        std::function<void()> arrange;
        fs::path script;
        std::optional<std::string> refused;
    };
    std::vector<Case> cases = {
        {"the user's copy under HOME", [] {}, home_script, std::nullopt},
        {"a script anyone may write", [&] { chmod(home_script, 0666); }, home_script, writable(home_script)},
        {"a script the group may write", [&] { chmod(home_script, 0664); }, home_script, writable(home_script)},
        {"a folder anyone may write", [&] { chmod(home_script, 0644), chmod(plugins, 0777); }, home_script,
         writable(plugins)},
        {"a folder the group may write", [&] { chmod(plugins, 0775); }, home_script, writable(plugins)},
        // HOME is the trusted root: what is above it is not looked at.
        {"a shared folder above HOME", [&] { chmod(plugins, 0755), chmod(dir_, 0777); }, home_script, std::nullopt},
        {"HOME itself shared", [&] { chmod(dir_, 0700), chmod(home_, 0777); }, home_script, writable(home_)},
        // So is the folder that holds the executable: the copy beside it runs while W is shared,
        // and the one planted in W itself does not.
        {"beside the executable", [&] { chmod(home_, 0755), chmod(w, 0777); }, beside, std::nullopt},
        {"planted in the shared folder", [] {}, above, writable(w)},
        {"a folder named like the script", [] {}, folder_named_script,
         folder_named_script.string() + " is not a regular file"},
    };
    // Owners other than the user and root: only root can give a file away.
    if (::getuid() == 0) {
        auto give = [](const fs::path& p, uid_t uid) { EXPECT_EQ(::chown(p.c_str(), uid, uid), 0) << p; };
        cases.push_back({"another user's script", [&] { chmod(w, 0755), give(above, 65534); }, above,
                         above.string() + " belongs to another user (uid 65534)"});
        cases.push_back({"another user's folder", [&] { give(above, 0), give(w / "plugins", 65534); }, above,
                         (w / "plugins").string() + " belongs to another user (uid 65534)"});
    }
    for (const auto& c : cases) {
        c.arrange();
        EXPECT_EQ(refusal(c.script), c.refused) << c.what;
    }
}

TEST_F(BridgeProcesses, PlantedScriptsAreRefusedWhileTheUsersOwnCopyRuns) {
    // The resource folder's copy is writable by anyone, the first HOME layout lies in a folder
    // anyone may write; the user's own copy is the second HOME layout.
    auto bundled = install_stand_in(home_ / "res", "plugins/kicad/server.py");
    chmod(bundled, 0666);
    app_->resources = home_ / "res";
    auto planted = install_kicad_in_home();
    chmod(home_ / "Vorn", 0777);
    auto own = install_stand_in(home_ / "Github/vorn-desktop", "plugins/kicad/server.py");

    start_kicad();
    EXPECT_EQ(bridge_statuses("kicad"), std::vector<std::string>{"running"});
    EXPECT_EQ(records(own, "starts.log").size(), 1u);
    EXPECT_TRUE(records(planted, "starts.log").empty());
    EXPECT_TRUE(records(bundled, "starts.log").empty());
    const std::string bundled_line =
        "[KiCad Bridge] Skipping " + bundled.string() + ": " + bundled.string() + " is writable by group or others";
    const std::string planted_line = "[KiCad Bridge] Skipping " + planted.string() + ": " + (home_ / "Vorn").string() +
                                     " is writable by group or others";
    EXPECT_TRUE(logs_.contains(spdlog::level::warn, bundled_line));
    EXPECT_TRUE(logs_.contains(spdlog::level::warn, planted_line));
    EXPECT_EQ(logs_.matching("Skipping").size(), 2u) << "each refusal is logged once";
    EXPECT_TRUE(logs_.contains(spdlog::level::info, "[KiCad Bridge] Starting: " + (bin_ / "python3").string() + " " +
                                                        own.string() + " --port 8772"));

    // With every copy refused there is no script at all.
    stop_kicad();
    chmod(own, 0666);
    start_kicad();
    EXPECT_TRUE(logs_.contains(spdlog::level::warn, "[KiCad Bridge] server.py not found — bridge server will not auto-start"));
    EXPECT_EQ(records(own, "starts.log").size(), 1u);
}

TEST_F(BridgeProcesses, AStopEndsTheBridgesGroupWithAChildThatIgnoresSigterm) {
    auto script = install_kicad_in_home({{"child", "ignore-term"}});
    start_kicad();
    auto [bridge, child] = last_start(script);
    ASSERT_GT(child, 0);
    EXPECT_EQ(core::proc_stat(bridge)->pgrp, bridge) << "the bridge leads a group of its own";
    EXPECT_EQ(core::proc_stat(child)->pgrp, bridge);
    EXPECT_TRUE(process_alive(child));

    stop_kicad();
    EXPECT_TRUE(process_gone(bridge));
    // The child is the init process's to reap now: ended is what counts.
    EXPECT_TRUE(eventually([&] { return !process_alive(child); }, 5s));
    EXPECT_EQ(bridge_statuses("kicad"), (std::vector<std::string>{"running", "stopped"}));
    EXPECT_TRUE(logs_.contains(spdlog::level::info, "[KiCad Bridge] Stopping server (PID: " + std::to_string(bridge) + ")"));
}

TEST_F(BridgeProcesses, ABridgeAnEarlierRunLeftListeningIsStoppedAndRestarted) {
    auto script = install_kicad_in_home({{"child", "plain"}});
    // As an earlier run of the agent left it: leading a group of its own, nobody's child here.
    core::SpawnOptions opts;
    opts.argv = {real_python().string(), fs::canonical(script).string(), "--port", "8772"};
    opts.new_process_group = true;
    auto left = core::spawn_process(opts);
    ASSERT_TRUE(left.ok()) << left.error();
    const pid_t earlier = left->pid();
    hand_started_.push_back(std::move(*left));
    ASSERT_TRUE(eventually([&] { return kicad_up(); }));
    auto [pid, child] = last_start(script);
    ASSERT_EQ(pid, earlier);

    start_kicad();  // finds it healthy and leaves it as it is
    EXPECT_TRUE(logs_.contains(spdlog::level::info, "[KiCad Bridge] Already running on port 8772"));
    EXPECT_FALSE(slot_pid(kKicadSlot));

    auto done = on_runtime(bridges::restart_bridge(app_, state_, "kicad"));
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_TRUE(logs_.contains(spdlog::level::info, "[KiCad Bridge] Stopping server (PID: " + std::to_string(earlier) + ")"));
    EXPECT_FALSE(process_alive(earlier));
    EXPECT_TRUE(eventually([&] { return !process_alive(child); }, 5s)) << "its group went with it";
    EXPECT_EQ(bridge_statuses("kicad"), (std::vector<std::string>{"running", "stopped", "running"}));
    auto now = slot_pid(kKicadSlot);
    ASSERT_TRUE(now);
    EXPECT_EQ(last_start(script).first, *now);
}

TEST_F(BridgeProcesses, AnOwnListenerThatIsNoBridgeIsLeftAlone) {
    core::SpawnOptions opts;
    opts.argv = {real_python().string(), "-m", "http.server", "8772", "--bind", "127.0.0.1"};
    opts.new_process_group = true;
    auto other = core::spawn_process(opts);
    ASSERT_TRUE(other.ok()) << other.error();
    const pid_t pid = other->pid();
    hand_started_.push_back(std::move(*other));
    ASSERT_TRUE(eventually([&] { return kicad_up(); }));

    logs_.clear();
    stop_kicad();
    EXPECT_TRUE(process_alive(pid));
    EXPECT_TRUE(logs_.matching("Bridge]").empty());
    EXPECT_TRUE(bridge_events().empty());
}

class BrowserLogs : public BrowserFixture {
protected:
    void TearDown() override {
        for (const char* f : {"bridge-stdout.log", "bridge-stderr.log"}) fs::remove(exe_dir_ / f);
        BrowserFixture::TearDown();
    }
};

TEST_F(BrowserLogs, ALinkOrPipeAtALogsNameIsNotFollowedAndAnOldLogBecomesPrivate) {
    auto script = install_browser_stand_in();
    prepare(script);
    const fs::path out = exe_dir_ / "bridge-stdout.log", errs = exe_dir_ / "bridge-stderr.log";
    const fs::path victim = dir_ / "victim.txt";
    std::ofstream(victim) << "precious";
    fs::create_symlink(victim, out);
    ASSERT_EQ(::mkfifo(errs.c_str(), 0666), 0);

    start_browser();
    EXPECT_EQ(bridge_statuses("browser"), std::vector<std::string>{"running"});
    EXPECT_TRUE(logs_.contains(spdlog::level::warn,
                               "[Browser Bridge] Not writing bridge output to " + out.string() + ": it is a symbolic link"));
    EXPECT_TRUE(logs_.contains(spdlog::level::warn,
                               "[Browser Bridge] Not writing bridge output to " + errs.string() + ": it is not a regular file"));
    EXPECT_EQ(slurp_file(victim), "precious");
    EXPECT_TRUE(fs::is_symlink(out));
    on_runtime(bb::stop_browser_bridge(app_, state_));

    // Old logs readable by everyone are emptied and made the user's alone before the bridge writes.
    fs::remove(out);
    fs::remove(errs);
    for (const auto& f : {out, errs}) {
        std::ofstream(f) << "an earlier run's output\n";
        chmod(f, 0644);
    }
    start_browser();
    EXPECT_TRUE(eventually([&] {
        return slurp_file(out) == "browser stand-in listening on 8851\n" &&
               slurp_file(errs) == "browser stand-in stderr line\n";
    }));
    for (const auto& f : {out, errs})
        EXPECT_EQ(fs::status(f).permissions() & all, fs::perms::owner_read | fs::perms::owner_write) << f;
}

TEST_F(BrowserLogs, PlantedBrowserScriptIsRefusedAndTheNextCandidateFound) {
    auto planted = install_browser_stand_in();
    chmod(planted.parent_path(), 0777);
    fs::path own = home_ / "Library/Application Support/vorn-puppeteer/server.js";
    fs::create_directories(own.parent_path());
    fs::copy_file(planted, own);
    chmod(own, 0755);

    EXPECT_EQ(bb::find_server_script(*app_), own);
    EXPECT_TRUE(logs_.contains(spdlog::level::info, "[Browser Bridge]   " + planted.string() + " — EXISTS"));
    EXPECT_TRUE(logs_.contains(spdlog::level::warn, "[Browser Bridge] Skipping " + planted.string() + ": " +
                                                        planted.parent_path().string() + " is writable by group or others"));
    EXPECT_TRUE(logs_.contains(spdlog::level::info, "[Browser Bridge] Found server.js at: " + own.string()));
}

}  // namespace
