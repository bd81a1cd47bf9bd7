#include "bridges/browser_bridge.hpp"

#include "bridges/bridge_child.hpp"
#include "bridges/bridge_http.hpp"
#include "bridges/bridge_status_event.hpp"
#include "core/timings.hpp"

namespace vorn::bridges::browser_bridge {

using namespace vorn::core;

Task<bool> is_bridge_running() {
    auto r = co_await bridge_http(timings().browser_bridge_port, "/health", std::nullopt, timings().bridge_health_limit);
    if (!r.answered()) co_return false;
    const std::string& body = r.response.body;
    co_return body.find("\"bridge\"") != std::string::npos && body.find("puppeteer") != std::string::npos;
}

Task<void> stop_browser_bridge(AppHandlePtr app, AppStatePtr state) {
    // Named: g++ 12 destroys a lambda temporary of a co_await expression twice.
    std::function<void()> stopped = [app] { emit_bridge_status(*app, "stopped"); };
    co_await stop_child(state, &AppState::browser_bridge_process, "[Browser Bridge]", std::move(stopped));
}

void emit_bridge_status(AppHandle& app, const std::string& status) {
    raise_bridge_status(app, "browser", status, port_text(timings().browser_bridge_port));
}

}  // namespace vorn::bridges::browser_bridge
