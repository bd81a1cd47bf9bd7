#include "bridges/browser_bridge.hpp"

#include "bridges/bridge_child.hpp"
#include "bridges/bridge_http.hpp"
#include "bridges/bridge_status_event.hpp"
#include "bridges/python_bridge.hpp"
#include "bridges/script_trust.hpp"
#include "bridges/tool_run.hpp"
#include "core/env.hpp"
#include "core/errno_text.hpp"
#include "core/log.hpp"
#include "core/timings.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <charconv>
#include <functional>
#include <utility>

namespace vorn::bridges::browser_bridge {

using namespace vorn::core;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPrefix = "[Browser Bridge]";
constexpr const char* kScript = "plugins/puppeteer/server.js";
constexpr const char* kNodeSite = "https://nodejs.org/";

std::string port() { return port_text(timings().browser_bridge_port); }

std::optional<fs::path> highest_nvm_node(const fs::path& nvm) {
    std::error_code ec;
    fs::directory_iterator it(nvm / "versions" / "node", ec);
    if (ec) return std::nullopt;
    std::vector<std::pair<std::vector<std::uint32_t>, fs::path>> found;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        auto key = node_version_key(it->path().filename().string());
        if (!key.empty()) found.emplace_back(std::move(key), it->path());
    }
    if (found.empty()) return std::nullopt;
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    return found.front().second / "bin" / "node";
}

// A stream's log file, emptied; the null device when it cannot be made or may not be used. Only
// the agent's user reads it (the bridge logs what it sees of the pages it drives), and what lies at
// its name is never followed: a link there, a pipe or device, or another user's file is refused.
// O_NONBLOCK: a pipe without a reader fails the open instead of holding the runtime thread.
UniqueFd open_log(const fs::path& file) {
    auto refuse = [&](const std::string& why) {
        spdlog::warn("{} Not writing bridge output to {}: {}", kPrefix, file.string(), why);
        return UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    };
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd) {
        const int e = errno;
        if (e == ELOOP) return refuse("it is a symbolic link");
        if (e == ENXIO) return refuse("it is not a regular file");  // a pipe nobody reads
        return refuse(errno_text(e));
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return refuse(errno_text(errno));
    if (!S_ISREG(st.st_mode)) return refuse("it is not a regular file");
    if (st.st_uid != ::geteuid()) return refuse("it belongs to another user");
    if (::fchmod(fd.get(), 0600) != 0) return refuse(errno_text(errno));
    if (::ftruncate(fd.get(), 0) != 0) return refuse(errno_text(errno));
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// "npm ci" where a lock file pins every package with its integrity hash, without running the
// packages' install scripts (the browser itself comes from the explicit install step after it);
// "npm install" only where there is none to check against.
std::vector<std::string> npm_argv(const fs::path& folder) {
    if (something_at(folder / "package-lock.json")) return {"npm", "ci", "--ignore-scripts"};
    return {"npm", "install"};
}

Task<bool> prepare_packages(AppHandle& app, const fs::path& folder) {
    if (something_at(folder / "node_modules")) co_return true;
    spdlog::info("{} node_modules not found — running npm install in {}", kPrefix, folder.string());
    emit_bridge_status(app, "installing");
    SpawnOptions opts;
    opts.argv = npm_argv(folder);
    opts.cwd = folder.string();
    auto run = co_await run_tool(std::move(opts));
    if (!run) {
        spdlog::error("{} Failed to run npm install: {}", kPrefix, run.error());
        emit_bridge_status(app, "error");
        co_return false;
    }
    if (run->exit_code != 0) {
        spdlog::error("{} npm install failed: {}", kPrefix, core::log_excerpt(utf8_lossy(run->err)));
        emit_bridge_status(app, "error");
        co_return false;
    }
    spdlog::info("{} npm install completed successfully", kPrefix);
    co_return true;
}

Task<void> prepare_browser(AppHandle& app, const fs::path& folder) {
    if (chrome_for_testing_present()) co_return;
    spdlog::info("{} Chrome for Testing not found in puppeteer cache — running `npx puppeteer browsers install chrome` "
                 "(downloads ~150 MB)",
                 kPrefix);
    emit_bridge_status(app, "installing-chrome");
    SpawnOptions opts;
    // --no: only the puppeteer installed in the folder runs; npx never fetches a package by that name.
    opts.argv = {"npx", "--no", "puppeteer", "browsers", "install", "chrome"};
    opts.cwd = folder.string();
    auto run = co_await run_tool(std::move(opts));
    if (!run) {
        spdlog::warn("{} Failed to spawn npx puppeteer install: {} — continuing, the bridge may still work via system "
                     "Chrome",
                     kPrefix, run.error());
    } else if (run->exit_code != 0) {
        spdlog::warn("{} Chrome for Testing install failed (continuing — puppeteer may auto-download or use system "
                     "Chrome): stdout={} stderr={}",
                     kPrefix, core::log_excerpt(utf8_lossy(run->out)), core::log_excerpt(utf8_lossy(run->err)));
    } else {
        spdlog::info("{} Chrome for Testing installed successfully", kPrefix);
    }
}

}  // namespace

std::vector<std::uint32_t> node_version_key(std::string_view name) {
    std::vector<std::uint32_t> key;
    if (name.empty() || name.front() != 'v') return key;
    name.remove_prefix(1);
    for (;;) {
        auto dot = name.find('.');
        std::string_view piece = name.substr(0, dot);
        std::uint32_t v = 0;
        auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
        if (!piece.empty() && ec == std::errc() && end == piece.data() + piece.size()) key.push_back(v);
        if (dot == std::string_view::npos) break;
        name.remove_prefix(dot + 1);
    }
    return key;
}

std::vector<fs::path> system_node_places() { return {"/usr/bin/node", "/usr/local/bin/node"}; }

Task<std::optional<std::string>> find_node() { return find_node_in(system_node_places()); }

Task<std::optional<std::string>> find_node_in(std::vector<fs::path> fixed) {
    if (auto found = co_await which("node", true)) co_return found;
    for (const auto& p : fixed)
        if (something_at(p)) co_return p.string();
    if (auto nvm = env_value("NVM_DIR")) {
        if (auto node = highest_nvm_node(*nvm)) co_return node->string();
    }
    if (auto volta = env_value("VOLTA_HOME")) {
        fs::path node = fs::path(*volta) / "bin" / "node";
        if (something_at(node)) co_return node.string();
    }
    if (auto fnm = env_value("FNM_DIR")) {
        fs::path node = fs::path(*fnm) / "aliases" / "default" / "bin" / "node";
        if (something_at(node)) co_return node.string();
    }
    co_return std::nullopt;
}

std::vector<fs::path> script_candidates(const fs::path& exe_dir, const std::string& home) {
    std::vector<fs::path> out;
    fs::path d = exe_dir;
    for (int visited = 0; visited < 6; ++visited) {
        fs::path candidate = d / "plugins" / "puppeteer" / "server.js";
        if (std::find(candidate.begin(), candidate.end(), fs::path("target")) == candidate.end())
            out.push_back(candidate);
        if (!d.has_parent_path() || d.parent_path() == d) break;
        d = d.parent_path();
    }
    if (!home.empty()) {
        out.emplace_back(home + "/vorn-puppeteer/server.js");
        out.emplace_back(home + "/Library/Application Support/vorn-puppeteer/server.js");
    }
    return out;
}

std::optional<fs::path> find_server_script(const AppHandle& app) {
    auto exe = executable_path();
    if (!exe || !exe->has_parent_path()) return std::nullopt;
    const fs::path exe_dir = exe->parent_path();
    auto candidates = script_candidates(exe_dir, home_folder_text());
    spdlog::info("{} Searching for server.js from exe_dir={}", kPrefix, exe_dir.string());
    for (const auto& c : candidates) {
        const bool there = something_at(c);
        spdlog::info("{}   {} — {}", kPrefix, c.string(), there ? "EXISTS" : "not found");
        if (!there) continue;
        if (auto ok = trusted_script(kPrefix, c)) {
            spdlog::info("{} Found server.js at: {}", kPrefix, ok->string());
            return ok;
        }
    }
    if (auto res = app.resource_dir()) {
        fs::path bundled = *res / kScript;
        if (something_at(bundled)) {
            if (auto ok = trusted_script(kPrefix, bundled)) {
                spdlog::info("{} Found bundled server.js at: {}", kPrefix, ok->string());
                return ok;
            }
        }
    }
    spdlog::warn("{} server.js not found in {} locations", kPrefix, candidates.size());
    return std::nullopt;
}

bool chrome_for_testing_present() {
    auto home = env_value("HOME");
    if (!home) return false;
    std::error_code ec;
    fs::directory_iterator it(fs::path(*home) / ".cache/puppeteer/chrome", ec);
    if (ec) return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return false;
        std::error_code dir_ec;
        if (fs::is_directory(it->path(), dir_ec)) return true;
    }
    return false;
}

Task<bool> is_bridge_running() {
    auto r = co_await bridge_http(timings().browser_bridge_port, "/health", std::nullopt, timings().bridge_health_limit);
    if (!r.answered()) co_return false;
    const std::string& body = r.response.body;
    co_return body.find("\"bridge\"") != std::string::npos && body.find("puppeteer") != std::string::npos;
}

Task<void> start_browser_bridge(AppHandlePtr app, AppStatePtr state) {
    co_await start_browser_bridge(std::move(app), std::move(state), system_node_places());
}

Task<void> start_browser_bridge(AppHandlePtr app, AppStatePtr state, std::vector<fs::path> node_places) {
    // One start at a time: a second start waits, then finds the first one's server healthy, and two
    // installs never run in one folder at once.
    auto start_guard = co_await state->browser_bridge_start.lock();
    const auto& t = timings();
    if (co_await is_bridge_running()) {
        spdlog::info("{} Already running on port {}", kPrefix, port());
        emit_bridge_status(*app, "running");
        co_return;
    }
    auto other = co_await bridge_http(t.browser_bridge_port, "/health", std::nullopt, t.bridge_health_limit);
    if (other.answered()) {
        spdlog::warn("{} Port {} occupied by wrong process — killing it", kPrefix, port());
        co_await sleep_for(t.browser_wrong_process_pause);
    }
    auto node = co_await find_node_in(std::move(node_places));
    if (!node) {
        spdlog::warn("{} Node.js not found — checked PATH, registry App Paths, standard install dirs, and version "
                     "managers (nvm/volta/fnm). Trigger `desktop_install_node` (winget) or have the user install from "
                     "{}.",
                     kPrefix, kNodeSite);
        emit_bridge_status(*app, "node-missing");
        co_return;
    }
    auto script = find_server_script(*app);
    if (!script) {
        spdlog::warn("{} server.js not found — bridge server will not start", kPrefix);
        emit_bridge_status(*app, "error");
        co_return;
    }
    const fs::path folder = script->has_parent_path() ? script->parent_path() : fs::path(".");
    if (!co_await prepare_packages(*app, folder)) co_return;
    co_await prepare_browser(*app, folder);

    spdlog::info("{} Starting: {} {} --port {}", kPrefix, *node, script->string(), port());
    auto exe = executable_path();
    const fs::path logs = exe && exe->has_parent_path() ? exe->parent_path() : fs::path(".");
    UniqueFd out = open_log(logs / "bridge-stdout.log");
    UniqueFd errs = open_log(logs / "bridge-stderr.log");
    SpawnOptions opts;
    opts.argv = {*node, script->string(), "--port", port()};
    opts.cwd = folder.string();
    opts.stdin_mode = Stdio::inherit;
    opts.stdout_mode = out.get() >= 0 ? Stdio::fd : Stdio::null;
    opts.stdout_fd = out.get();
    opts.stderr_mode = errs.get() >= 0 ? Stdio::fd : Stdio::null;
    opts.stderr_fd = errs.get();
    // A group of its own: a stop's SIGTERM reaches the server (Puppeteer then closes its browser)
    // and everything else it started.
    opts.new_process_group = true;
    auto child = spawn_process(opts);
    out.reset();
    errs.reset();
    if (!child) {
        spdlog::error("{} Failed to spawn server: {}", kPrefix, child.error());
        emit_bridge_status(*app, "error");
        co_return;
    }
    co_await store_child(state, &AppState::browser_bridge_process, std::move(*child));

    for (std::uint32_t i = 0; i < t.browser_bridge_start_polls; ++i) {
        co_await sleep_for(t.bridge_start_poll);
        if (co_await is_bridge_running()) {
            spdlog::info("{} Server started successfully (took ~{}ms)", kPrefix, (i + 1) * t.bridge_start_poll.count());
            emit_bridge_status(*app, "running");
            co_return;
        }
    }
    spdlog::warn("{} Server process spawned but health check did not succeed within 12s", kPrefix);
    emit_bridge_status(*app, "error");
}

Task<void> stop_browser_bridge(AppHandlePtr app, AppStatePtr state) {
    // Named (the identity too): g++ 12 destroys a temporary of a co_await expression twice.
    std::function<void()> stopped = [app] { emit_bridge_status(*app, "stopped"); };
    BridgeIdentity id{kPrefix, timings().browser_bridge_port, "server.js"};
    co_await stop_child(state, &AppState::browser_bridge_process, std::move(id), std::move(stopped));
}

void emit_bridge_status(AppHandle& app, const std::string& status) {
    raise_bridge_status(app, "browser", status, port());
}

Task<void> prepare_browser_bridge(AppHandlePtr app, AppStatePtr state) {
    co_await sleep_for(timings().browser_prefetch_delay);
    // Named: g++ 12 mishandles the temporary of a co_await in a condition.
    auto node = co_await find_node();
    if (!node) {
        spdlog::info("[Bridge prefetch] Skipping — Node.js not installed. Trigger desktop_install_node when ready.");
        co_return;
    }
    spdlog::info("[Bridge prefetch] Starting background setup (npm install + Chrome for Testing if missing). User can do "
                 "other things while this runs; the first browser_open_window will be fast.");
    co_await start_browser_bridge(app, state);
    spdlog::info("[Bridge prefetch] Done.");
}

}  // namespace vorn::bridges::browser_bridge
