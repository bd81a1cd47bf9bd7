#include "commands/path_expand.hpp"

#include "core/env.hpp"
#include "core/utf8.hpp"

#include <filesystem>
#include <optional>

namespace vorn::commands {

namespace {

std::optional<std::string> xdg_dir(const char* var, const char* under_home) {
    if (auto v = core::env_utf8(var); v && !v->empty() && v->front() == '/') return *v;
    auto home = core::home_dir_str();
    if (!home) return std::nullopt;
    return core::utf8_lossy((std::filesystem::path(*home) / under_home).string());
}

bool ascii_iequal_at(std::string_view text, std::size_t at, std::string_view word) {
    if (text.size() - at < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        unsigned char a = static_cast<unsigned char>(text[at + i]);
        unsigned char b = static_cast<unsigned char>(word[i]);
        if (a >= 'a' && a <= 'z') a = static_cast<unsigned char>(a - 32);
        if (b >= 'a' && b <= 'z') b = static_cast<unsigned char>(b - 32);
        if (a != b) return false;
    }
    return true;
}

std::string replace_all_icase(std::string_view text, std::string_view placeholder, const std::string& value) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (ascii_iequal_at(text, i, placeholder)) {
            out += value;
            i += placeholder.size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

}  // namespace

std::string expand_path(std::string_view path) {
    std::string text(path);
    if (auto home = core::home_dir_str()) {
        if (text == "~") return *home;
        if (text.size() >= 2 && text[0] == '~' && (text[1] == '/' || text[1] == '\\')) text = *home + text.substr(1);
    }
    struct Placeholder {
        const char* token;
        std::optional<std::string> value;
    };
    auto profile = core::env_utf8("USERPROFILE");
    if (!profile) profile = core::home_dir_str();
    auto appdata = core::env_utf8("APPDATA");
    if (!appdata) appdata = xdg_dir("XDG_CONFIG_HOME", ".config");
    auto local = core::env_utf8("LOCALAPPDATA");
    if (!local) local = xdg_dir("XDG_DATA_HOME", ".local/share");
    auto temp = core::env_utf8("TEMP");
    if (!temp) temp = "/tmp";
    const Placeholder table[] = {
        {"%USERPROFILE%", profile}, {"%APPDATA%", appdata}, {"%LOCALAPPDATA%", local}, {"%TEMP%", temp}};
    for (const auto& p : table)
        if (p.value) text = replace_all_icase(text, p.token, *p.value);
    return text;
}

}  // namespace vorn::commands
