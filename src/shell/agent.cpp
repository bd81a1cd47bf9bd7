#include "shell/agent.hpp"

#include "bridges/bridge_status.hpp"
#include "bridges/services.hpp"
#include "commands/file_handler.hpp"
#include "desktop/services.hpp"
#include "kicad/watch_commands.hpp"
#include "updater/updater.hpp"
#include "shell/background.hpp"
#include "shell/command_bridge.hpp"
#include "shell/server_commands.hpp"

namespace vorn::shell {

using namespace vorn::core;

commands::Services build_services(AppHandlePtr app, AppStatePtr state) {
    (void)app;
    commands::Services s;
    desktop::add_services(s);
    bridges::add_services(s, state);
    kicad::add_services(s, state);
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

    a.updater = std::make_shared<updater::Updater>();
    a.updater->app = app;
    a.updater->state = state;
    a.updater->status = updater::make_status(updater::app_version());
    a.updater->quit_cleanup = [app, state]() { return quit_cleanup_for_relaunch(app, state); };

    a.window_commands = concat_tables({
        shell_window_commands(a.env),
        bridges::window_commands(app, state),
        kicad::window_commands(state),
        updater::window_commands(a.updater),
    });
    return a;
}

}  // namespace vorn::shell
