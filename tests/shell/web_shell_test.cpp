// The real web view with the shell's test page: calls and answers, errors as plain strings, late
// answers, a throwing body, events as data, the CSP header, refused navigation.
#include "gui_support.hpp"
#include "shell/command_bridge.hpp"
#include "shell/embedded.hpp"
#include "shell/web_shell.hpp"
#include "shell_fixture.hpp"

#include "core/process.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace vorn::shell {
EmbeddedSet test_page_assets();
}

// Changes to this process's environment while `watching_environment` is set are counted: with
// other threads running (GTK's font set-up reads the environment from one of its own), a change
// can crash the process.
namespace {
std::atomic<bool> watching_environment{false};
std::atomic<int> environment_changes{0};
template <class F>
F next_definition(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}
// As the agent does first thing, before any thread.
const bool engine_settings_set = (vorn::shell::set_engine_settings(), true);
}  // namespace

extern "C" int setenv(const char* name, const char* value, int overwrite) {
    static const auto next = next_definition<int (*)(const char*, const char*, int)>("setenv");
    if (watching_environment) ++environment_changes;
    return next(name, value, overwrite);
}
extern "C" int unsetenv(const char* name) {
    static const auto next = next_definition<int (*)(const char*)>("unsetenv");
    if (watching_environment) ++environment_changes;
    return next(name);
}
extern "C" int putenv(char* entry) {
    static const auto next = next_definition<int (*)(char*)>("putenv");
    if (watching_environment) ++environment_changes;
    return next(entry);
}

namespace vorn::test {
namespace {

using nlohmann::json;
using namespace vorn::core;
using namespace vorn::shell;

class WebShellPage : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        if (!have_display()) GTEST_SKIP() << "needs DISPLAY";
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    }

    // Runs the main loop until `done` or the limit.
    bool loop_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE), std::this_thread::sleep_for(1ms);
        return done();
    }

    WindowCommandTable test_commands(std::shared_ptr<core::AppHandle>* app) {
        WindowCommandTable t;
        t.push_back({"test_ready", MainThreadCommand([](const json&) -> CommandAnswer { return json(true); })});
        t.push_back({"test_echo", TaskCommand([](json args) -> Task<CommandAnswer> { co_return args["value"]; })});
        t.push_back({"test_fail", TaskCommand([](json) -> Task<CommandAnswer> { co_return err("plain failure"); })});
        t.push_back({"test_late", TaskCommand([this](json args) -> Task<CommandAnswer> {
                         auto ms = args["ms"].get<int>();
                         auto id = co_await run_blocking([ms] {
                             std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                             return std::this_thread::get_id();
                         });
                         late_thread_ = id;
                         co_return json("late");
                     })});
        t.push_back({"test_throws", TaskCommand([](json) -> Task<CommandAnswer> {
                         throw std::runtime_error("body threw");
                         co_return json(nullptr);
                     })});
        t.push_back({"test_main", MainThreadCommand([](const json& a) -> CommandAnswer { return json(a["value"].get<int>() * 2); })});
        t.push_back({"test_emit", TaskCommand([app](json) -> Task<CommandAnswer> {
                         (*app)->emit("test-hostile", json{{"text", "'); alert(1); ('"}, {"html", "</script><script>x()</script>"}});
                         (*app)->emit("test-hostile", json("\u2028\"\\"));
                         co_return json(nullptr);
                     })});
        t.push_back({"test_report", MainThreadCommand([this](const json& a) -> CommandAnswer {
                         report_ = a["report"];
                         return json(nullptr);
                     })});
        return t;
    }

    // The page's answer to `script` (a JSON text), running the main loop meanwhile.
    json evaluate(WebShell& shell, const std::string& script) {
        struct Result {
            bool done = false;
            json value;
        } r;
        webkit_web_view_evaluate_javascript(
            shell.web_view(), script.c_str(), -1, nullptr, nullptr, nullptr,
            [](GObject* view, GAsyncResult* res, gpointer data) {
                auto* out = static_cast<Result*>(data);
                JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, nullptr);
                if (v && jsc_value_is_string(v)) {
                    char* text = jsc_value_to_string(v);
                    out->value = json::parse(text, nullptr, false);
                    g_free(text);
                }
                if (v) g_object_unref(v);
                out->done = true;
            },
            &r);
        loop_until([&] { return r.done; });
        return r.value;
    }

    json report_;
    std::optional<std::thread::id> late_thread_;
};

TEST_F(WebShellPage, CallsAndEventsCrossThePageApi) {
    ShellOptions opts;
    opts.version = "9.8.7";
    opts.resource_dir = home_ / "resources";
    WebShell shell(test_page_assets(), opts);
    std::shared_ptr<AppHandle> app = shell.handle();
    EXPECT_EQ(app->resource_dir(), std::optional<fs::path>(home_ / "resources"));
    shell.set_bridge(std::make_shared<CommandBridge>(test_commands(&app), io_.get_executor()));
    bool loaded = false;
    shell.set_on_load_finished([&] { loaded = true; });
    shell.show_main_window();  // a hidden window's page gets its events when shown
    ASSERT_TRUE(loop_until([&] { return !report_.is_null(); })) << "the page never reported";

    EXPECT_TRUE(loaded);
    EXPECT_EQ(report_["apiAtStart"], true);
    EXPECT_EQ(report_["version"], "9.8.7");
    EXPECT_EQ(report_["unlistenType"], "function");
    // The inline script was blocked by the CSP header (the page has no CSP of its own).
    EXPECT_EQ(report_["inlineScriptRan"], false);
    EXPECT_NE(report_["cspViolations"].dump().find("script-src"), std::string::npos) << report_["cspViolations"];

    auto r = report_["results"];
    ASSERT_EQ(r.size(), 8u) << r;
    EXPECT_EQ(r[0], json({{"ok", {{"a", {1, "two", nullptr}}, {"b", "</script>"}}}}));
    EXPECT_EQ(r[1], json({{"err", "plain failure"}, {"errType", "string"}, {"isError", false}}));
    EXPECT_EQ(r[2], json({{"ok", "late"}}));
    EXPECT_EQ(r[3]["errType"], "string");
    EXPECT_NE(r[3]["err"].get<std::string>().find("panicked with message \"body threw\""), std::string::npos) << r[3];
    EXPECT_EQ(r[4], json({{"err", "Command no_such_command not found"}, {"errType", "string"}, {"isError", false}}));
    EXPECT_EQ(r[5]["err"], "Command TEST_ECHO not found");
    EXPECT_EQ(r[6], json({{"ok", 14}}));
    EXPECT_EQ(r[7], json({{"ok", nullptr}}));
    ASSERT_TRUE(late_thread_.has_value());
    EXPECT_NE(*late_thread_, std::this_thread::get_id());

    // Hostile payloads arrive as data.
    EXPECT_EQ(report_["events"], json::array({{{"event", "test-hostile"},
                                               {"payload", {{"text", "'); alert(1); ('"}, {"html", "</script><script>x()</script>"}}}},
                                              {{"event", "test-hostile"}, {"payload", "\u2028\"\\"}}}));

    // Navigation away from the app's origin is refused.
    const std::string before = webkit_web_view_get_uri(shell.web_view());
    EXPECT_EQ(before, "vorn://app/index.html");
    webkit_web_view_load_uri(shell.web_view(), "http://127.0.0.1:9/");
    bool done = false;
    webkit_web_view_evaluate_javascript(shell.web_view(), "location.href = 'https://example.invalid/'; 1", -1, nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    g_timeout_add(500, [](gpointer d) -> gboolean { *static_cast<bool*>(d) = true; return G_SOURCE_REMOVE; }, &done);
    loop_until([&] { return done; });
    EXPECT_EQ(std::string(webkit_web_view_get_uri(shell.web_view())), before);
}

// Events raised faster than the page takes them wait in a bounded backlog: keepalive lines and
// statuses merge, the oldest plain lines past the page's own limit are dropped and counted, and
// each batch is handed to the page in one call.
TEST_F(WebShellPage, AStormOfEventsReachesThePageMergedAndBounded) {
    WebShell shell(test_page_assets(), ShellOptions{});
    std::shared_ptr<AppHandle> app = shell.handle();
    json counts;
    auto commands = test_commands(&app);
    commands.push_back({"test_storm_report", MainThreadCommand([&counts](const json& a) -> CommandAnswer {
                            counts = a["counts"];
                            return json(nullptr);
                        })});
    shell.set_bridge(std::make_shared<CommandBridge>(std::move(commands), io_.get_executor()));
    shell.show_main_window();
    ASSERT_TRUE(loop_until([&] { return !report_.is_null(); })) << "the page never reported";

    constexpr int kLines = 5000;
    std::thread storm([app] {
        for (int i = 0; i < kLines; ++i) {
            app->emit("activity-log", json{{"detail", "line " + std::to_string(i)}, {"event", "command"}, {"server", "Lab"}});
            // As a link raises them: the fields, written out when the page takes them.
            app->emit_keepalive_line({"ping", "[Lab] Received ping, sent pong", "Lab", std::chrono::system_clock::now()});
            app->emit("server-status", json{{"serverId", i % 2 ? "srv-1" : "srv-2"}, {"serverName", "Lab"}, {"status", "connected"}});
        }
        app->emit("test-storm-done", json::object());
    });
    const bool reported = loop_until([&] { return !counts.is_null(); });
    storm.join();
    ASSERT_TRUE(reported);
    // Every plain line either reached the page or is in the dropped count.
    EXPECT_EQ(counts["lines"].get<int>() + counts["dropped"].get<int>(), kLines) << counts;
    EXPECT_LE(counts["lines"].get<int>(), kLines) << counts;
    EXPECT_LT(counts["pings"].get<int>(), kLines / 10) << counts;
    EXPECT_LT(counts["statuses"].get<int>(), kLines / 10) << counts;
    // A batch reaches the page in one script run, not one run per event.
    const int delivered = counts["lines"].get<int>() + counts["pings"].get<int>() + counts["statuses"].get<int>();
    EXPECT_LT(counts["runs"].get<int>() * 20, delivered) << counts;
}

// While the window is hidden the periodic events wait: the page hears only what it acts on for the
// user. When the window is shown, the latest state of each kind is there before the page can be
// seen, and nothing that must not be lost (an activity line, an approval) is missing.
TEST_F(WebShellPage, AHiddenWindowGetsNoTickEventsAndIsCurrentWhenShown) {
    WebShell shell(test_page_assets(), ShellOptions{});
    std::shared_ptr<AppHandle> app = shell.handle();
    shell.set_bridge(std::make_shared<CommandBridge>(test_commands(&app), io_.get_executor()));
    shell.show_main_window();
    ASSERT_TRUE(loop_until([&] { return !report_.is_null(); })) << "the page never reported";
    auto page = [&] { return evaluate(shell, "JSON.stringify({state: document.visibilityState, received: window.__received, atShow: window.__atShow})"); };
    ASSERT_TRUE(loop_until([&] { return page()["state"] == "visible"; }));

    gtk_window_close(shell.window());  // the close button: the window is only hidden
    ASSERT_TRUE(loop_until([&] { return page()["state"] == "hidden"; }));
    const std::size_t before = page()["received"].size();

    // What the runtime raises meanwhile: the tray task's tick, a server's status changes, its
    // keepalive lines, one plain line, an approval, a bridge probe; then the tray's Connect All.
    std::thread runtime([app] {
        for (int i = 0; i < 10; ++i) {
            app->emit("aggregate-status", json{{"connected", i % 2}, {"total", 2}});
            app->emit_keepalive_line({"ping", "[Lab] Sent keepalive ping", "Lab", std::chrono::system_clock::now()});
            app->emit("bridge-status", json{{"name", "kicad"}, {"port", "8772"}, {"status", i == 9 ? "running" : "stopped"}});
        }
        app->emit("server-status", json{{"serverId", "srv-1"}, {"serverName", "Lab"}, {"status", "reconnecting"}});
        app->emit("activity-log", json{{"detail", "[Lab] Connected, authenticating..."}, {"event", "connected"}, {"server", "Lab"}});
        app->emit("server-status", json{{"serverId", "srv-1"}, {"serverName", "Lab"}, {"status", "connected"}});
        app->emit("shell-approval-request", json{{"command", "ls"}, {"cwd", "/tmp"}, {"id", "a1"}, {"serverName", "Lab"}});
        app->emit("aggregate-status", json{{"connected", 1}, {"total", 2}});
        app->emit("tray-connect", nullptr);
    });
    runtime.join();
    auto names_after = [&](const json& list) {
        std::vector<std::string> out;
        for (std::size_t i = before; i < list.size(); ++i) out.push_back(list[i]["event"]);
        return out;
    };
    ASSERT_TRUE(loop_until([&] {
        auto n = names_after(page()["received"]);
        return std::find(n.begin(), n.end(), "tray-connect") != n.end();
    })) << page();
    // Everything else was raised before it, yet only the tray's request reached the hidden page.
    EXPECT_EQ(names_after(page()["received"]), std::vector<std::string>{"tray-connect"}) << page();

    shell.show_main_window();
    ASSERT_TRUE(loop_until([&] { return page()["state"] == "visible"; }));
    const json at_show = page()["atShow"];
    // At the moment the page became visible it already had the latest of each state, merged.
    std::map<std::string, int> count;
    json status, aggregate, bridge;
    std::vector<std::string> lines;
    for (std::size_t i = before; i < at_show.size(); ++i) {
        const auto& e = at_show[i];
        ++count[e["event"]];
        if (e["event"] == "server-status") status = e["payload"];
        if (e["event"] == "aggregate-status") aggregate = e["payload"];
        if (e["event"] == "bridge-status") bridge = e["payload"];
        if (e["event"] == "activity-log") lines.push_back(e["payload"]["detail"]);
    }
    EXPECT_EQ(status, json({{"serverId", "srv-1"}, {"serverName", "Lab"}, {"status", "connected"}})) << at_show;
    EXPECT_EQ(aggregate, json({{"connected", 1}, {"total", 2}})) << at_show;
    EXPECT_EQ(bridge["status"], "running") << at_show;
    EXPECT_EQ(count["server-status"], 1) << at_show;
    EXPECT_EQ(count["aggregate-status"], 1) << at_show;
    EXPECT_EQ(count["bridge-status"], 1) << at_show;
    EXPECT_EQ(count["shell-approval-request"], 1) << at_show;
    EXPECT_EQ(count["tray-connect"], 1) << at_show;
    EXPECT_EQ(lines, (std::vector<std::string>{"[Lab] Sent keepalive ping", "[Lab] Connected, authenticating..."})) << at_show;

    // Shown, a keepalive line on its own is handed on too.
    app->emit_keepalive_line({"pong", "[Lab] Received pong (keepalive OK)", "Lab", std::chrono::system_clock::now()});
    EXPECT_TRUE(loop_until([&] {
        const json last = page()["received"].back();
        return last["event"] == "activity-log" && last["payload"]["detail"] == "[Lab] Received pong (keepalive OK)";
    })) << page();
}

// The tray task raises the overall count every cycle and the bridge poller each bridge's state; the
// page hears them only when they change, so a quiet agent leaves the page (and its process) asleep.
TEST_F(WebShellPage, UnchangedPeriodicStatesAreNotSentAgain) {
    WebShell shell(test_page_assets(), ShellOptions{});
    std::shared_ptr<AppHandle> app = shell.handle();
    shell.set_bridge(std::make_shared<CommandBridge>(test_commands(&app), io_.get_executor()));
    shell.show_main_window();
    ASSERT_TRUE(loop_until([&] { return !report_.is_null(); })) << "the page never reported";
    auto received = [&] { return evaluate(shell, "JSON.stringify(window.__received)"); };

    const json none = json::object();
    const json kicad_stopped = {{"name", "kicad"}, {"port", "8772"}, {"status", "stopped"}};
    const json kicad_running = {{"name", "kicad"}, {"port", "8772"}, {"status", "running"}};
    const json fusion = {{"name", "fusion360"}, {"port", "8773"}, {"status", "stopped"}, {"addin", "stopped"}};
    const json fusion_plain = {{"name", "fusion360"}, {"port", "8773"}, {"status", "stopped"}};
    struct Cycle {
        json aggregate, bridge;
    };
    // Each row one cycle of the periodic tasks; `none` raises nothing of that kind.
    const std::vector<Cycle> cycles = {
        {{{"connected", 0}, {"total", 2}}, kicad_stopped},
        {{{"connected", 0}, {"total", 2}}, kicad_stopped},
        {{{"connected", 1}, {"total", 2}}, kicad_running},
        {{{"connected", 1}, {"total", 2}}, fusion},
        {none, fusion},
        {none, fusion_plain},  // the state without the add-in's is a state of its own
        {{{"connected", 0}, {"total", 2}}, kicad_running},
        {none, kicad_stopped},
    };
    int n = 0;
    for (const auto& c : cycles) {
        if (c.aggregate != none) app->emit("aggregate-status", c.aggregate);
        app->emit("bridge-status", c.bridge);
        // Each its own cycle: wait until the page has taken what was raised.
        const std::string mark = "cycle " + std::to_string(++n);
        app->emit("activity-log", json{{"detail", mark}, {"event", "command"}});
        ASSERT_TRUE(loop_until([&] {
            const json r = received();
            return r.is_array() && !r.empty() && r.back()["payload"].value("detail", "") == mark;
        })) << received();
    }
    std::vector<json> aggregates, bridges;
    for (const auto& e : received()) {
        if (e["event"] == "aggregate-status") aggregates.push_back(e["payload"]);
        if (e["event"] == "bridge-status") bridges.push_back(e["payload"]);
    }
    EXPECT_EQ(aggregates, (std::vector<json>{cycles[0].aggregate, cycles[2].aggregate, cycles[6].aggregate}));
    EXPECT_EQ(bridges, (std::vector<json>{kicad_stopped, kicad_running, fusion, fusion_plain, kicad_stopped}));
}

// The engine's system-wide memory watch is a thread of the agent that wakes every 5 s for as long
// as it runs; the agent's web context leaves it off (the web process watches its own use).
TEST_F(WebShellPage, TheEnginesSystemWideMemoryWatchIsNotStarted) {
    WebShell shell(test_page_assets(), ShellOptions{});
    std::shared_ptr<AppHandle> app = shell.handle();
    shell.set_bridge(std::make_shared<CommandBridge>(test_commands(&app), io_.get_executor()));
    shell.show_main_window();
    ASSERT_TRUE(loop_until([&] { return !report_.is_null(); })) << "the page never reported";
    std::vector<std::string> names;
    for (const auto& t : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(t.path() / "comm");
        std::string name;
        std::getline(in, name);
        names.push_back(name);
    }
    EXPECT_FALSE(names.empty());
    EXPECT_EQ(std::count(names.begin(), names.end(), "PressureMonitor"), 0);
}

// The engine's allocator wakes a thread of its own every 100 ms after each page call, and the
// script collector's helper threads wake each other over and over at each collection: the web
// process allocates through the C library, marks with one thread and interprets the page's scripts
// (the compilers cost memory for nothing this page needs), and nothing the agent starts later
// inherits these settings.
TEST_F(WebShellPage, TheWebProcessStartsWithItsQuietSettingsAndNothingElseInheritsThem) {
    ASSERT_TRUE(engine_settings_set);
    const std::vector<std::string> settings = {"Malloc=1", "JSC_numberOfGCMarkers=1", "JSC_useJIT=0",
                                               "WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR=1"};
    watching_environment = true;
    {
        WebShell shell(test_page_assets(), ShellOptions{});
        std::shared_ptr<AppHandle> app = shell.handle();
        shell.set_bridge(std::make_shared<CommandBridge>(test_commands(&app), io_.get_executor()));
        shell.show_main_window();
        ASSERT_TRUE(loop_until([&] { return !report_.is_null(); })) << "the page never reported";
        std::vector<std::vector<std::string>> web_env;  // those settings as each web process of this one has them
        for (const auto& p : fs::directory_iterator("/proc")) {
            std::ifstream stat(p.path() / "stat"), comm(p.path() / "comm");
            std::string line, name;
            std::getline(stat, line);
            std::getline(comm, name);
            const auto close = line.rfind(')');
            if (name != "WebKitWebProces" || close == std::string::npos) continue;
            std::istringstream rest(line.substr(close + 2));
            char state;
            pid_t parent = 0;
            rest >> state >> parent;
            if (parent != ::getpid()) continue;
            std::ifstream env(p.path() / "environ");
            std::string entry;
            std::vector<std::string> found;
            while (std::getline(env, entry, '\0'))
                if (std::find(settings.begin(), settings.end(), entry) != settings.end()) found.push_back(entry);
            std::sort(found.begin(), found.end());
            web_env.push_back(found);
        }
        ASSERT_FALSE(web_env.empty());
        auto sorted = settings;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(web_env, std::vector<std::vector<std::string>>(web_env.size(), sorted));
    }
    watching_environment = false;
    EXPECT_EQ(environment_changes.load(), 0) << "the environment changed while the shell ran";

    // What the agent starts itself gets none of them.
    SpawnOptions opts;
    opts.argv = {"env"};
    opts.stdout_mode = Stdio::pipe;
    auto child = spawn_process(opts);
    ASSERT_TRUE(child.ok()) << child.error();
    const int out = child->take_stdout();
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(out, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out);
    while (!child->try_wait()) std::this_thread::sleep_for(1ms);
    EXPECT_NE(text.find("HOME="), std::string::npos) << text;
    for (const auto& s : settings) EXPECT_EQ(text.find(s.substr(0, s.find('=') + 1)), std::string::npos) << s;
}

TEST(EmbeddedPage, AssetsAreServedDecompressedAndUnknownPathsAreNotFound) {
    auto set = test_page_assets();
    EXPECT_TRUE(set.compressed);
    auto index = find_asset(set, "/");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->mime_type, "text/html");
    EXPECT_EQ(index->bytes, slurp(fs::path(VORN_TEST_PAGE_DIR) / "index.html"));
    EXPECT_EQ(find_asset(set, "main.js")->mime_type, "text/javascript");
    EXPECT_FALSE(find_asset(set, "../index.html"));
    EXPECT_FALSE(find_asset(set, "missing.css"));
}

}  // namespace
}  // namespace vorn::test
