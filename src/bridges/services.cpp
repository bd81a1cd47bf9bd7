#include "bridges/services.hpp"

#include "bridges/bridge_status.hpp"
#include "bridges/browser_bridge.hpp"
#include "commands/browser_app.hpp"
#include "bridges/forwarding.hpp"
#include "bridges/fusion_bridge.hpp"
#include "bridges/kicad_bridge.hpp"
#include "core/timings.hpp"

namespace vorn::bridges {

using namespace vorn::core;

namespace {

Task<void> delayed_kicad_start(AppHandlePtr app, AppStatePtr state) {
    co_await sleep_for(timings().kicad_bridge_start_delay);
    co_await kicad_bridge::start_kicad_bridge(app, state);
}

Task<void> delayed_fusion_start(AppHandlePtr app, AppStatePtr state) {
    co_await sleep_for(timings().fusion_bridge_start_delay);
    co_await fusion_bridge::start_fusion_bridge(app, state);
}

}  // namespace

commands::BridgeForwarding forwarding(AppStatePtr state) {
    commands::BridgeForwarding f;
    f.kicad_request = [](std::string command, nlohmann::json args) {
        return kicad_bridge_request(std::move(command), std::move(args));
    };
    f.start_kicad = [state](AppHandlePtr app) { return kicad_bridge::start_kicad_bridge(std::move(app), state); };
    f.fusion_request = [](std::string command, nlohmann::json args) {
        return fusion_bridge_request(std::move(command), std::move(args));
    };
    f.browser_request = [](std::string command, nlohmann::json args) {
        return browser_bridge_request(std::move(command), std::move(args));
    };
    f.find_node = [] { return browser_bridge::find_node(); };
    f.start_browser = [state](AppHandlePtr app) { return browser_bridge::start_browser_bridge(std::move(app), state); };
    return f;
}

void add_services(commands::Services& services, AppStatePtr state) {
    services.handle_kicad_command = [state](AppHandlePtr app, const WsContext& ctx, const WsMessage& msg,
                                            const CommandPayload& payload) {
        return commands::handle_kicad_command(std::move(app), ctx, msg, payload, forwarding(state));
    };
    services.handle_fusion_command = [state](AppHandlePtr app, const WsContext& ctx, const WsMessage& msg,
                                             const CommandPayload& payload) {
        return commands::handle_fusion_command(std::move(app), ctx, msg, payload, forwarding(state));
    };
    services.handle_browser_command = [state](AppHandlePtr app, const WsContext& ctx, const WsMessage& msg,
                                              const CommandPayload& payload) {
        return commands::handle_browser_command(std::move(app), ctx, msg, payload, forwarding(state));
    };
}

void start_bridges_at_setup(Executor ex, AppHandlePtr app, AppStatePtr state) {
    spawn(ex, delayed_kicad_start(app, state));
    spawn(ex, delayed_fusion_start(app, state));
    spawn(ex, run_bridge_status_poller(app));
}

void prefetch_browser_bridge(Executor ex, AppHandlePtr app, AppStatePtr state) {
    spawn(ex, browser_bridge::prepare_browser_bridge(std::move(app), std::move(state)));
}

Task<void> stop_all(AppHandlePtr app, AppStatePtr state) {
    co_await kicad_bridge::stop_kicad_bridge(app, state);
    co_await fusion_bridge::stop_fusion_bridge(app, state);
    co_await browser_bridge::stop_browser_bridge(app, state);
}

}  // namespace vorn::bridges
