#include "shell/desktop_files.hpp"

#include "core/process.hpp"
#include "core/program_path.hpp"
#include "shell/embedded.hpp"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

namespace vorn::shell {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLegacyShortcuts[] = {"VornDesktopQuillet.lnk", "Vorn Desktop Quillet.lnk", "Vorn Desktop.lnk"};

std::string read_text_or_empty(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return {};
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool write_file(const fs::path& p, std::string_view data, std::error_code& ec) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    if (!out) {
        ec = std::error_code(errno ? errno : EIO, std::system_category());
        return false;
    }
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    if (!out) {
        ec = std::error_code(errno ? errno : EIO, std::system_category());
        return false;
    }
    return true;
}

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

void start_update_desktop_database(const fs::path& dir) {
    core::SpawnOptions o;
    o.argv = {"update-desktop-database", dir.string()};
    (void)core::spawn_detached(o);
}

std::optional<fs::path> home_dir() {
    const char* h = std::getenv("HOME");
    if (!h) return std::nullopt;
    return fs::path(h);
}

// The configuration's home rule: USERPROFILE, else HOME.
fs::path config_home_vorn_dir() {
    if (const char* p = std::getenv("USERPROFILE")) return fs::path(p) / ".vorn";
    if (const char* h = std::getenv("HOME")) return fs::path(h) / ".vorn";
    return ".vorn";
}

}  // namespace

std::string exec_argument(const std::string& path) {
    static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string quoted;
    bool needs_quotes = path.find_first_of(reserved) != std::string::npos;
    if (needs_quotes) {
        quoted += '"';
        for (char c : path) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
            quoted += c;
        }
        quoted += '"';
    } else {
        quoted = path;
    }
    // The entry file's own string rules come on top: a backslash is written "\\", a "%" as "%%".
    std::string out;
    for (char c : quoted) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '%') {
            out += "%%";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += c;
        }
    }
    return out;
}

std::string desktop_entry_text(const fs::path& exe) {
    return "[Desktop Entry]\n"
           "Version=1.0\n"
           "Type=Application\n"
           "Name=Vorn Desktop\n"
           "Comment=Bridges cloud AI tools to local desktop applications\n"
           "Exec=" + exec_argument(exe.string()) + "\n"
           "Icon=vorn-desktop\n"
           "Categories=Development;Utility;\n"
           "Terminal=false\n"
           "StartupNotify=true\n";
}

void integrate_desktop(const fs::path& exe, const fs::path& system_dir) {
    auto home = home_dir();
    if (present(system_dir / "Vorn Desktop.desktop") || present(system_dir / "vorn-desktop.desktop")) {
        if (!home) return;
        fs::path apps = *home / ".local/share/applications";
        fs::path entry = apps / "vorn-desktop.desktop";
        if (present(entry)) {
            std::error_code ec;
            fs::remove(entry, ec);
            start_update_desktop_database(apps);
        }
        return;
    }
    if (!home) return;
    fs::path apps = *home / ".local/share/applications";
    fs::path entry = apps / "vorn-desktop.desktop";
    // Current only when it holds exactly our Exec= line: a substring would keep a stale launcher.
    const std::string exec_line = "Exec=" + exec_argument(exe.string());
    const std::string existing = read_text_or_empty(entry);
    std::size_t start = 0;
    while (start <= existing.size()) {
        auto end = existing.find('\n', start);
        auto line = std::string_view(existing).substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line == exec_line) return;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    std::error_code ec;
    fs::path icons = *home / ".local/share/icons/hicolor/128x128/apps";
    fs::create_directories(icons, ec);
    if (!ec) {
        std::error_code ec2;
        write_file(icons / "vorn-desktop.png", app_icon_png(), ec2);
    }
    ec.clear();
    fs::create_directories(apps, ec);
    if (ec) return;
    if (!write_file(entry, desktop_entry_text(exe), ec)) return;
    ::chmod(entry.c_str(), 0755);
    start_update_desktop_database(apps);
    spdlog::info("Desktop integration installed: {}", entry.string());
}

fs::path autostart_shortcut_path() {
    fs::path rel = fs::path(".config") / "autostart" / "vorn-desktop.desktop";
    if (auto h = home_dir()) return *h / rel;
    return rel;
}

std::string autostart_entry_text(const fs::path& exe) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Vorn Desktop\n"
           "Exec=" + exec_argument(exe.string()) + " --autostart\n"
           "Icon=vorn-desktop\n"
           "Comment=Bridges cloud AI tools to local desktop applications\n"
           "X-GNOME-Autostart-enabled=true\n"
           "StartupNotify=false\n";
}

core::Status set_autostart_sync(const fs::path& exe) {
    fs::path entry = autostart_shortcut_path();
    fs::path dir = entry.parent_path();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return core::err(fmt::format("Failed to create autostart dir {}: {}", dir.string(), ec.message()));
    if (!write_file(entry, autostart_entry_text(exe), ec))
        return core::err(fmt::format("Failed to write desktop entry: {}", ec.message()));
    spdlog::info("Autostart enabled (XDG desktop entry at {})", entry.string());
    return {};
}

bool autostart_enabled() {
    struct stat st {};
    return ::stat(autostart_shortcut_path().c_str(), &st) == 0;
}

core::Status remove_autostart() {
    fs::path entry = autostart_shortcut_path();
    if (present(entry)) {
        std::error_code ec;
        fs::remove(entry, ec);
        if (ec) return core::err(fmt::format("Failed to remove autostart artifact: {}", ec.message()));
    }
    spdlog::info("Autostart disabled");
    return {};
}

fs::path autostart_marker_path() { return config_home_vorn_dir() / "autostart_version"; }

std::uint64_t read_marker_value(const std::string& text) {
    std::size_t b = 0, e = text.size();
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (b < e && space(text[b])) ++b;
    while (e > b && space(text[e - 1])) --e;
    if (b < e && text[b] == '+') ++b;
    if (b == e) return 0;
    std::uint64_t v = 0;
    for (std::size_t i = b; i < e; ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return 0;
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return 0;
        v = v * 10 + d;
    }
    return v;
}

std::uint64_t read_autostart_marker() { return read_marker_value(read_text_or_empty(autostart_marker_path())); }

bool write_autostart_marker() {
    fs::path p = autostart_marker_path();
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    return write_file(p, std::to_string(kAutostartVersion), ec);
}

bool run_autostart_migration_steps(std::uint64_t marker) {
    if (marker >= kAutostartVersion) return false;
    spdlog::info("Autostart upgrade: v{} → v{}", marker, kAutostartVersion);
    fs::path entry = autostart_shortcut_path();
    fs::path dir = entry.has_parent_path() ? entry.parent_path() : fs::path(".");
    for (const char* name : kLegacyShortcuts) {
        fs::path p = dir / name;
        if (present(p) && p != entry) {
            spdlog::info("Removing old autostart shortcut: {}", p.string());
            std::error_code ec;
            fs::remove(p, ec);
        }
    }
    if (!present(entry)) {
        if (auto exe = core::program_path()) (void)set_autostart_sync(*exe);
    }
    return true;
}

void uninstall(std::ostream& report, const std::optional<fs::path>& exe) {
    std::error_code ec;
    report << "Vorn Desktop: uninstalling...\n";
    fs::path entry = autostart_shortcut_path();
    if (present(entry)) {
        report << "  Removing autostart artifact: " << entry.string() << "\n";
        fs::remove(entry, ec);
    }
    fs::path dir = entry.has_parent_path() ? entry.parent_path() : fs::path(".");
    for (const char* name : {"VornDesktop.lnk", "VornDesktopQuillet.lnk", "Vorn Desktop Quillet.lnk", "Vorn Desktop.lnk"}) {
        fs::path p = dir / name;
        if (present(p)) {
            report << "  Removing legacy shortcut: " << p.string() << "\n";
            fs::remove(p, ec);
        }
    }
    if (const char* profile = std::getenv("USERPROFILE")) {
        fs::path p = fs::path(profile) / ".vorn";
        if (present(p)) {
            report << "  Removing config: " << p.string() << "\n";
            fs::remove_all(p, ec);
        }
    }
    const std::pair<const char*, const char*> legacy[] = {{"LOCALAPPDATA", "  Removing legacy config: "},
                                                          {"APPDATA", "  Removing roaming config: "}};
    for (auto [var, text] : legacy) {
        const char* base = std::getenv(var);
        if (!base) continue;
        for (const char* name : {"inc.vorn.desktop", "inc.vorn.desktop-quillet"}) {
            fs::path p = fs::path(base) / name;
            if (present(p)) {
                report << text << p.string() << "\n";
                fs::remove_all(p, ec);
            }
        }
    }
    if (exe) {
        for (const char* name : {"startup.log", "crash.log"}) {
            fs::path p = exe->parent_path() / name;
            if (present(p)) {
                report << "  Removing " << p.string() << "\n";
                fs::remove(p, ec);
            }
        }
    }
    report << "Vorn Desktop: uninstall complete. You can now delete the exe.\n";
    report.flush();
}

fs::path resource_dir_for(const fs::path& exe) {
    const fs::path dir = exe.parent_path();
    if (dir.filename() == "bin") {
        fs::path installed = dir.parent_path() / "lib" / "vorn-desktop";
        std::error_code ec;
        if (fs::is_directory(installed, ec)) return installed;
    }
    return dir;
}

}  // namespace vorn::shell
