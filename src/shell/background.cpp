#include "shell/background.hpp"

#include "bridges/browser_bridge.hpp"
#include "bridges/fusion_bridge.hpp"
#include "bridges/kicad_bridge.hpp"
#include "bridges/services.hpp"
#include "core/timings.hpp"
#include "kicad/kicad_ipc.hpp"
#include "link/loop.hpp"
#include "shell/diagnostics.hpp"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <thread>

namespace vorn::shell {

namespace fs = std::filesystem;
using namespace vorn::core;

std::string tray_tooltip(std::size_t c, std::size_t t) {
    if (t == 0) return "Vorn Desktop — No servers configured";
    if (c == t) return fmt::format("Vorn Desktop — All Connected ({}/{})", c, t);
    if (c > 0) return fmt::format("Vorn Desktop — {}/{} Connected", c, t);
    return "Vorn Desktop — Disconnected";
}

Task<void> tray_status_cycle(AppHandlePtr app, AppStatePtr state) {
    auto map = co_await state->connections.read();
    std::size_t total;
    {
        auto cfg = co_await state->config.read();
        total = cfg->servers.size();
    }
    std::size_t connected = 0;
    for (const auto& [_, conn] : *map)
        if (conn->status_rx.borrow() == ConnectionStatus::connected) ++connected;
    try {
        app->set_tray_tooltip(tray_tooltip(connected, total));
    } catch (...) {
    }
    nlohmann::json payload = nlohmann::json::object();
    payload["connected"] = connected;
    payload["total"] = total;
    try {
        app->emit("aggregate-status", payload);
    } catch (...) {
    }
}

Task<void> run_tray_status(AppHandlePtr app, AppStatePtr state) {
    for (;;) {
        co_await sleep_for(timings().tray_status_interval);
        co_await tray_status_cycle(app, state);
    }
}

Task<void> delayed_ws_start(link::LinkEnvPtr env, ServerEntry server) {
    co_await sleep_for(timings().ws_start_delay);
    link::spawn_ws_loop(co_await asio::this_coro::executor, env, std::move(server));
}

ConfigMonitor::ConfigMonitor(fs::path config, fs::path log) : config_(std::move(config)), log_(std::move(log)) {}

bool ConfigMonitor::check() {
    std::error_code ec;
    auto st = fs::status(config_, ec);
    if (ec || !fs::exists(st)) return false;
    auto size = fs::file_size(config_, ec);
    if (ec) return false;
    Seen now;
    now.size = size;
    auto mtime = fs::last_write_time(config_, ec);
    if (!ec) now.mtime = mtime;
    if (!baseline_) {
        baseline_ = now;
        return false;
    }
    const bool changed = now.size != baseline_->size || !now.mtime || !baseline_->mtime || *now.mtime != *baseline_->mtime;
    if (!changed) return false;
    std::optional<std::string> text;
    {
        std::ifstream in(config_, std::ios::binary);
        if (in) text = std::string(std::istreambuf_iterator<char>(in), {});
    }
    append_text(log_, config_change_line(now.size, text));
    baseline_ = now;
    return true;
}

void ConfigMonitor::run() {
    for (;;) {
        std::this_thread::sleep_for(timings().config_monitor_interval);
        check();
    }
}

void start_config_monitor(fs::path config, fs::path log) {
    std::thread([m = ConfigMonitor(std::move(config), std::move(log))]() mutable { m.run(); }).detach();
}

Task<void> quit_cleanup(AppHandlePtr app, AppStatePtr state) {
    co_await kicad_ipc::disconnect();
    co_await bridges::stop_all(app, state);
}

namespace {

// Whether the slot holds a bridge that has not ended.
Task<bool> holds_running(AppStatePtr state, Mutex<std::optional<ChildProcess>> AppState::*slot) {
    auto held = co_await ((*state).*slot).lock();
    co_return held->has_value() && !(*held)->exited();
}

// Parameters by value: the frame outlives the call.
Task<void> restart_bridges(AppHandlePtr app, AppStatePtr state, bool kicad, bool fusion, bool browser) {
    // The KiCad client connects again by itself on its next use.
    if (kicad) co_await bridges::kicad_bridge::start_kicad_bridge(app, state);
    if (fusion) co_await bridges::fusion_bridge::start_fusion_bridge(app, state);
    if (browser) co_await bridges::browser_bridge::start_browser_bridge(app, state);
}

}  // namespace

Task<updater::Restore> quit_cleanup_for_relaunch(AppHandlePtr app, AppStatePtr state) {
    const bool kicad = co_await holds_running(state, &AppState::kicad_bridge_process);
    const bool fusion = co_await holds_running(state, &AppState::fusion_bridge_process);
    const bool browser = co_await holds_running(state, &AppState::browser_bridge_process);
    co_await quit_cleanup(app, state);
    if (!kicad && !fusion && !browser) co_return updater::Restore{};
    co_return [app, state, kicad, fusion, browser] { return restart_bridges(app, state, kicad, fusion, browser); };
}

}  // namespace vorn::shell
