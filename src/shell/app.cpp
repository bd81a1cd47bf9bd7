#include "shell/app.hpp"

#include "bridges/services.hpp"
#include "core/config_file.hpp"
#include "kicad/project_watch.hpp"
#include "core/log.hpp"
#include "core/timings.hpp"
#include "link/loop.hpp"
#include "shell/agent.hpp"
#include "shell/background.hpp"
#include "shell/command_bridge.hpp"
#include "shell/desktop_files.hpp"
#include "shell/diagnostics.hpp"
#include "shell/web_shell.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <future>
#include <iostream>
#include <thread>

#ifndef VORN_VERSION
#define VORN_VERSION "0.0.0"
#endif

namespace vorn::shell {

namespace fs = std::filesystem;
using namespace vorn::core;

namespace {

bool has_arg(const std::vector<std::string>& args, const char* flag) {
    return std::find(args.begin(), args.end(), flag) != args.end();
}

// The application's own log folder (named by its identifier).
fs::path log_dir() {
    const char* data = g_get_user_data_dir();
    return fs::path(data) / "inc.vorn.desktop" / "logs";
}

// The runtime: one thread running one io_context, alive until the process exits. Told that one
// thread runs it, the context queues what that thread posts to itself without a lock and without
// waking its reactor (which would cost a system call per hand-off between two tasks).
struct Runtime {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread{[this] { io.run(); }};
    Executor executor() { return io.get_executor(); }
};

struct SetupOutcome {
    bool ok = false;
};

Task<void> clean_up_then_tell(AppHandlePtr app, AppStatePtr state, std::shared_ptr<std::promise<void>> done) {
    co_await quit_cleanup(std::move(app), std::move(state));
    done->set_value();
}

// The quit of the tray's item and of SIGTERM, SIGHUP and SIGINT (a logout, `systemctl --user
// stop`, a closed terminal, Ctrl-C): the clean-up, then the exit, after which `run` writes the
// shutdown record. The main thread waits for the clean-up, at most quit_cleanup_limit, so the
// bridges' stops (with their grace before SIGKILL) are not cut off by the exit. Main thread only.
void quit(Runtime& rt, const Agent& agent) {
    static bool quitting = false;
    if (quitting) return;
    quitting = true;
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    spawn(rt.executor(), clean_up_then_tell(agent.app, agent.state, done));
    finished.wait_for(timings().quit_cleanup_limit);
    agent.app->request_exit(0);
}

// The signals are turned into main-loop events by GLib (its handler only writes to a wake-up
// descriptor), so the quit runs on the main thread as the tray's does.
void quit_on_signals(std::function<void()> on_signal) {
    auto* handler = new std::function<void()>(std::move(on_signal));  // for the life of the process
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
        g_unix_signal_add(
            sig,
            [](gpointer p) -> gboolean {
                (*static_cast<std::function<void()>*>(p))();
                return G_SOURCE_CONTINUE;
            },
            handler);
    }
}

// The set-up step, on the main thread before the event loop delivers any event.
SetupOutcome setup(WebShell& shell, Runtime& rt, const std::vector<std::string>& args,
                   std::shared_ptr<Agent>& agent_out) {
    auto app = shell.handle();
    AppConfig config = load_config();
    spdlog::info("Config loaded: {} servers", config.servers.size());
    auto auto_connect = auto_connect_servers(config);
    auto state = std::make_shared<AppState>(std::move(config));
    auto agent = std::make_shared<Agent>(build_agent(app, state));
    agent_out = agent;
    shell.set_bridge(std::make_shared<CommandBridge>(agent->window_commands, rt.executor()));

    updater::start_supervisor(rt.executor(), agent->updater);

    if (run_autostart_migration_steps(read_autostart_marker())) {
        bridges::prefetch_browser_bridge(rt.executor(), app, state);
        write_autostart_marker();
    }

    if (!has_arg(args, "--autostart")) {
        shell.show_main_window();
    } else {
        spdlog::info("Launched via autostart — staying hidden in tray");
    }

    std::weak_ptr<Agent> weak = agent;
    quit_on_signals([&rt, weak] {
        if (auto agent = weak.lock()) quit(rt, *agent);
    });
    auto tray = shell.build_tray(agent_tray_items(), [&shell, &rt, weak](const std::string& id) {
        auto agent = weak.lock();
        if (!agent) return;
        auto& app = *agent->app;
        if (id == "show") {
            shell.show_main_window();
        } else if (id == "connect") {
            app.emit("tray-connect", nullptr);
        } else if (id == "disconnect") {
            app.emit("tray-disconnect", nullptr);
        } else if (id == "settings") {
            shell.show_main_window();
            app.emit("tray-settings", nullptr);
        } else if (id == "quit") {
            quit(rt, *agent);
        }
    });
    if (!tray) {
        spdlog::error("Tray set-up failed: {}", tray.error());
        return {};
    }

    auto ex = rt.executor();
    spawn(ex, run_tray_status(app, state));
    bridges::start_bridges_at_setup(ex, app, state);
    for (auto& s : auto_connect) spawn(ex, delayed_ws_start(agent->env, std::move(s)));
    spawn(ex, link::run_supervisor(agent->env));

    auto config_file = config_path();
    if (config_file) start_config_monitor(*config_file, startup_log_path(exe_path()));
    kicad::start_project_watch(ex, state);
    return {true};
}

}  // namespace

void run(int argc, char** argv, EmbeddedSet page) {
    set_engine_settings();  // before any thread
    std::vector<std::string> args(argv, argv + argc);
    const auto exe = exe_path();
    append_lines(startup_log_path(exe), startup_record(args, exe));

    if (has_arg(args, "-ToastActivated")) std::exit(0);
    if (has_arg(args, "--uninstall")) {
        uninstall(std::cerr, exe);
        std::exit(0);
    }
    if (has_arg(args, "--autostart")) std::this_thread::sleep_for(timings().autostart_delay);

    install_panic_hook(crash_log_path(exe));
    // Logging first, so the integration's record reaches the log file too.
    init_logging(log_dir(), 40000, 2);
    if (exe) integrate_desktop(*exe);

    if (!gtk_init_check(&argc, &argv)) {
        std::cerr << "Vorn Desktop: cannot open the display for the window shell\n";
        std::exit(101);
    }
    {
        Runtime rt;
        ShellOptions options;
        options.version = VORN_VERSION;
        if (exe) options.resource_dir = resource_dir_for(*exe);
        WebShell shell(page, options);
        std::shared_ptr<Agent> agent;
        if (setup(shell, rt, args, agent).ok) shell.run();
        append_lines(startup_log_path(exe), shutdown_record(config_path() ? std::optional<fs::path>(*config_path())
                                                                          : std::nullopt));
        // Links and tasks end with the process; the runtime thread is not joined, and the shell
        // is not destroyed, so the tray's image folder goes here.
        shell.remove_tray_image();
        spdlog::default_logger()->flush();
        std::fflush(nullptr);
        std::_Exit(0);
    }
}

}  // namespace vorn::shell
