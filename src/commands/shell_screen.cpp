#include "commands/shell_screen.hpp"

#include "core/utf8.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace vorn::commands {

namespace {

constexpr std::array<std::string_view, 14> kStartSwitches = {
    "/b",    "/i",           "/min",         "/max",      "/low",  "/normal",   "/high",
    "/wait", "/belownormal", "/abovenormal", "/realtime", "/node", "/affinity", "/d"};

constexpr std::array<std::string_view, 6> kScriptHosts = {"rundll32", "rundll32.exe", "mshta",
                                                           "mshta.exe", "wscript",    "wscript.exe"};

// The White_Space property of Unicode.
bool is_unicode_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

bool starts_with_space(std::string_view s) { return !s.empty() && is_unicode_space(core::decode_utf8(s, 0).cp); }

std::string_view trim_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto d = core::decode_utf8(s, i);
        if (!is_unicode_space(d.cp)) break;
        i += d.len;
    }
    return s.substr(i);
}

std::string_view trim(std::string_view s) {
    s = trim_start(s);
    std::size_t end = 0;  // one past the last non-space character
    for (std::size_t i = 0; i < s.size();) {
        auto d = core::decode_utf8(s, i);
        i += d.len;
        if (!is_unicode_space(d.cp)) end = i;
    }
    return s.substr(0, end);
}

// Every keyword compared here is ASCII, and no non-ASCII character lower-cases into a sequence
// that could complete one (the Kelvin sign gives "k", which no keyword holds; capital I with dot
// gives "i" plus a combining dot, which no keyword continues with), so folding ASCII letters gives
// the same decisions as full Unicode lower-casing while keeping byte offsets aligned.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_word_separator(char32_t cp) { return is_unicode_space(cp) || cp == '/' || cp == '\\'; }

std::string_view first_word(std::string_view lowered) {
    std::size_t i = 0;
    while (i < lowered.size()) {
        auto d = core::decode_utf8(lowered, i);
        if (!is_word_separator(d.cp)) break;
        i += d.len;
    }
    std::size_t j = i;
    while (j < lowered.size()) {
        auto d = core::decode_utf8(lowered, j);
        if (is_word_separator(d.cp)) break;
        j += d.len;
    }
    return lowered.substr(i, j - i);
}

bool is_bare_backslash(std::string_view s) { return s == "\\" || s == "\\\\"; }

// `start "" [switches] target`: the refusal when nothing usable is left as the target.
std::optional<std::string> screen_empty_title_start(std::string_view after_title, const std::string& input) {
    std::string_view text = after_title;
    for (;;) {
        text = trim_start(text);
        const std::string low = lower(text);
        bool dropped = false;
        for (auto sw : kStartSwitches) {
            if (!std::string_view(low).starts_with(sw)) continue;
            std::string_view rest = text.substr(sw.size());
            if (rest.empty()) return "Blocked: 'start' with empty title and no target: " + input;
            if (!starts_with_space(rest)) continue;
            text = rest;
            dropped = true;
            break;
        }
        if (!dropped) break;
    }
    std::string_view target = trim_start(text);
    if (target.empty()) return "Blocked: 'start' with empty title and no target: " + input;
    if (is_bare_backslash(target) || (target.starts_with("\\\\") && target.find(' ') == std::string_view::npos))
        return "Blocked: 'start' target is a UNC/backslash path that would open Windows Explorer: " + input;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> sanitize_shell_command(const std::string& command) {
    const std::string_view trimmed = trim(command);
    if (trimmed.empty()) return std::string("Empty command");
    const std::string lowered = lower(trimmed);

    if (lowered == "start") return std::string("Blocked: bare 'start' with no arguments would open a new CMD window");

    if (std::string_view(lowered).starts_with("start ")) {
        std::string_view rest = trim_start(trimmed.substr(6));
        if (rest.size() != 1 && rest.starts_with("\"\"")) {
            if (auto refusal = screen_empty_title_start(rest.substr(2), command)) return refusal;
        }
    }

    if (is_bare_backslash(trimmed)) return "Blocked: bare backslash path would trigger Windows dialog: " + command;

    if (trimmed.starts_with("\\\\") && trimmed.size() > 2 && trimmed.find(' ') == std::string_view::npos)
        return "Blocked: bare UNC path would open Windows Explorer: " + command;

    const std::string_view word = first_word(lowered);
    for (auto host : kScriptHosts) {
        if (word == host) return "Blocked: '" + std::string(host) + "' may spawn GUI dialogs — use a non-GUI alternative";
        for (std::string_view joint : {"&& ", "& ", "| "}) {
            if (lowered.find(std::string(joint) + std::string(host)) != std::string::npos)
                return "Blocked: '" + std::string(host) + "' in command chain may spawn GUI dialogs";
        }
    }

    if (word == "explorer" || word == "explorer.exe")
        return std::string("Blocked: 'explorer.exe' opens GUI windows — use 'dir', 'type', or other CLI tools");

    return std::nullopt;
}

}  // namespace vorn::commands
