#include "shell/diagnostics.hpp"

#include "core/program_path.hpp"
#include "core/utf8.hpp"
#include "core/runtime.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

namespace vorn::shell {

namespace fs = std::filesystem;

std::optional<fs::path> exe_path() { return core::program_path(); }

fs::path startup_log_path(const std::optional<fs::path>& exe) {
    if (exe) return exe->parent_path() / "startup.log";
    return "startup.log";
}

std::optional<fs::path> crash_log_path(const std::optional<fs::path>& exe) {
    if (exe) return exe->parent_path() / "crash.log";
    return std::nullopt;
}

std::string local_time_text() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

std::size_t count_server_ids(std::string_view text) {
    constexpr std::string_view needle = "\"id\"";
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size())) ++n;
    return n;
}

std::string mask_auth_tokens(std::string_view text) {
    constexpr std::string_view key = "\"auth_token\"";
    std::string out;
    std::size_t i = 0;
    while (true) {
        auto k = text.find(key, i);
        if (k == std::string_view::npos) break;
        std::size_t j = k + key.size();
        while (j < text.size() && (text[j] == ' ' || text[j] == '\t' || text[j] == '\r' || text[j] == '\n')) ++j;
        if (j >= text.size() || text[j] != ':') {
            out.append(text.substr(i, j - i));
            i = j;
            continue;
        }
        ++j;
        while (j < text.size() && (text[j] == ' ' || text[j] == '\t' || text[j] == '\r' || text[j] == '\n')) ++j;
        out.append(text.substr(i, j - i));
        if (j < text.size() && text[j] == '"') {
            // A string value, escapes included, up to its closing quote (or the end of the text).
            std::size_t e = j + 1;
            while (e < text.size() && text[e] != '"') e += (text[e] == '\\') ? 2 : 1;
            out += "\"***\"";
            i = std::min(e + 1, text.size());
        } else {
            // Any other value up to the next separator.
            std::size_t e = j;
            while (e < text.size() && text[e] != ',' && text[e] != '}' && text[e] != '\n') ++e;
            if (e > j) out += "***";
            i = e;
        }
    }
    out.append(text.substr(std::min(i, text.size())));
    return out;
}

std::string first_chars(std::string_view text, std::size_t n) {
    std::size_t i = 0, count = 0;
    while (i < text.size() && count < n) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
        i = std::min(i + len, text.size());
        ++count;
    }
    return std::string(text.substr(0, i));
}

namespace {

// Like quote_debug, but bytes that are not UTF-8 show as \xNN.
std::string quote_raw(std::string_view s) {
    if (core::is_valid_utf8(s)) return core::quote_debug(s);
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c >= 0x80) {
            out += fmt::format("\\x{:02X}", c);
        } else {
            auto q = core::quote_debug(std::string_view(reinterpret_cast<const char*>(&c), 1));
            out += q.substr(1, q.size() - 2);
        }
    }
    return out + "\"";
}

std::optional<std::string> read_file_text(const fs::path& p, std::string* error) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        if (error) *error = std::error_code(errno, std::system_category()).message();
        return std::nullopt;
    }
    std::string s(std::istreambuf_iterator<char>(in), {});
    if (in.bad()) {
        if (error) *error = "read error";
        return std::nullopt;
    }
    return s;
}

bool write_fully(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::string env_record(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return "Err(NotPresent)";
    if (!core::is_valid_utf8(v)) return fmt::format("Err(NotUnicode({}))", quote_raw(v));
    return fmt::format("Ok({})", core::quote_debug(v));
}

std::vector<std::string> startup_record(const std::vector<std::string>& args, const std::optional<fs::path>& exe) {
    std::vector<std::string> lines;
    lines.push_back("=== Vorn Desktop Startup ===");
    lines.push_back("Time: " + local_time_text());
    lines.push_back("Exe: " + (exe ? exe->string() : std::string()));
    std::string list = "[";
    for (std::size_t i = 0; i < args.size(); ++i) list += (i ? ", " : "") + quote_raw(args[i]);
    lines.push_back("Args: " + list + "]");
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    lines.push_back("CWD: " + (ec ? std::string("\"\"") : quote_raw(cwd.string())));
    lines.push_back("USERNAME: " + env_record("USERNAME"));
    lines.push_back("USERPROFILE: " + env_record("USERPROFILE"));
    lines.push_back("APPDATA: " + env_record("APPDATA"));
    lines.push_back(fmt::format("PID: {}", ::getpid()));
    lines.push_back("USERPROFILE: " + env_record("USERPROFILE"));
    if (const char* profile = std::getenv("USERPROFILE")) {
        fs::path config = fs::path(profile) / ".vorn" / "config.json";
        lines.push_back("Config path: " + config.string());
        std::string error;
        if (auto text = read_file_text(config, &error)) {
            lines.push_back(fmt::format("Config read OK: {} bytes, ~{} servers", text->size(), count_server_ids(*text)));
        } else {
            lines.push_back("Config read FAILED: " + error);
        }
    }
    if (const char* local = std::getenv("LOCALAPPDATA")) {
        std::error_code e2;
        bool exists = fs::exists(fs::path(local) / "inc.vorn.desktop" / "config.json", e2);
        lines.push_back(fmt::format("Legacy config exists: {}", exists));
    }
    lines.push_back("===");
    return lines;
}

std::vector<std::string> shutdown_record(const std::optional<fs::path>& config) {
    std::vector<std::string> lines;
    lines.push_back("");
    lines.push_back("=== SHUTDOWN ===");
    lines.push_back("Time: " + local_time_text());
    lines.push_back(fmt::format("PID: {}", ::getpid()));
    std::optional<std::string> text;
    if (config) text = read_file_text(*config, nullptr);
    if (text) {
        lines.push_back(fmt::format("Config: {} bytes, ~{} servers", text->size(), count_server_ids(*text)));
        // Masked before cutting, so a token cut short at the end is masked too.
        lines.push_back("Preview: " + first_chars(mask_auth_tokens(*text), 200));
    } else {
        lines.push_back("Config: COULD NOT READ");
    }
    lines.push_back("=== END SHUTDOWN ===");
    return lines;
}

std::string config_change_line(std::uint64_t size, const std::optional<std::string>& text) {
    const char* user = std::getenv("USERNAME");
    std::string who = (user && core::is_valid_utf8(user)) ? user : "unknown";
    return fmt::format("[{}] CONFIG CHANGED: {} bytes, ~{} servers (pid={}, user={})\n", local_time_text(), size,
                       text ? count_server_ids(*text) : 0, ::getpid(), who);
}

void append_text(const fs::path& path, std::string_view text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    write_fully(fd, text);
    ::close(fd);
}

void append_lines(const fs::path& path, const std::vector<std::string>& lines) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    for (const auto& l : lines) write_fully(fd, l + "\n");
    ::close(fd);
}

namespace {

std::mutex& hook_mutex() {
    static std::mutex m;
    return m;
}
std::optional<fs::path>& crash_target() {
    static std::optional<fs::path> p;
    return p;
}

[[noreturn]] void on_terminate() {
    std::string what = "uncaught exception";
    if (auto e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            what = fmt::format("uncaught exception: {}", ex.what());
        } catch (...) {
        }
    } else {
        what = "std::terminate called";
    }
    record_panic(what);
    std::abort();
}

}  // namespace

void record_panic(const std::string& description) {
    const std::string record = fmt::format("[{}] PANIC: {}\n", local_time_text(), description);
    write_fully(STDERR_FILENO, record);
    std::optional<fs::path> target;
    {
        std::lock_guard lk(hook_mutex());
        target = crash_target();
    }
    if (target) append_text(*target, record);
}

void install_panic_hook(std::optional<fs::path> crash_log) {
    {
        std::lock_guard lk(hook_mutex());
        crash_target() = std::move(crash_log);
    }
    core::set_panic_observer([](const std::string& text) { record_panic(text); });
    std::set_terminate(on_terminate);
}

}  // namespace vorn::shell
