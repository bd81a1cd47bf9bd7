// The browser bridge: a Node.js server (plugins/puppeteer/server.js) on 127.0.0.1:8851 driving
// Chrome through Puppeteer. The agent finds Node.js and the script, prepares the script's folder
// (its npm packages and the browser), starts it with its output in two log files, checks its
// health and stops it.
#pragma once

#include "core/app_handle.hpp"
#include "core/runtime.hpp"
#include "core/state.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::bridges::browser_bridge {

// A version folder's key: "v20.11.1" gives (20, 11, 1); pieces that are not numbers are dropped,
// and a name without the leading v, or without any number, gives an empty key.
std::vector<std::uint32_t> node_version_key(std::string_view folder_name);

// The system's fixed places of a Node.js executable, tried after `which node`.
std::vector<std::filesystem::path> system_node_places();

// `which node` (first line), then `fixed`, then NVM_DIR's highest version, VOLTA_HOME's and
// FNM_DIR's default.
core::Task<std::optional<std::string>> find_node();
core::Task<std::optional<std::string>> find_node_in(std::vector<std::filesystem::path> fixed);

// The plugins/puppeteer/server.js candidates of `exe_dir` and up to five of its parents (none with
// a "target" component), then the two under the home folder `home`.
std::vector<std::filesystem::path> script_candidates(const std::filesystem::path& exe_dir, const std::string& home);
std::optional<std::filesystem::path> find_server_script(const core::AppHandle& app);

// A browser folder in HOME's puppeteer cache.
bool chrome_for_testing_present();

// True when GET /health answered with a body naming "bridge" (quoted) and puppeteer.
core::Task<bool> is_bridge_running();

// Returns once the bridge runs, the start failed, or the polls ran out; the outcome is reported
// through logs and "bridge-status" events only. `node_places` replaces the system's fixed places.
core::Task<void> start_browser_bridge(core::AppHandlePtr app, core::AppStatePtr state);
core::Task<void> start_browser_bridge(core::AppHandlePtr app, core::AppStatePtr state,
                                      std::vector<std::filesystem::path> node_places);
core::Task<void> stop_browser_bridge(core::AppHandlePtr app, core::AppStatePtr state);

// "bridge-status" with name "browser" and the browser port.
void emit_bridge_status(core::AppHandle& app, const std::string& status);

// The preparation of a first start: after a pause, when Node.js is there, a whole start (packages,
// browser, server) so that the first browser command does not wait for it.
core::Task<void> prepare_browser_bridge(core::AppHandlePtr app, core::AppStatePtr state);

}  // namespace vorn::bridges::browser_bridge
