#include "commands/file_ops.hpp"

#include "core/env.hpp"
#include "core/errno_text.hpp"
#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"
#include "link/events.hpp"
#include "link/reply.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>

namespace vorn::commands {

using nlohmann::json;

FileTime file_time_now() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    FileTime t;
    t.secs = ns / 1'000'000'000;
    auto rem = ns % 1'000'000'000;
    if (rem < 0) {
        rem += 1'000'000'000;
        --t.secs;
    }
    t.nanos = static_cast<std::uint32_t>(rem);
    return t;
}

// ---- path expansion ----------------------------------------------------------------------------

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

// ---- since-times -------------------------------------------------------------------------------

namespace {

constexpr double kTwoTo63 = 9223372036854775808.0;

std::optional<FileTime> from_seconds(double d) {
    if (!std::isfinite(d) || d < 0 || d >= kTwoTo63) return std::nullopt;
    const double whole = std::floor(d);
    FileTime t;
    t.secs = static_cast<std::int64_t>(whole);
    auto ns = std::llround((d - whole) * 1e9);
    if (ns >= 1'000'000'000) {
        if (t.secs == INT64_MAX) return std::nullopt;
        ++t.secs;
        ns -= 1'000'000'000;
    }
    t.nanos = static_cast<std::uint32_t>(ns);
    return t;
}

// Optional sign, digits with an optional decimal point, optional exponent; nothing else.
bool is_decimal_number(std::string_view s) {
    std::size_t i = 0;
    auto digit = [&](std::size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t int_digits = 0, frac_digits = 0;
    while (digit(i)) ++i, ++int_digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (digit(i)) ++i, ++frac_digits;
    }
    if (int_digits + frac_digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (!digit(i)) return false;
        while (digit(i)) ++i;
    }
    return i == s.size();
}

double c_locale_strtod(const std::string& s) {
    static locale_t c_locale = ::newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
    return ::strtod_l(s.c_str(), nullptr, c_locale);
}

}  // namespace

std::optional<FileTime> parse_since(const json& value) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u >= (std::uint64_t(1) << 63)) return std::nullopt;
        return FileTime{static_cast<std::int64_t>(u), 0};
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v < 0) return std::nullopt;
        return FileTime{v, 0};
    }
    if (value.is_number_float()) return from_seconds(value.get<double>());
    if (!value.is_string()) return std::nullopt;
    const auto& s = value.get_ref<const std::string&>();
    if (is_decimal_number(s)) {
        const double d = c_locale_strtod(s);
        if (std::isfinite(d) && d >= 0) return from_seconds(d);
    }
    auto t = core::parse_rfc3339(s);
    if (!t || t->secs < 0) return std::nullopt;
    return FileTime{t->secs, t->nanos};
}

std::string format_since(const FileTime& t) {
    if (t.secs < 0) return "?";
    return std::to_string(t.secs) + "s";
}

// ---- name patterns -----------------------------------------------------------------------------

bool glob_match(std::string_view pattern, std::string_view name) {
    if (pattern.empty()) return false;
    const auto p = core::code_points(pattern);
    const auto n = core::code_points(name);
    auto separator = [](char32_t c) { return c == U'/' || c == U'\\'; };
    // row[j]: the pattern so far matches the first j characters of the name.
    std::vector<char> row(n.size() + 1, 0), next(n.size() + 1, 0);
    row[0] = 1;
    for (char32_t pc : p) {
        std::fill(next.begin(), next.end(), 0);
        if (pc == U'*') {
            next[0] = row[0];
            for (std::size_t j = 1; j <= n.size(); ++j)
                next[j] = row[j] || (next[j - 1] && !separator(n[j - 1]));
        } else {
            for (std::size_t j = 1; j <= n.size(); ++j) {
                const bool one = pc == U'?' ? !separator(n[j - 1]) : pc == n[j - 1];
                next[j] = row[j - 1] && one;
            }
        }
        row.swap(next);
    }
    return row[n.size()] != 0;
}

// ---- listing -----------------------------------------------------------------------------------

json ListedFile::to_json() const {
    json j = json::object();
    j["mtime"] = mtime.seconds();
    j["name"] = name;
    j["path"] = path;
    j["size"] = size;
    return j;
}

core::Result<std::vector<ListedFile>> list_dir_filtered(const std::string& dir, const std::string& pattern,
                                                         const std::optional<FileTime>& since) {
    if (dir.find('\0') != std::string::npos) return core::err(core::errno_text(EINVAL));
    core::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return core::err(core::errno_text(errno));
    DIR* d = ::fdopendir(fd.get());
    if (!d) return core::err(core::errno_text(errno));
    fd.release();
    const std::string prefix = (!dir.empty() && dir.back() == '/') ? dir : dir + "/";

    std::vector<ListedFile> out;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (!e) break;  // the end, or an entry that cannot be read: nothing more to take
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        if (!core::is_valid_utf8(name) || !glob_match(pattern, name)) continue;
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        FileTime mtime{st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
        if (mtime.secs < 0) mtime = FileTime{};
        if (since && !(mtime > *since)) continue;
        out.push_back(ListedFile{mtime, std::string(name), prefix + std::string(name), static_cast<std::uint64_t>(st.st_size)});
    }
    ::closedir(d);
    std::stable_sort(out.begin(), out.end(), [](const ListedFile& a, const ListedFile& b) { return a.mtime > b.mtime; });
    return out;
}

// ---- list_files --------------------------------------------------------------------------------

namespace {

const json* arg(const json& args, const char* key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

std::optional<std::string> text_arg(const json& args, const char* key) {
    auto* v = arg(args, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

}  // namespace

core::Task<void> cmd_list_files(core::AppHandlePtr app, core::WsContext ctx, core::WsMessage msg, json args) {
    auto raw = text_arg(args, "path");
    if (!raw || raw->empty()) {
        auto reply = core::WsMessage::command_result(
            msg.id, false, "",
            "Missing required arg: path (Windows abs path; ~/%USERPROFILE%/%APPDATA%/%LOCALAPPDATA%/%TEMP% are "
            "expanded)");
        co_await link::send_ws_message_ctx(ctx, std::move(reply));
        co_return;
    }
    const std::string pattern = text_arg(args, "glob").value_or("*");
    const json* since_arg = arg(args, "modifiedSince");
    std::optional<FileTime> since;
    if (since_arg) since = parse_since(*since_arg);
    const std::string path = expand_path(*raw);
    std::string since_text = "none";
    if (since) since_text = format_since(*since);
    spdlog::info("[desktop] list_files path={} glob={} since={}", path, pattern, since_text);

    std::optional<core::Result<std::vector<ListedFile>>> listed;
    try {
        auto r = co_await core::run_blocking([&] { return list_dir_filtered(path, pattern, since); });
        listed.emplace(std::move(r));
    } catch (...) {
    }
    if (!listed) listed.emplace(core::err("background task failed"));
    auto& result = *listed;
    std::size_t count = 0;
    if (result) count = result->size();
    link::emit_log(*app, "command", fmt::format("[Desktop] list_files {} {} → {} files", path, pattern, count));
    if (!result) {
        spdlog::warn("[desktop] list_files failed: {}", result.error());
        auto reply = core::WsMessage::command_result(msg.id, false, "", "list_files failed: " + result.error());
        co_await link::send_ws_message_ctx(ctx, std::move(reply));
        co_return;
    }
    json files = json::array();
    for (const auto& f : *result) files.push_back(f.to_json());
    json data = json::object();
    data["count"] = result->size();
    data["files"] = std::move(files);
    data["glob"] = pattern;
    data["ok"] = true;
    data["path"] = path;
    json out = json::object();
    out["data"] = std::move(data);
    out["message"] = fmt::format("Found {} files", result->size());
    auto reply = core::WsMessage::command_result(msg.id, true, core::dump_compact(out), "");
    co_await link::send_ws_message_ctx(ctx, std::move(reply));
}

}  // namespace vorn::commands
