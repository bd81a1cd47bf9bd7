#include "bridges/python_bridge.hpp"

#include "bridges/bridge_http.hpp"
#include "bridges/bridge_status_event.hpp"
#include "bridges/fusion_bridge.hpp"
#include "bridges/kicad_bridge.hpp"
#include "bridges/script_trust.hpp"
#include "bridges/tool_run.hpp"
#include "core/program_path.hpp"
#include "core/json_reader.hpp"
#include "core/log.hpp"
#include "core/env.hpp"
#include "core/timings.hpp"

namespace vorn::bridges {

using namespace vorn::core;
namespace fs = std::filesystem;

namespace {

std::uint16_t kicad_port() { return timings().kicad_bridge_port; }
std::uint16_t fusion_port() { return timings().fusion_bridge_port; }

Task<bool> kicad_healthy() { co_return co_await kicad_bridge::is_bridge_running(); }
Task<bool> fusion_healthy() { co_return (co_await fusion_bridge::get_bridge_health()).has_value(); }

}  // namespace

const PythonBridge& kicad_python_bridge() {
    static const PythonBridge b{"kicad",           "[KiCad Bridge]",
                                "plugins/kicad/server.py", {"python3"},
                                &kicad_port,       &AppState::kicad_bridge_process,
                                &AppState::kicad_bridge_start, &kicad_healthy};
    return b;
}

const PythonBridge& fusion_python_bridge() {
    static const PythonBridge b{"fusion360",
                                "[Fusion Bridge]",
                                "plugins/fusion360/server.py",
                                {"python3.13", "python3.12", "python3.11", "python3.10", "python3"},
                                &fusion_port,
                                &AppState::fusion_bridge_process,
                                &AppState::fusion_bridge_start,
                                &fusion_healthy};
    return b;
}

std::optional<fs::path> executable_path() { return core::program_path(); }

std::string home_folder_text() {
    if (auto v = env_utf8("USERPROFILE")) return *v;
    if (auto v = env_utf8("HOME")) return *v;
    return {};
}

Task<std::optional<std::string>> find_bridge_python(const PythonBridge& b) {
    for (const auto& name : b.interpreters) {
        if (auto found = co_await which(name)) co_return found;
    }
    co_return std::nullopt;
}

std::optional<fs::path> find_bridge_script(const AppHandle& app, const std::string& script, const std::string& prefix) {
    if (auto res = app.resource_dir()) {
        fs::path bundled = *res / script;
        if (something_at(bundled)) {
            if (auto ok = trusted_script(prefix, bundled)) return ok;
        }
    }
    auto exe = executable_path();
    if (!exe || !exe->has_parent_path()) return std::nullopt;
    const fs::path dir = exe->parent_path();
    std::vector<fs::path> candidates;
    for (const char* up : {"../../../", "../../", "../", "", "../Resources/"}) candidates.push_back(dir / (up + script));
    const std::string home = home_folder_text();
    if (!home.empty()) {
        candidates.emplace_back(home + "/Vorn/vorn-desktop/" + script);
        candidates.emplace_back(home + "/Github/vorn-desktop/" + script);
    }
    for (const auto& c : candidates) {
        std::error_code ec;
        fs::path canonical = fs::canonical(c, ec);
        if (ec) continue;
        if (!something_at(canonical)) continue;
        if (auto ok = trusted_script(prefix, canonical)) return ok;
    }
    return std::nullopt;
}

Task<void> start_python_bridge(const PythonBridge& b, AppHandlePtr app, AppStatePtr state) {
    // Held for the whole start: a second start waits, then finds the first one's server healthy.
    auto start_guard = co_await ((*state).*(b.start_lock)).lock();
    const std::string port = port_text(b.port());
    auto raise = [&](const char* status) { raise_bridge_status(*app, b.name, status, port); };

    if (co_await b.healthy()) {
        spdlog::info("{} Already running on port {}", b.prefix, port);
        raise("running");
        co_return;
    }
    auto python = co_await find_bridge_python(b);
    if (!python) {
        spdlog::warn("{} Python not found — bridge server will not auto-start", b.prefix);
        raise("error");
        co_return;
    }
    auto script = find_bridge_script(*app, b.script, b.prefix);
    if (!script) {
        spdlog::warn("{} server.py not found — bridge server will not auto-start", b.prefix);
        raise("error");
        co_return;
    }
    const fs::path folder = script->has_parent_path() ? script->parent_path() : fs::path(".");
    spdlog::info("{} Starting: {} {} --port {}", b.prefix, *python, script->string(), port);

    SpawnOptions opts;
    opts.argv = {*python, script->string(), "--port", port};
    opts.cwd = folder.string();
    opts.stdin_mode = Stdio::inherit;
    // A group of its own: a stop ends the server together with everything it started.
    opts.new_process_group = true;
    auto child = spawn_process(opts);
    if (!child) {
        spdlog::error("{} Failed to spawn server: {}", b.prefix, child.error());
        raise("error");
        co_return;
    }
    co_await store_child(state, b.slot, std::move(*child));

    const auto& t = timings();
    for (std::uint32_t i = 0; i < t.python_bridge_start_polls; ++i) {
        co_await sleep_for(t.bridge_start_poll);
        if (co_await b.healthy()) {
            spdlog::info("{} Server started successfully (took ~{}ms)", b.prefix, (i + 1) * t.bridge_start_poll.count());
            raise("running");
            co_return;
        }
    }
    spdlog::warn("{} Server process spawned but health check did not succeed within 8s", b.prefix);
    raise("error");
}

Task<void> stop_python_bridge(const PythonBridge& b, AppHandlePtr app, AppStatePtr state) {
    const std::string port = port_text(b.port());
    const std::string name = b.name;
    // Named (the identity too): g++ 12 destroys a temporary of a co_await expression twice.
    std::function<void()> stopped = [app, name, port] { raise_bridge_status(*app, name, "stopped", port); };
    BridgeIdentity id{b.prefix, b.port(), fs::path(b.script).filename().string()};
    co_await stop_child(state, b.slot, std::move(id), std::move(stopped));
}

// ---- the two bridges -------------------------------------------------------------------------

namespace kicad_bridge {

Task<std::optional<std::string>> find_python() { return find_bridge_python(kicad_python_bridge()); }

std::optional<fs::path> find_server_script(const AppHandle& app) {
    return find_bridge_script(app, kicad_python_bridge().script, kicad_python_bridge().prefix);
}

Task<bool> is_bridge_running() {
    // Any status line counts; the body is not read.
    auto r = co_await bridge_http(timings().kicad_bridge_port, "/health", std::nullopt, timings().bridge_health_limit,
                                  true);
    co_return r.answered();
}

Task<void> start_kicad_bridge(AppHandlePtr app, AppStatePtr state) {
    return start_python_bridge(kicad_python_bridge(), std::move(app), std::move(state));
}

Task<void> stop_kicad_bridge(AppHandlePtr app, AppStatePtr state) {
    return stop_python_bridge(kicad_python_bridge(), std::move(app), std::move(state));
}

void emit_bridge_status(AppHandle& app, const std::string& name, const std::string& status, const std::string& port) {
    raise_bridge_status(app, name, status, port);
}

}  // namespace kicad_bridge

namespace fusion_bridge {

Task<std::optional<std::string>> find_python() { return find_bridge_python(fusion_python_bridge()); }

std::optional<fs::path> find_server_script(const AppHandle& app) {
    return find_bridge_script(app, fusion_python_bridge().script, fusion_python_bridge().prefix);
}

Task<std::optional<bool>> get_bridge_health() {
    auto r = co_await bridge_http(timings().fusion_bridge_port, "/health", std::nullopt, timings().bridge_health_limit);
    if (!r.answered() && r.error.kind == HttpError::Kind::client) {
        spdlog::warn("[Fusion Bridge] Failed to build HTTP client: {}", r.error.text);
        co_return std::nullopt;
    }
    if (!r.answered()) {
        spdlog::info("[Fusion Bridge] Health check failed: {}", core::log_excerpt(r.error.text));
        co_return std::nullopt;
    }
    auto doc = parse_json(r.response.body);
    if (!doc || !doc->is_object()) co_return false;
    auto it = doc->find("addin");
    co_return it != doc->end() && !it->is_null();
}

Task<void> start_fusion_bridge(AppHandlePtr app, AppStatePtr state) {
    return start_python_bridge(fusion_python_bridge(), std::move(app), std::move(state));
}

Task<void> stop_fusion_bridge(AppHandlePtr app, AppStatePtr state) {
    return stop_python_bridge(fusion_python_bridge(), std::move(app), std::move(state));
}

}  // namespace fusion_bridge

}  // namespace vorn::bridges
