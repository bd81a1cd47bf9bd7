#include "desktop/browsers.hpp"

#include "core/env.hpp"
#include "core/json_reader.hpp"
#include "core/utf8.hpp"
#include "desktop/file_read.hpp"
#include "desktop/text_case.hpp"
#include "desktop/tool_run.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace vorn::desktop {

using nlohmann::json;

namespace {

struct KnownBrowser {
    std::string_view key;
    std::string_view program;  // the Linux program name
    std::string_view config_dir;  // the Chromium family's user-data folder under HOME
    std::vector<std::string_view> fixed;  // Windows install locations
    std::vector<std::string_view> under_local_app_data;
};

const std::vector<KnownBrowser>& known_browsers() {
    static const std::vector<KnownBrowser> table = {
        {"chrome", "google-chrome-stable", "/.config/google-chrome",
         {R"(C:\Program Files\Google\Chrome\Application\chrome.exe)",
          R"(C:\Program Files (x86)\Google\Chrome\Application\chrome.exe)"},
         {R"(\Google\Chrome\Application\chrome.exe)", R"(\Programs\Google\Chrome\Application\chrome.exe)"}},
        {"edge", "microsoft-edge-stable", "/.config/microsoft-edge",
         {R"(C:\Program Files (x86)\Microsoft\Edge\Application\msedge.exe)",
          R"(C:\Program Files\Microsoft\Edge\Application\msedge.exe)"},
         {R"(\Microsoft\Edge\Application\msedge.exe)"}},
        {"brave", "brave-browser", "/.config/BraveSoftware/Brave-Browser",
         {R"(C:\Program Files\BraveSoftware\Brave-Browser\Application\brave.exe)",
          R"(C:\Program Files (x86)\BraveSoftware\Brave-Browser\Application\brave.exe)"},
         {R"(\BraveSoftware\Brave-Browser\Application\brave.exe)",
          R"(\Programs\BraveSoftware\Brave-Browser\Application\brave.exe)"}},
        {"firefox", "firefox", "",
         {R"(C:\Program Files\Mozilla Firefox\firefox.exe)", R"(C:\Program Files (x86)\Mozilla Firefox\firefox.exe)"},
         {R"(\Mozilla Firefox\firefox.exe)", R"(\Programs\Mozilla Firefox\firefox.exe)"}},
    };
    return table;
}

const KnownBrowser* known(std::string_view key) {
    for (const auto& b : known_browsers())
        if (b.key == key) return &b;
    return nullptr;
}

bool path_exists(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

// `which`'s trimmed answer; nothing when it fails or prints only white space.
core::Task<std::optional<std::string>> which(std::string program) {
    // Named: g++ 12 cannot build an initializer list inside a co_await expression.
    std::vector<std::string> argv{"which", std::move(program)};
    auto run = co_await run_tool(std::move(argv));
    if (!run.succeeded()) co_return std::nullopt;
    const std::string text = core::utf8_lossy(run.out);
    auto trimmed = trim_unicode(text);
    if (trimmed.empty()) co_return std::nullopt;
    co_return std::string(trimmed);
}

// A file's text; nothing when it cannot be read or is not UTF-8.
std::optional<std::string> read_text_file(const std::string& path) {
    auto bytes = read_file_bytes(path);
    if (!bytes || !core::is_valid_utf8(*bytes)) return std::nullopt;
    return std::move(*bytes);
}

const json* pointer(const json& doc, std::initializer_list<const char*> keys) {
    const json* at = &doc;
    for (const char* k : keys) {
        if (!at->is_object()) return nullptr;
        auto it = at->find(k);
        if (it == at->end()) return nullptr;
        at = &*it;
    }
    return at;
}

std::optional<std::string> non_empty_string(const json& v, const char* key) {
    if (!v.is_object()) return std::nullopt;
    auto it = v.find(key);
    if (it == v.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

json to_json(const ProfileDescriptor& p) {
    json o = json::object();
    o["id"] = p.id;
    o["name"] = p.name;
    if (p.gaia) o["gaia"] = *p.gaia;
    if (p.is_default) o["isDefault"] = true;
    return o;
}

json to_json(const BrowserDescriptor& b) {
    json profiles = json::array();
    for (const auto& p : b.profiles) profiles.push_back(to_json(p));
    json o = json::object();
    o["name"] = b.name;
    o["displayName"] = b.display_name;
    o["exePath"] = b.exe_path;
    o["version"] = b.version ? json(*b.version) : json(nullptr);
    o["profiles"] = std::move(profiles);
    return o;
}

std::string browser_of_desktop_file(std::string_view answer) {
    const std::string text = to_lower_unicode(trim_unicode(core::utf8_lossy(answer)));
    auto has = [&](std::string_view s) { return text.find(s) != std::string::npos; };
    if (has("chrome") || has("chromium")) return "chrome";
    if (has("firefox")) return "firefox";
    if (has("brave")) return "brave";
    if (has("edge")) return "edge";
    return "unknown";
}

core::Task<std::string> detect_default_browser() {
    std::vector<std::string> argv{"xdg-settings", "get", "default-web-browser"};
    auto run = co_await run_tool(std::move(argv));
    if (!run.succeeded()) co_return std::string("unknown");
    co_return browser_of_desktop_file(run.out);
}

core::Task<std::optional<std::string>> find_browser_exe(std::string browser) {
    const KnownBrowser* b = known(browser);
    if (!b) co_return std::nullopt;
    for (auto p : b->fixed)
        if (path_exists(std::string(p))) co_return std::string(p);
    if (auto lad = core::env_utf8("LOCALAPPDATA")) {
        for (auto p : b->under_local_app_data) {
            std::string full = *lad + std::string(p);
            if (path_exists(full)) co_return full;
        }
    }
    auto found = co_await which(std::string(b->program));
    if (!found || !path_exists(*found)) co_return std::nullopt;
    co_return found;
}

core::Task<std::optional<BrowserDescriptor>> describe_chromium_browser(std::string browser, std::string display_name) {
    const KnownBrowser* b = known(browser);
    if (!b || b->config_dir.empty()) co_return std::nullopt;
    auto exe = co_await which(std::string(b->program));
    if (!exe) co_return std::nullopt;
    auto home = core::env_utf8("HOME");
    if (!home) co_return std::nullopt;
    BrowserDescriptor d;
    d.name = browser;
    d.display_name = display_name;
    d.exe_path = *exe;
    d.profiles = read_chromium_profiles(*home + std::string(b->config_dir) + "/Local State");
    co_return d;
}

std::vector<ProfileDescriptor> read_chromium_profiles(const std::string& path) {
    auto text = read_text_file(path);
    if (!text) return {};
    auto doc = core::parse_json(*text);
    if (!doc) return {};
    std::string last_used = "Default";
    if (const json* lu = pointer(*doc, {"profile", "last_used"}); lu && lu->is_string()) last_used = lu->get<std::string>();
    const json* cache = pointer(*doc, {"profile", "info_cache"});
    if (!cache || !cache->is_object()) return {};

    std::vector<ProfileDescriptor> out;
    for (const auto& [key, value] : cache->items()) {  // keys in byte order
        ProfileDescriptor p;
        p.id = key;
        p.name = "(unnamed)";
        if (value.is_object()) {
            if (auto it = value.find("name"); it != value.end() && it->is_string()) p.name = it->get<std::string>();
        }
        p.gaia = non_empty_string(value, "user_name");
        if (!p.gaia) p.gaia = non_empty_string(value, "gaia_name");
        p.is_default = key == last_used;
        out.push_back(std::move(p));
    }
    sort_profiles(out);
    return out;
}

std::vector<ProfileDescriptor> parse_firefox_profiles(std::string_view text) {
    std::vector<ProfileDescriptor> out;
    std::optional<std::string> section, pending_name;
    bool pending_default = false;
    auto close_section = [&] {
        if (section && section->starts_with("Profile") && pending_name) {
            out.push_back(ProfileDescriptor{*pending_name, *pending_name, std::nullopt, pending_default});
        }
    };
    std::string_view rest = text;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view raw = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        std::string_view line = trim_unicode(raw);
        if (line.starts_with('[') && line.ends_with(']')) {
            close_section();
            std::string_view name = line;
            while (!name.empty() && (name.front() == '[' || name.front() == ']')) name.remove_prefix(1);
            while (!name.empty() && (name.back() == '[' || name.back() == ']')) name.remove_suffix(1);
            section = std::string(name);
            pending_name.reset();
            pending_default = false;
            continue;
        }
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = trim_unicode(line.substr(0, eq));
        std::string_view value = trim_unicode(line.substr(eq + 1));
        if (key == "Default") {
            pending_default = value == "1";
        } else if (key == "Name") {
            pending_name = std::string(value);
        }
    }
    close_section();
    sort_profiles(out);
    return out;
}

core::Task<std::optional<BrowserDescriptor>> describe_firefox() {
    auto exe = co_await which("firefox");
    if (!exe) co_return std::nullopt;
    auto home = core::env_utf8("HOME");
    if (!home) co_return std::nullopt;
    BrowserDescriptor d;
    d.name = "firefox";
    d.display_name = "Mozilla Firefox";
    d.exe_path = *exe;
    if (auto text = read_text_file(*home + "/.mozilla/firefox/profiles.ini")) d.profiles = parse_firefox_profiles(*text);
    co_return d;
}

void sort_profiles(std::vector<ProfileDescriptor>& profiles) {
    std::stable_sort(profiles.begin(), profiles.end(), [](const ProfileDescriptor& a, const ProfileDescriptor& b) {
        if (a.is_default != b.is_default) return a.is_default;
        return a.name.compare(b.name) < 0;
    });
}

}  // namespace vorn::desktop
