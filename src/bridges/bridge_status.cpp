#include "bridges/bridge_status.hpp"

#include "bridges/bridge_http.hpp"
#include "bridges/bridge_status_event.hpp"
#include "bridges/browser_bridge.hpp"
#include "bridges/fusion_bridge.hpp"
#include "bridges/kicad_bridge.hpp"
#include "core/timings.hpp"

namespace vorn::bridges {

using namespace vorn::core;
using nlohmann::json;

namespace {

const char* running_text(bool up) { return up ? "running" : "stopped"; }

json status_entry(const char* name, bool up, std::uint16_t port) {
    json e = json::object();
    e["name"] = name;
    e["port"] = port_text(port);
    e["status"] = running_text(up);
    return e;
}

Task<CommandAnswer> statuses_command(json) { co_return co_await get_bridge_statuses(); }

Task<CommandAnswer> restart_command(AppHandlePtr app, AppStatePtr state, json args) {
    auto name = arg_text(args, "name", "restart_bridge");
    if (!name) co_return err(name.error());
    co_return co_await restart_bridge(std::move(app), std::move(state), std::move(*name));
}

}  // namespace

Task<void> run_bridge_status_poller(AppHandlePtr app) {
    co_await sleep_for(timings().bridge_poller_first_wait);
    for (;;) {
        co_await sleep_for(timings().bridge_poller_period);
        const auto& t = timings();
        bool kicad = co_await kicad_bridge::is_bridge_running();
        raise_bridge_status(*app, "kicad", running_text(kicad), port_text(t.kicad_bridge_port));

        auto fusion = co_await fusion_bridge::get_bridge_health();
        json f = status_entry("fusion360", fusion.has_value(), t.fusion_bridge_port);
        f["addin"] = fusion.value_or(false) ? "connected" : "stopped";
        app->emit("bridge-status", f);

        bool browser = co_await browser_bridge::is_bridge_running();
        raise_bridge_status(*app, "browser", running_text(browser), port_text(t.browser_bridge_port));
    }
}

Task<json> get_bridge_statuses() {
    const auto& t = timings();
    bool kicad = co_await kicad_bridge::is_bridge_running();
    bool fusion = (co_await fusion_bridge::get_bridge_health()).has_value();
    bool browser = co_await browser_bridge::is_bridge_running();
    co_return json::array({status_entry("kicad", kicad, t.kicad_bridge_port),
                           status_entry("fusion360", fusion, t.fusion_bridge_port),
                           status_entry("browser", browser, t.browser_bridge_port)});
}

Task<CommandAnswer> restart_bridge(AppHandlePtr app, AppStatePtr state, std::string name) {
    if (name == "kicad") {
        co_await kicad_bridge::stop_kicad_bridge(app, state);
        co_await sleep_for(timings().bridge_restart_pause);
        co_await kicad_bridge::start_kicad_bridge(app, state);
    } else if (name == "fusion360") {
        co_await fusion_bridge::stop_fusion_bridge(app, state);
        co_await sleep_for(timings().bridge_restart_pause);
        co_await fusion_bridge::start_fusion_bridge(app, state);
    } else if (name == "browser") {
        co_await browser_bridge::stop_browser_bridge(app, state);
        co_await sleep_for(timings().bridge_restart_pause);
        co_await browser_bridge::start_browser_bridge(app, state);
    } else {
        co_return err("Unknown bridge: " + name);
    }
    co_return json(nullptr);
}

WindowCommandTable window_commands(AppHandlePtr app, AppStatePtr state) {
    WindowCommandTable table;
    table.push_back({"get_bridge_statuses", TaskCommand([](json args) { return statuses_command(std::move(args)); })});
    table.push_back({"restart_bridge", TaskCommand([app, state](json args) {
                         return restart_command(app, state, std::move(args));
                     })});
    return table;
}

}  // namespace vorn::bridges
