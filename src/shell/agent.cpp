#include "shell/agent.hpp"

#include "commands/file_handler.hpp"
#include "shell/command_bridge.hpp"
#include "shell/server_commands.hpp"

namespace vorn::shell {

using namespace vorn::core;

commands::Services build_services(AppHandlePtr app, AppStatePtr state) {
    (void)app;
    (void)state;
    commands::Services s;
    // KiCad IPC ("kicad_ipc"): kicad::add_services(s, ...) once its room exposes the entry.
    // Desktop ("desktop", caption): desktop::add_services(s, ...).
    // Bridges ("kicad", "fusion360", "browser"): bridges::add_services(s, ...).
    // Project watch (set_project_watch, trigger_project_watch): kicad::add_watch_services(s, ...).
    return s;
}

Agent build_agent(AppHandlePtr app, AppStatePtr state) {
    Agent a;
    a.app = app;
    a.state = state;
    auto dispatcher = std::make_shared<commands::Dispatcher>(state, build_services(app, state));
    a.dispatcher = dispatcher;

    link::RequestHandlers h;
    h.command = [dispatcher](AppHandlePtr app, AppStatePtr, WsContext ctx, WsMessage msg) {
        return dispatcher->handle_command(std::move(app), std::move(ctx), std::move(msg));
    };
    h.send_files = &commands::handle_send_files;
    h.pull_files = &commands::handle_pull_files;
    h.pull_file_streamed = &commands::handle_pull_file_streamed;
    a.env = std::make_shared<link::LinkEnv>(link::LinkEnv{app, state, std::move(h)});

    a.window_commands = concat_tables({
        shell_window_commands(a.env),
        // Bridges: bridges::window_commands(app, state) (restart_bridge, get_bridge_statuses).
        // Project watch: kicad::window_commands(app, state) (trigger_project_watch).
        // Updater: updater::window_commands(app, state, status) (updater_*).
    });
    return a;
}

}  // namespace vorn::shell
