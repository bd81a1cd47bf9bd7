// The user's configuration records: servers, project watch, update mode; their strict JSON
// readers and their two writers (compact text in declaration order, in-memory objects).
#pragma once

#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn::core {

enum class UpdateMode { prompt, auto_, off };

struct ServerEntry {
    std::string id;
    std::string name;
    std::string url;
    std::string auth_token;
    bool auto_connect = false;
    bool enabled = false;
    bool operator==(const ServerEntry&) const = default;
};

struct ProjectWatchConfig {
    bool enabled = false;
    std::string project_path;
    std::uint64_t poll_interval_secs = 2;
    std::uint64_t debounce_secs = 3;
    bool operator==(const ProjectWatchConfig&) const = default;
};

struct AppConfig {
    std::vector<ServerEntry> servers;
    std::vector<std::string> kicad_library_paths;
    std::string file_receive_directory;
    std::optional<ProjectWatchConfig> project_watch;
    UpdateMode update_mode = UpdateMode::prompt;

    // No servers, no library paths, the default receive folder, no project watch, prompt.
    static AppConfig defaults();
    bool operator==(const AppConfig&) const = default;
};

// Downloads, else documents, else home, else the working folder, else ".".
std::string default_receive_dir();

// Enabled servers that are set to auto-connect, in list order.
std::vector<ServerEntry> auto_connect_servers(const AppConfig& config);

// Strict readers (serde-style refusal texts, no positions).
Result<AppConfig> read_app_config(const nlohmann::json& v);
Result<ServerEntry> read_server_entry(const nlohmann::json& v);
Result<ProjectWatchConfig> read_project_watch(const nlohmann::json& v);
Result<UpdateMode> read_update_mode(const nlohmann::json& v);

std::string update_mode_text(UpdateMode m);

// Compact text with keys in declaration order (the window's get_config answer).
std::string to_compact_text(const AppConfig& config);

// In-memory objects (keys sorted), used when merging into the file.
nlohmann::json to_json(const ServerEntry& s);
nlohmann::json to_json(const ProjectWatchConfig& p);
nlohmann::json to_json(UpdateMode m);

}  // namespace vorn::core
