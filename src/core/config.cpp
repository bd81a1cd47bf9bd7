#include "core/config.hpp"

#include "core/env.hpp"
#include "core/json_reader.hpp"
#include "core/record_reader.hpp"
#include "core/utf8.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vorn::core {

using detail::Field;
using detail::into;
using detail::read_record;
using nlohmann::json;

namespace {

std::string_view trim_blank(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// One entry of the user's user-dirs.dirs ("DOWNLOAD", "DOCUMENTS"), as xdg-user-dirs-update
// writes it: XDG_<NAME>_DIR="$HOME/..." or an absolute path in double quotes.
std::optional<std::string> xdg_user_dir(std::string_view name) {
    auto home = home_dir();
    if (!home) return std::nullopt;
    std::string config_home;
    if (auto x = env_value("XDG_CONFIG_HOME"); x && !x->empty() && x->front() == '/') {
        config_home = *x;
    } else {
        config_home = *home + "/.config";
    }
    std::ifstream in(config_home + "/user-dirs.dirs", std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    std::optional<std::string> found;
    std::string_view rest(text);
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        auto key = trim_blank(line.substr(0, eq));
        if (key.size() < 8 || key.substr(0, 4) != "XDG_" || key.substr(key.size() - 4) != "_DIR") continue;
        if (key.substr(4, key.size() - 8) != name) continue;
        auto value = trim_blank(line.substr(eq + 1));
        if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
        value = value.substr(1, value.size() - 2);
        bool relative;
        if (value == "$HOME/") {
            continue;  // a disabled folder points at the home folder
        } else if (value.substr(0, 6) == "$HOME/") {
            value.remove_prefix(6);
            relative = true;
        } else if (!value.empty() && value.front() == '/') {
            relative = false;
        } else {
            continue;
        }
        std::string unescaped;
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (value[i] == '\\') {
                if (++i < value.size()) unescaped.push_back(value[i]);
            } else {
                unescaped.push_back(value[i]);
            }
        }
        found = relative ? *home + "/" + unescaped : unescaped;
    }
    return found;
}

std::optional<std::string> current_dir() {
    std::vector<char> buf(4096);
    for (;;) {
        if (getcwd(buf.data(), buf.size())) return std::string(buf.data());
        if (errno != ERANGE) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
}

Result<ServerEntry> read_server(const json& v) { return read_server_entry(v); }

}  // namespace

namespace {

// The folder user-dirs.dirs names, else the customary one under home when it is there.
std::optional<std::string> user_dir(std::string_view name, const char* usual) {
    if (auto dir = xdg_user_dir(name)) return dir;
    auto home = home_dir();
    if (!home) return std::nullopt;
    std::string dir = *home + "/" + usual;
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return dir;
    return std::nullopt;
}

}  // namespace

std::string default_receive_dir() {
    std::optional<std::string> dir = user_dir("DOWNLOAD", "Downloads");
    if (!dir) dir = user_dir("DOCUMENTS", "Documents");
    if (!dir) dir = home_dir();
    if (!dir) dir = current_dir();
    if (!dir) return ".";
    return utf8_lossy(*dir);
}

AppConfig AppConfig::defaults() {
    AppConfig c;
    c.file_receive_directory = default_receive_dir();
    return c;
}

std::vector<ServerEntry> auto_connect_servers(const AppConfig& config) {
    std::vector<ServerEntry> out;
    for (const auto& s : config.servers)
        if (s.enabled && s.auto_connect) out.push_back(s);
    return out;
}

Result<ServerEntry> read_server_entry(const json& v) {
    ServerEntry s;
    auto st = read_record(v, "ServerEntry",
                          {Field{"id", true, into(s.id, detail::read_string)},
                           Field{"name", true, into(s.name, detail::read_string)},
                           Field{"url", true, into(s.url, detail::read_string)},
                           Field{"auth_token", true, into(s.auth_token, detail::read_string)},
                           Field{"auto_connect", true, into(s.auto_connect, detail::read_bool)},
                           Field{"enabled", true, into(s.enabled, detail::read_bool)}});
    if (!st) return err(st.error());
    return s;
}

Result<ProjectWatchConfig> read_project_watch(const json& v) {
    ProjectWatchConfig p;
    auto st = read_record(v, "ProjectWatchConfig",
                          {Field{"enabled", true, into(p.enabled, detail::read_bool)},
                           Field{"project_path", true, into(p.project_path, detail::read_string)},
                           Field{"poll_interval_secs", false, into(p.poll_interval_secs, detail::read_u64)},
                           Field{"debounce_secs", false, into(p.debounce_secs, detail::read_u64)}});
    if (!st) return err(st.error());
    return p;
}

Result<UpdateMode> read_update_mode(const json& v) {
    auto variant = [](const std::string& name) -> Result<UpdateMode> {
        if (name == "prompt") return UpdateMode::prompt;
        if (name == "auto") return UpdateMode::auto_;
        if (name == "off") return UpdateMode::off;
        return err(fmt::format("unknown variant `{}`, expected one of `prompt`, `auto`, `off`", name));
    };
    if (v.is_string()) return variant(v.get<std::string>());
    if (v.is_object()) {
        if (v.size() != 1) return err("invalid value: map, expected map with a single key");
        auto it = v.begin();
        auto m = variant(it.key());
        if (!m) return m;
        if (!it.value().is_null()) return detail::invalid_type(it.value(), "unit");
        return m;
    }
    return detail::invalid_type(v, "string or map");
}

Result<AppConfig> read_app_config(const json& v) {
    AppConfig c;
    auto st = read_record(
        v, "AppConfig",
        {Field{"servers", true,
               [&](const json& s) -> Status {
                   auto r = detail::read_list<ServerEntry>(s, read_server);
                   if (!r) return err(r.error());
                   c.servers = std::move(*r);
                   return {};
               }},
         Field{"kicad_library_paths", true, into(c.kicad_library_paths, detail::read_string_list)},
         Field{"file_receive_directory", true, into(c.file_receive_directory, detail::read_string)},
         Field{"project_watch", false,
               [&](const json& p) -> Status {
                   if (p.is_null()) {
                       c.project_watch.reset();
                       return {};
                   }
                   auto r = read_project_watch(p);
                   if (!r) return err(r.error());
                   c.project_watch = std::move(*r);
                   return {};
               }},
         Field{"update_mode", false, into(c.update_mode, read_update_mode)}});
    if (!st) return err(st.error());
    return c;
}

std::string update_mode_text(UpdateMode m) {
    switch (m) {
        case UpdateMode::prompt: return "prompt";
        case UpdateMode::auto_: return "auto";
        case UpdateMode::off: return "off";
    }
    return "prompt";
}

std::string to_compact_text(const AppConfig& config) {
    using ojson = nlohmann::ordered_json;
    ojson servers = ojson::array();
    for (const auto& s : config.servers) {
        ojson o;
        o["id"] = s.id;
        o["name"] = s.name;
        o["url"] = s.url;
        o["auth_token"] = s.auth_token;
        o["auto_connect"] = s.auto_connect;
        o["enabled"] = s.enabled;
        servers.push_back(std::move(o));
    }
    ojson root;
    root["servers"] = std::move(servers);
    root["kicad_library_paths"] = config.kicad_library_paths;
    root["file_receive_directory"] = config.file_receive_directory;
    if (config.project_watch) {
        ojson p;
        p["enabled"] = config.project_watch->enabled;
        p["project_path"] = config.project_watch->project_path;
        p["poll_interval_secs"] = config.project_watch->poll_interval_secs;
        p["debounce_secs"] = config.project_watch->debounce_secs;
        root["project_watch"] = std::move(p);
    } else {
        root["project_watch"] = nullptr;
    }
    root["update_mode"] = update_mode_text(config.update_mode);
    return root.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

json to_json(const ServerEntry& s) {
    return json{{"id", s.id},
                {"name", s.name},
                {"url", s.url},
                {"auth_token", s.auth_token},
                {"auto_connect", s.auto_connect},
                {"enabled", s.enabled}};
}

json to_json(const ProjectWatchConfig& p) {
    return json{{"enabled", p.enabled},
                {"project_path", p.project_path},
                {"poll_interval_secs", p.poll_interval_secs},
                {"debounce_secs", p.debounce_secs}};
}

json to_json(UpdateMode m) { return json(update_mode_text(m)); }

}  // namespace vorn::core
