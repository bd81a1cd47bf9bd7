// The window's server management and settings commands, and the shell's entries of the window
// command table (servers, settings, shell approvals, test notification).
#pragma once

#include "core/app_handle.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/state.hpp"
#include "core/window_command.hpp"
#include "link/dispatch.hpp"

#include <cstdint>
#include <string>

namespace vorn::shell {

// A server id from the clock (nanoseconds since the epoch) and the process id alone.
std::string make_server_id(unsigned __int128 nanos_since_epoch, std::uint32_t pid);
std::string new_server_id();

// The token stored for a server added with an empty one: empty unless the build or the
// environment (VORN_DEV_TOKEN) sets it.
std::string development_token();

core::Task<core::Result<std::string>> add_server(link::LinkEnvPtr env, std::string name, std::string url, std::string auth_token);
core::Task<core::Status> update_server(link::LinkEnvPtr env, std::string id, std::string name, std::string url,
                                       std::string auth_token, bool auto_connect, bool enabled);
core::Task<core::Status> remove_server(link::LinkEnvPtr env, std::string id);
core::Task<core::Status> connect_server(link::LinkEnvPtr env, std::string id);
core::Task<void> connect_all_enabled(link::LinkEnvPtr env);
core::Task<void> disconnect_all(link::LinkEnvPtr env);
core::Task<nlohmann::json> get_all_server_statuses(core::AppStatePtr state);

// Settings.
core::Task<nlohmann::json> get_config(core::AppStatePtr state);
core::Task<core::Status> save_settings(core::AppHandle& app, core::AppStatePtr state, core::AppConfig config);
core::Status set_autostart(bool enabled);

// The shell's entries of the window command table.
core::WindowCommandTable shell_window_commands(link::LinkEnvPtr env);

}  // namespace vorn::shell
