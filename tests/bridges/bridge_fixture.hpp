// A running agent runtime for the bridge tests: one runtime thread, a recording window that may
// report a resource folder, shared state, scaled timings, a temporary HOME, a PATH whose first
// folder the test controls, and helpers to lay the stand-in bridge out on the search path.
// The bridges' fixed ports are held by one test at a time (CTest resource lock).
#pragma once

#include "bridges/services.hpp"
#include "core/state.hpp"
#include "core/timings.hpp"
#include "support/log_capture.hpp"
#include "support/recording_app.hpp"
#include "support/recording_writer.hpp"
#include "support/settle_pools.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vorn::test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The state slots of the two Python bridges' processes.
constexpr auto kKicadSlot = &core::AppState::kicad_bridge_process;
constexpr auto kFusionSlot = &core::AppState::fusion_bridge_process;

class BridgeApp : public RecordingApp {
public:
    std::optional<fs::path> resource_dir() const override { return resources; }
    std::optional<fs::path> resources;
};

inline core::Timings bridge_timings() {
    core::Timings t;
    t.text_send_limit = 2s;
    t.bridge_health_limit = 1s;
    t.bridge_start_poll = 50ms;
    // Generous: an interpreter takes seconds to come up on a loaded machine. Cases that wait for
    // the polls to run out lower these.
    t.python_bridge_start_polls = 400;
    t.browser_bridge_start_polls = 400;
    t.bridge_restart_pause = 20ms;
    t.bridge_poller_first_wait = 200ms;
    t.bridge_poller_period = 100ms;
    t.kicad_bridge_start_delay = 50ms;
    t.fusion_bridge_start_delay = 100ms;
    return t;
}

// The first python3 of the test's own PATH, as the real interpreter behind the stand-ins.
inline fs::path real_python() {
    for (const char* c : {"/usr/bin/python3", "/usr/local/bin/python3"})
        if (fs::exists(c)) return c;
    std::stringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
    std::string dir;
    while (std::getline(path, dir, ':'))
        if (!dir.empty() && fs::exists(fs::path(dir) / "python3")) return fs::path(dir) / "python3";
    return "python3";
}

inline fs::path real_tool(const std::string& name) {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"})
        if (fs::exists(fs::path(dir) / name)) return fs::path(dir) / name;
    return name;
}

class BridgeFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Bridge scripts only run from folders nobody else may write: nothing here is made group-
        // or world-writable unless a case says so.
        ::umask(022);
        char tmpl[] = "/tmp/vorn-bridges-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        home_ = dir_ / "home";
        bin_ = dir_ / "bin";
        fs::create_directories(home_);
        fs::create_directories(bin_);
        // PATH is this folder alone: the tests decide which programs the agent finds.
        fs::create_symlink(real_python(), bin_ / "python3");
        fs::create_symlink(real_tool("which"), bin_ / "which");
        fs::create_symlink(fs::path(VORN_PEERS_DIR) / "fake-notify-send", bin_ / "notify-send");
        for (const char* name : {"PATH", "HOME", "USERPROFILE", "NVM_DIR", "VOLTA_HOME", "FNM_DIR"}) {
            const char* v = std::getenv(name);
            saved_env_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        ::setenv("PATH", bin_.c_str(), 1);
        ::setenv("HOME", home_.c_str(), 1);
        ::unsetenv("USERPROFILE");
        ::setenv("FAKE_NOTIFY_LOG", (dir_ / "notify.log").c_str(), 1);
        core::set_timings(timings_);
        state_ = std::make_shared<core::AppState>(core::AppConfig{});
        runtime_ = std::thread([this] { io_.run(); });
    }

    void TearDown() override {
        on_runtime(bridges::stop_all(app_, state_));
        for (auto& child : hand_started_) {
            child.kill();
            on_runtime(child.wait_exit());
        }
        hand_started_.clear();
        work_.reset();
        io_.stop();
        if (runtime_.joinable()) runtime_.join();
        settle_pools();
        std::error_code ec;
        fs::remove_all(dir_, ec);
        for (auto& [name, value] : saved_env_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

    // Only while nothing runs on the runtime.
    void retime(const std::function<void(core::Timings&)>& change) {
        change(timings_);
        core::set_timings(timings_);
    }

    template <class T>
    T on_runtime(core::Task<T> t) {
        return start(std::move(t)).get();
    }
    void on_runtime(core::Task<void> t) { start(std::move(t)).get(); }

    // Results need not be default-constructible: the task hands its value over itself.
    template <class T>
    static core::Task<void> deliver(core::Task<T> t, std::shared_ptr<std::promise<T>> p) {
        try {
            p->set_value(co_await std::move(t));
        } catch (...) {
            p->set_exception(std::current_exception());
        }
    }
    template <class T>
    std::future<T> start(core::Task<T> t) {
        auto p = std::make_shared<std::promise<T>>();
        auto f = p->get_future();
        boost::asio::co_spawn(io_, deliver(std::move(t), p), boost::asio::detached);
        return f;
    }
    std::future<void> start(core::Task<void> t) {
        auto p = std::make_shared<std::promise<void>>();
        auto f = p->get_future();
        boost::asio::co_spawn(io_, std::move(t), [p](std::exception_ptr e) {
            if (e) p->set_exception(e);
            else p->set_value();
        });
        return f;
    }

    // Copies the stand-in to `folder`/`relative` with the given settings; returns the script path.
    fs::path install_stand_in(const fs::path& folder, const std::string& relative,
                              const nlohmann::json& settings = nlohmann::json::object()) {
        fs::path script = folder / relative;
        fs::create_directories(script.parent_path());
        fs::copy_file(fs::path(VORN_PEERS_DIR) / "fake_bridge.py", script, fs::copy_options::overwrite_existing);
        fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
        configure(script, settings);
        return script;
    }
    fs::path install_kicad_in_home(const nlohmann::json& settings = nlohmann::json::object()) {
        return install_stand_in(home_ / "Vorn/vorn-desktop", "plugins/kicad/server.py", settings);
    }
    fs::path install_fusion_in_home(const nlohmann::json& settings = nlohmann::json::object()) {
        return install_stand_in(home_ / "Vorn/vorn-desktop", "plugins/fusion360/server.py", settings);
    }
    static void configure(const fs::path& script, const nlohmann::json& settings) {
        std::ofstream(script.parent_path() / "stand-in.json") << settings.dump();
    }

    // The JSON lines a stand-in wrote beside `script` into `log` ("starts.log", "requests.log").
    static std::vector<nlohmann::json> records(const fs::path& script, const std::string& log) {
        std::vector<nlohmann::json> out;
        std::ifstream in(script.parent_path() / log);
        std::string line;
        while (std::getline(in, line))
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        return out;
    }

    // Starts the stand-in by hand (not through the agent) on `port`, optionally as another user.
    pid_t run_stand_in_by_hand(const fs::path& script, std::uint16_t port, std::optional<int> as_uid = std::nullopt) {
        core::SpawnOptions opts;
        opts.argv = {real_python().string(), script.string(), "--port", std::to_string(port)};
        if (as_uid) {
            opts.argv.push_back("--as-uid");
            opts.argv.push_back(std::to_string(*as_uid));
        }
        auto child = core::spawn_process(opts);
        EXPECT_TRUE(child.ok()) << (child ? "" : child.error());
        if (!child) return -1;
        pid_t pid = child->pid();
        hand_started_.push_back(std::move(*child));
        return pid;
    }

    std::vector<nlohmann::json> bridge_events() {
        std::vector<nlohmann::json> out;
        for (auto& e : app_->events_named("bridge-status")) out.push_back(e.payload);
        return out;
    }
    std::vector<std::string> bridge_statuses(const std::string& name) {
        std::vector<std::string> out;
        for (auto& e : bridge_events())
            if (e["name"] == name) out.push_back(e["status"]);
        return out;
    }
    std::optional<pid_t> slot_pid(core::Mutex<std::optional<core::ChildProcess>> core::AppState::*slot) {
        auto g = ((*state_).*slot).lock_blocking();
        if (!g->has_value()) return std::nullopt;
        return (*g)->pid();
    }

    static bool process_alive(pid_t pid) {
        // A zombie still has its /proc entry, with state Z.
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        if (!stat) return false;
        std::string s((std::istreambuf_iterator<char>(stat)), {});
        auto close = s.rfind(')');
        return close != std::string::npos && close + 2 < s.size() && s[close + 2] != 'Z';
    }
    static bool process_gone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

    bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (pred()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return pred();
    }

    // Declared first so it is destroyed last.
    boost::asio::io_context io_;
    core::Timings timings_ = bridge_timings();
    LogCapture logs_;
    fs::path dir_, home_, bin_;
    std::shared_ptr<BridgeApp> app_ = std::make_shared<BridgeApp>();
    core::AppStatePtr state_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
    std::vector<core::ChildProcess> hand_started_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};
    std::thread runtime_;
};

}  // namespace vorn::test
