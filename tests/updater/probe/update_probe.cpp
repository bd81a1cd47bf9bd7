// Runs as an installed copy of the agent would: checks the manifest at PROBE_HOST, installs the
// update (PROBE_ATTEMPTS times while attempts fail, once by default) and exits with the code the
// updater asks for. Its "bridge" is a real child process that the quit clean-up stops (the pid goes
// to PROBE_DIR/bridge.pid) and a failed relaunch starts again (a line in PROBE_DIR/bridge-restarted
// per start, with the new pid). With PROBE_SUPERVISOR set, the background supervisor in auto mode
// does the check and the install, and every event the updater raises goes to PROBE_DIR/events (one
// line each: name, a blank, the payload as JSON).
#include "core/config.hpp"
#include "core/process.hpp"
#include "core/program_path.hpp"
#include "core/state.hpp"
#include "core/timings.hpp"
#include "updater/check.hpp"
#include "updater/install.hpp"
#include "updater/updater.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>

using namespace vorn;

namespace {

struct ProbeApp : core::AppHandle {
    boost::asio::io_context* io = nullptr;
    int exit_code = 3;
    std::string events_file;
    void emit(const std::string& name, const nlohmann::json& payload) override {
        if (!events_file.empty()) std::ofstream(events_file, std::ios::app) << name << ' ' << payload.dump() << '\n';
    }
    void show_main_window() override {}
    void set_tray_tooltip(const std::string&) override {}
    void request_exit(int code) override {
        exit_code = code;
        io->stop();
    }
};

core::Task<void> run(std::shared_ptr<ProbeApp> app, updater::QuitCleanup cleanup, std::string host) {
    auto status = updater::make_status("1.0.0");
    auto checked = co_await updater::check_for_update(app, status, "1.0.0", updater::manifest_url(host));
    if (!checked) {
        std::fprintf(stderr, "check: %s\n", checked.error().c_str());
        app->request_exit(4);
        co_return;
    }
    const char* n = std::getenv("PROBE_ATTEMPTS");
    for (int attempt = 0, attempts = n ? std::atoi(n) : 1; attempt < attempts; ++attempt) {
        auto installed = co_await updater::download_and_install(app, status, "1.0.0", cleanup);
        if (installed) co_return;
        std::fprintf(stderr, "install: %s\n", installed.error().c_str());
    }
    app->request_exit(5);
}

using Bridge = std::shared_ptr<std::optional<core::ChildProcess>>;

core::Task<void> start_bridge(Bridge bridge, core::SpawnOptions opts, std::string dir) {
    if (auto c = core::spawn_process(opts); c) {
        bridge->emplace(std::move(*c));
        std::ofstream(dir + "/bridge-restarted", std::ios::app) << (*bridge)->pid() << "\n";
    }
    co_return;
}

core::Task<updater::Restore> stop_bridge(Bridge bridge, core::SpawnOptions opts, std::string dir) {
    (*bridge)->kill();
    co_await (*bridge)->wait_exit();
    std::ofstream(dir + "/bridge-stopped") << "stopped\n";
    co_return [bridge, opts, dir] { return start_bridge(bridge, opts, dir); };
}

}  // namespace

int main() {
    (void)core::program_path();  // taken at start, as the agent does
    const char* host = std::getenv("PROBE_HOST");
    const char* dir = std::getenv("PROBE_DIR");
    if (!host || !dir) return 2;
    boost::asio::io_context io;
    auto app = std::make_shared<ProbeApp>();
    app->io = &io;

    core::SpawnOptions bridge_opts;
    bridge_opts.argv = {"sleep", "300"};
    auto bridge = std::make_shared<std::optional<core::ChildProcess>>();
    if (auto c = core::spawn_process(bridge_opts); c) bridge->emplace(std::move(*c));
    else return 2;
    std::ofstream(std::string(dir) + "/bridge.pid") << (*bridge)->pid();

    updater::QuitCleanup cleanup = [bridge, bridge_opts, d = std::string(dir)]() -> core::Task<updater::Restore> {
        return stop_bridge(bridge, bridge_opts, d);
    };

    if (std::getenv("PROBE_SUPERVISOR")) {
        app->events_file = std::string(dir) + "/events";
        core::Timings t = core::timings();
        t.update_first_check_delay = std::chrono::milliseconds(0);
        core::set_timings(t);
        auto config = core::AppConfig::defaults();
        config.update_mode = core::UpdateMode::auto_;
        auto u = std::make_shared<updater::Updater>();
        u->app = app;
        u->state = std::make_shared<core::AppState>(std::move(config));
        u->status = updater::make_status("1.0.0");
        u->current_version = "1.0.0";
        u->quit_cleanup = cleanup;
        u->update_host = host;
        updater::start_supervisor(io.get_executor(), u);
        io.run();
        return app->exit_code;
    }
    boost::asio::co_spawn(io, run(app, cleanup, host), boost::asio::detached);
    io.run();
    return app->exit_code;
}
