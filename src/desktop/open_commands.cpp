// Opening URLs and folders for the user, the browsers' description, and the commands that only
// exist on Windows desktops and answer so here.
#include "commands/path_norm.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "core/process.hpp"
#include "desktop/browsers.hpp"
#include "desktop/desktop_commands.hpp"
#include "desktop/text_case.hpp"
#include "desktop/tool_run.hpp"
#include "link/events.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <sys/stat.h>

#include <array>
#include <filesystem>

namespace vorn::desktop {

using nlohmann::json;

namespace {

constexpr std::array<std::string_view, 5> allowed_schemes = {"http://", "https://", "mailto:", "ftp://", "ftps://"};

// Started for the user: not waited for, reaped in the background when it ends.
core::Status launch(std::vector<std::string> argv) {
    core::SpawnOptions o;
    o.argv = std::move(argv);
    o.stdin_mode = core::Stdio::inherit;
    o.stdout_mode = core::Stdio::inherit;
    o.stderr_mode = core::Stdio::inherit;
    return core::spawn_detached(o);
}

std::string joined_schemes() {
    std::string out;
    for (auto s : allowed_schemes) {
        if (!out.empty()) out += ", ";
        out += s;
    }
    return out;
}

// Asks the session's file manager to show the file selected in its folder, and opens the folder
// when no file manager answers. Runs after the reply, so a slow file manager delays nothing.
core::Task<void> show_item(std::string absolute, std::string folder) {
    // Named: g++ 12 cannot build an initializer list inside a co_await expression.
    std::vector<std::string> argv{"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.FileManager1",
                                  "--type=method_call", "/org/freedesktop/FileManager1",
                                  "org.freedesktop.FileManager1.ShowItems", "array:string:" + file_uri(absolute),
                                  "string:"};
    auto run = co_await run_tool(std::move(argv));
    if (run.succeeded()) co_return;
    std::vector<std::string> open_argv{"xdg-open", folder};
    if (auto opened = launch(std::move(open_argv)); !opened)
        spdlog::error("Failed to open file manager: {}", opened.error());
}

}  // namespace

std::string file_uri(std::string_view path) {
    std::string out = "file://";
    for (unsigned char c : path) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

core::Task<Reply> cmd_open_url(const DesktopRequest& r) {
    auto url = text_arg(r.args, "url");
    if (!url || url->empty()) {
        co_return Reply::fail(
            R"(Missing required arg: url. Pass {"url":"https://...","browser":"default|chrome|edge|firefox"})");
    }
    const std::string browser = to_lower_unicode(text_arg(r.args, "browser").value_or("default"));
    std::optional<std::string> profile = text_arg(r.args, "profile");
    if (profile && profile->empty()) profile.reset();

    const std::string lowered = to_lower_unicode(*url);
    bool allowed = false;
    for (auto s : allowed_schemes) allowed = allowed || lowered.starts_with(s);
    if (!allowed) {
        co_return Reply::fail(
            fmt::format("Refused to open URL with disallowed scheme. Allowed: {}. Got: {}", joined_schemes(), *url));
    }

    spdlog::info("Opening URL ({}): {}", core::log_excerpt(browser), core::log_excerpt(*url));
    link::emit_log(*r.app, "command", fmt::format("[Desktop] open_url ({}) → {}", core::log_excerpt(browser), core::log_excerpt(*url)), r.ctx.server_name);

    std::vector<std::string> argv;
    std::optional<std::string> exe;
    if (browser == "default") {
        argv = {"xdg-open", *url};
    } else if (browser == "chrome" || browser == "edge" || browser == "brave" || browser == "firefox") {
        // A profile is handed to the browser on its command line, where a leading "-" would make
        // it an option of the browser's own.
        if (profile && profile->starts_with('-')) {
            co_return Reply::fail(fmt::format("Refused browser profile '{}': a profile name may not begin with \"-\"",
                                              *profile));
        }
        exe = co_await find_browser_exe(browser);
        if (!exe) {
            co_return Reply::fail(fmt::format(
                R"(Browser '{}' not found in known install paths. Try {{"browser":"default"}} to use the OS-registered default.)",
                browser));
        }
        argv = {*exe};
        if (profile) {
            if (browser == "firefox") {
                argv.push_back("-P");
                argv.push_back(*profile);
            } else {
                argv.push_back("--profile-directory=" + *profile);
            }
        }
        argv.push_back(*url);
    } else {
        co_return Reply::fail(
            fmt::format("Unknown browser '{}'. Supported: default, chrome, edge, firefox, brave.", browser));
    }

    if (auto started = launch(argv); !started) {
        spdlog::error("Failed to launch browser ({}) for {}: {}", core::log_excerpt(browser), core::log_excerpt(*url), core::log_excerpt(started.error()));
        co_return Reply::fail(fmt::format("Failed to launch browser ({}): {}", browser, started.error()));
    }
    json out = json::object();
    out["ok"] = true;
    out["browser"] = browser;
    out["url"] = *url;
    if (exe) out["exePath"] = core::utf8_lossy(*exe);
    if (profile) out["profile"] = *profile;
    co_return Reply::ok(out);
}

core::Task<Reply> cmd_open_folder(const DesktopRequest& r) {
    auto path = text_arg(r.args, "path");
    if (!path) co_return Reply::fail("Missing required arg: path (file or folder path to reveal in Explorer)");

    spdlog::info("Opening in file manager: {}", core::log_excerpt(*path));
    link::emit_log(*r.app, "command", fmt::format("[Desktop] open_folder → {}", core::log_excerpt(*path)), r.ctx.server_name);

    struct stat st {};
    // A path with a NUL byte in it would name some other path to the system.
    if (path->find('\0') != std::string::npos || ::stat(path->c_str(), &st) != 0)
        co_return Reply::fail("Path does not exist: " + *path);
    const bool is_file = S_ISREG(st.st_mode);

    core::Status opened;
    if (S_ISDIR(st.st_mode)) {
        opened = launch({"xdg-open", *path});
    } else {
        // Opening a file would run or load it; the file manager is asked to show it instead, and
        // when none answers its folder is opened. Neither is awaited.
        std::error_code ec;
        const std::filesystem::path abs = std::filesystem::absolute(*path, ec).lexically_normal();
        core::spawn(co_await core::asio::this_coro::executor, show_item(abs.string(), abs.parent_path().string()));
    }
    if (!opened) {
        spdlog::error("Failed to open file manager: {}", core::log_excerpt(opened.error()));
        co_return Reply::fail("Failed to open file manager: " + opened.error());
    }

    const std::string shown_path = commands::normalize_path(*path);
    json data = json::object();
    data["isFile"] = is_file;
    data["path"] = shown_path;
    co_return Reply::data_message(std::move(data),
                                  (is_file ? "Opened folder and highlighted file: " : "Opened folder: ") + shown_path);
}

core::Task<Reply> cmd_list_browsers(const DesktopRequest&) {
    json browsers = json::array();
    const std::vector<std::pair<std::string, std::string>> chromium = {
        {"chrome", "Google Chrome"}, {"edge", "Microsoft Edge"}, {"brave", "Brave Browser"}};
    for (const auto& browser : chromium) {
        auto d = co_await describe_chromium_browser(browser.first, browser.second);
        if (d) browsers.push_back(to_json(*d));
    }
    auto firefox = co_await describe_firefox();
    if (firefox) browsers.push_back(to_json(*firefox));
    const std::string default_browser = co_await detect_default_browser();
    json data = json::object();
    data["ok"] = true;
    data["default"] = default_browser;
    data["browsers"] = std::move(browsers);
    co_return Reply::data_message(std::move(data), "ok");
}

core::Task<Reply> cmd_bring_to_front(const DesktopRequest& r) {
    const auto hwnd = integer_arg(r.args, "hwnd");
    const auto title = text_arg(r.args, "titleContains");
    (void)text_arg(r.args, "state");
    if (!hwnd && !title) {
        co_return Reply::fail(
            "Missing required arg: hwnd (integer) OR titleContains (string, case-insensitive substring)");
    }
    const std::string why = "bring_to_front only supported on Windows";
    spdlog::warn("bring_to_front failed: {}", core::log_excerpt(why));
    co_return Reply::fail(why);
}

core::Task<Reply> cmd_set_window_state(const DesktopRequest& r) {
    const auto hwnd = integer_arg(r.args, "hwnd");
    const auto title = text_arg(r.args, "titleContains");
    const auto state = text_arg(r.args, "state");
    if (!hwnd && !title) co_return Reply::fail("Missing required arg: hwnd (integer) OR titleContains (string)");
    if (!state) co_return Reply::fail("Missing required arg: state (maximize, minimize, restore, show, hide)");
    const std::string why = "set_window_state only supported on Windows";
    spdlog::warn("set_window_state failed: {}", core::log_excerpt(why));
    co_return Reply::fail(why);
}

namespace {

Reply platform_unsupported(std::string text) {
    json data = json::object();
    data["ok"] = false;
    data["errorCode"] = "platform_unsupported";
    data["error"] = std::move(text);
    return Reply::data_message(std::move(data), "unsupported");
}

}  // namespace

core::Task<Reply> cmd_install_node(const DesktopRequest&) {
    co_return platform_unsupported(
        "desktop_install_node is Windows-only (uses winget). On macOS install Node manually from "
        "https://nodejs.org/en/download or via `brew install node`.");
}

core::Task<Reply> cmd_install_kicad(const DesktopRequest&) {
    co_return platform_unsupported(
        "desktop_install_kicad is Windows-only (uses winget). On macOS install KiCad manually from "
        "https://www.kicad.org/download/macos/.");
}

}  // namespace vorn::desktop
