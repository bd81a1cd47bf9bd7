// The real vorn-desktop under Xvfb and a private session bus: start-up record, window, tray menu
// over D-Bus, tooltip, close-to-hide, quit, switches, and a link to a configured server.
#include "agent_binary.hpp"
#include "peers/ws_peer.hpp"

#include <gmock/gmock.h>

#include <algorithm>

namespace vorn::test {
namespace {

using nlohmann::json;

TEST_F(AgentBinary, ToastActivatedEndsAtOnceAfterTheStartupRecord) {
    start({"-ToastActivated"});
    ASSERT_EQ(wait_exit(10s), std::optional<int>(0));
    auto log = startup_log();
    EXPECT_EQ(count(log, "=== Vorn Desktop Startup ==="), 1u);
    EXPECT_NE(log.find("Args: [\"" + exe_.string() + "\", \"-ToastActivated\"]\n"), std::string::npos);
    EXPECT_NE(log.find("Exe: " + exe_.string() + "\n"), std::string::npos);
    EXPECT_EQ(log.find("SHUTDOWN"), std::string::npos);
    EXPECT_FALSE(fs::exists(home_ / ".local/share/applications"));  // nothing after the switch ran
}

TEST_F(AgentBinary, UninstallReportsAndEnds) {
    spit(home_ / ".config/autostart/vorn-desktop.desktop", "x");
    spit(app_dir_ / "crash.log", "x");
    spit(home_ / ".vorn/config.json", "{}");
    start({"--uninstall"});
    ASSERT_EQ(wait_exit(10s), std::optional<int>(0));
    EXPECT_EQ(slurp(home_ / "stderr.txt"),
              "Vorn Desktop: uninstalling...\n"
              "  Removing autostart artifact: " + (home_ / ".config/autostart/vorn-desktop.desktop").string() + "\n"
              "  Removing " + (app_dir_ / "startup.log").string() + "\n"
              "  Removing " + (app_dir_ / "crash.log").string() + "\n"
              "Vorn Desktop: uninstall complete. You can now delete the exe.\n");
    EXPECT_TRUE(fs::exists(home_ / ".vorn/config.json"));
    EXPECT_FALSE(fs::exists(app_dir_ / "startup.log"));
}

TEST_F(AgentBinary, RunsWithWindowTrayAndLinkThenQuitsFromTheTrayMenu) {
    gui_or_skip();
    WsPeer peer;
    peer.answer_json_pings();
    configure_one_server(peer.url(), "secret-token-xyz");
    start();

    // The start-up record, then the window is shown.
    XClient x;
    ASSERT_TRUE(x);
    ASSERT_TRUE(eventually([&] { return x.any_viewable("Vorn Desktop", pid_); }, 30s)) << slurp(home_ / "stdout.txt");
    EXPECT_EQ(count(startup_log(), "=== Vorn Desktop Startup ==="), 1u);

    // The tray's menu over D-Bus.
    TrayPeer tray;
    ASSERT_TRUE(tray);
    ASSERT_TRUE(eventually([&] { return tray.find(pid_); }, 10s));
    auto items = tray.layout_when_exported();
    std::vector<std::string> shape;
    for (auto& i : items) shape.push_back(i["type"] == "separator" ? "---" : i["label"].get<std::string>());
    EXPECT_EQ(shape, (std::vector<std::string>{"Show Window", "---", "Connect All", "Disconnect All", "---", "Settings",
                                               "---", "Quit"}));
    for (auto& i : items) EXPECT_TRUE(i["enabled"].get<bool>());

    // The auto-connect server is linked after its delay, and the tooltip follows.
    ASSERT_TRUE(peer.wait_connections(1, 15s));
    ASSERT_TRUE(peer.wait_texts(0, 1));
    EXPECT_NE(peer.texts(0)[0].find("secret-token-xyz"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return tray.title() == std::optional<std::string>("Vorn Desktop — All Connected (1/1)"); }, 10s))
        << tray.title().value_or("(none)");

    // The close button hides the window; the process and its link stay.
    auto wins = x.windows("Vorn Desktop", pid_);
    ASSERT_FALSE(wins.empty());
    for (auto w : wins)
        if (x.viewable(w)) x.request_close(w);
    ASSERT_TRUE(eventually([&] { return !x.any_viewable("Vorn Desktop", pid_); }, 10s));
    EXPECT_EQ(x.windows("Vorn Desktop", pid_), wins) << "hidden, not destroyed";
    EXPECT_FALSE(wait_exit(300ms));
    EXPECT_FALSE(peer.closed(0));

    // "Show Window" brings it back.
    tray.click(items[0]["id"].get<int>());
    EXPECT_TRUE(eventually([&] { return x.any_viewable("Vorn Desktop", pid_); }, 10s));

    // "Quit" ends the process with status 0 and a shutdown record without the token.
    ASSERT_TRUE(tray.click(items.back()["id"].get<int>()));
    ASSERT_EQ(wait_exit(10s), std::optional<int>(0));
    auto log = startup_log();
    auto shut = log.find("\n=== SHUTDOWN ===\n");
    ASSERT_NE(shut, std::string::npos) << log;
    EXPECT_NE(log.find("=== END SHUTDOWN ===\n", shut), std::string::npos);
    EXPECT_NE(log.find("Preview: {\n  \"file_receive_directory\"", shut), std::string::npos);
    EXPECT_EQ(log.find("secret-token-xyz"), std::string::npos);

    // The launcher entry and icon were installed for this executable.
    EXPECT_NE(slurp(home_ / ".local/share/applications/vorn-desktop.desktop").find("Exec=\"" + exe_.string() + "\"\n"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(home_ / ".local/share/icons/hicolor/128x128/apps/vorn-desktop.png"));
    // The first start ran the autostart migration.
    EXPECT_EQ(slurp(home_ / ".vorn/autostart_version"), "11");
    EXPECT_TRUE(fs::exists(home_ / ".config/autostart/vorn-desktop.desktop"));
}

// A logout (SIGHUP), Ctrl-C (SIGINT) and `systemctl --user stop` (SIGTERM, with the bridges in
// tests/shell/bridges) run the tray's quit: status 0, the shutdown record, and the tray's image
// folder gone.
TEST_F(AgentBinary, HangupAndInterruptQuitAsTheTrayDoes) {
    gui_or_skip();
    const fs::path runtime = home_ / "run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    env_.set("XDG_RUNTIME_DIR", runtime.string());
    std::size_t quits = 0;
    for (int sig : {SIGHUP, SIGINT}) {
        start();
        TrayPeer tray;
        ASSERT_TRUE(tray);
        ASSERT_TRUE(eventually([&] { return tray.find(pid_); }, 30s)) << slurp(home_ / "stdout.txt");
        const fs::path images = runtime / ("vorn-desktop-" + std::to_string(pid_));
        EXPECT_TRUE(fs::exists(images / "vorn-desktop-tray.png"));
        ASSERT_EQ(::kill(pid_, sig), 0);
        ASSERT_EQ(wait_exit(15s), std::optional<int>(0)) << "signal " << sig;
        EXPECT_EQ(count(startup_log(), "\n=== SHUTDOWN ===\n"), ++quits) << "signal " << sig;
        EXPECT_EQ(count(startup_log(), "=== END SHUTDOWN ===\n"), quits);
        EXPECT_FALSE(fs::exists(images)) << "signal " << sig;
    }
}

// Where the pixels of exactly `rgb` form a filled box: the longest band of consecutive rows with
// at least 30 such pixels each (text and 1-pixel borders of that colour make no band).
struct Box {
    int x0 = 1 << 30, x1 = -1, y0 = 0, y1 = -1;
    int rows() const { return y1 - y0 + 1; }
    int cx() const { return (x0 + x1) / 2; }
    int cy() const { return (y0 + y1) / 2; }
};
Box find_box(const XClient::Image& img, std::uint32_t rgb) {
    Box best, band;
    for (int y = 0; y <= img.height; ++y) {
        int n = 0, lo = 1 << 30, hi = -1;
        for (int x = 0; y < img.height && x < img.width; ++x)
            if (img.at(x, y) == rgb) ++n, lo = std::min(lo, x), hi = std::max(hi, x);
        if (n >= 30) {
            if (band.y1 != y - 1) band = Box{1 << 30, -1, y, y - 1};
            band.y1 = y, band.x0 = std::min(band.x0, lo), band.x1 = std::max(band.x1, hi);
            if (band.rows() > best.rows()) best = band;
        }
    }
    return best;
}
bool any_pixel(const XClient::Image& img, std::uint32_t rgb) {
    return std::find(img.rgb.begin(), img.rgb.end(), rgb) != img.rgb.end();
}

std::optional<json> command_result(const WsPeer& peer, const std::string& id) {
    for (const auto& t : peer.texts(0)) {
        auto m = json::parse(t, nullptr, false);
        if (m.is_object() && m.value("type", "") == "command_result" && m.value("id", "") == id) return m;
    }
    return std::nullopt;
}

// A shell command from the server puts up the page's approval dialog; a click on its Approve
// button (a real pointer click through the X server) runs the command and its result reaches the
// server.
TEST_F(AgentBinary, ApproveClickedInThePageRunsTheServersShellCommand) {
    gui_or_skip();
    ASSERT_EQ(std::system("command -v xdotool > /dev/null"), 0) << "needs xdotool";
    WsPeer peer;
    peer.answer_json_pings();
    configure_one_server(peer.url(), "t");
    start();
    XClient x;
    ASSERT_TRUE(x);
    XClient::Window win = 0;
    ASSERT_TRUE(eventually([&] {
        for (auto w : x.windows("Vorn Desktop", pid_))
            if (x.viewable(w)) win = w;
        return win != 0;
    }, 30s)) << slurp(home_ / "stdout.txt");
    ASSERT_TRUE(peer.wait_connections(1, 15s));

    // The page listens once its script has started; green (the connected server's dot, the log's
    // first tag) is painted only after that.
    constexpr std::uint32_t kGreen = 0x3fb950, kAccent = 0x00b8b1;
    // Other tests' windows may share the display: look at (and click) ours on top of them, after
    // it had a moment to repaint what they covered.
    auto on_top = [&] {
        x.raise(win);
        std::this_thread::sleep_for(100ms);
        return x.capture(win);
    };
    ASSERT_TRUE(eventually([&] { return any_pixel(on_top(), kGreen); }, 30s)) << "the page never started";
    EXPECT_LT(find_box(on_top(), kAccent).rows(), 10) << "no dialog before the request";

    peer.send_text(0, R"j({"type":"command","id":"cmd-1","payload":{"app":"shell","command":"run",)j"
                      R"j("args":{"command":"echo approved-$((6*7))","timeout_secs":30}}})j");
    Box approve;
    ASSERT_TRUE(eventually([&] {
        approve = find_box(on_top(), kAccent);
        return approve.rows() >= 10;  // the Approve button, the only filled box of that colour
    }, 20s)) << "the approval dialog never appeared";
    EXPECT_FALSE(command_result(peer, "cmd-1")) << "nothing runs before the click";

    // The dialog may still be settling when it is first seen, so a click that lands before it is
    // ready is repeated on the box as it now stands until the result arrives (a click after the
    // dialog closed finds no box).
    std::optional<json> result;
    std::string last_click;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!result && std::chrono::steady_clock::now() < until) {
        approve = find_box(on_top(), kAccent);
        if (approve.rows() >= 10) {
            last_click = "xdotool mousemove --window " + std::to_string(win) + " " + std::to_string(approve.cx()) + " " +
                         std::to_string(approve.cy()) + " click 1";
            ASSERT_EQ(std::system(last_click.c_str()), 0) << last_click;
        }
        peer.wait_until([&] { return (result = command_result(peer, "cmd-1")).has_value(); }, 1s);
    }
    ASSERT_TRUE(result) << "no command_result after the clicks; last: " << last_click;
    EXPECT_EQ((*result)["payload"]["success"], true) << *result;
    EXPECT_EQ((*result)["payload"]["stdout"], "approved-42\n") << *result;
    EXPECT_TRUE(eventually([&] {
        x.raise(win);
        std::this_thread::sleep_for(100ms);
        return find_box(x.capture(win), kAccent).rows() < 10;
    }, 10s))
        << "the dialog closed";
}

// Started by the session's autostart, the program writes its start-up record and then waits
// 5 s before anything else: the desktop entries written at set-up come no sooner.
TEST_F(AgentBinary, AutostartWaitsFiveSecondsBeforeSetUp) {
    const auto entries = home_ / ".local/share/applications";
    const auto started = std::chrono::steady_clock::now();
    start({"--autostart"});
    ASSERT_TRUE(eventually([&] { return count(startup_log(), "=== Vorn Desktop Startup ===") == 1; }, 60s));
    ASSERT_TRUE(eventually([&] { return fs::exists(entries); }, 60s)) << slurp(home_ / "stderr.txt");
    // Measured from before the program was started, so a slow machine can only make it longer.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(AgentBinary, AutostartKeepsTheWindowHidden) {
    gui_or_skip();
    start({"--autostart"});
    TrayPeer tray;
    ASSERT_TRUE(tray);
    ASSERT_TRUE(eventually([&] { return tray.find(pid_); }, 30s));
    // The tray starts as "Disconnected"; its first tooltip update may already have come on a slow
    // machine by the time the indicator is on the bus.
    EXPECT_THAT(tray.title().value_or(""), ::testing::AnyOf("Vorn Desktop — Disconnected",
                                                           "Vorn Desktop — No servers configured"));
    EXPECT_TRUE(eventually([&] { return tray.title() == std::optional<std::string>("Vorn Desktop — No servers configured"); }, 10s));
    XClient x;
    EXPECT_FALSE(x.any_viewable("Vorn Desktop", pid_));
    auto log = slurp(home_ / "stdout.txt");
    EXPECT_NE(log.find("Launched via autostart — staying hidden in tray"), std::string::npos);
}

}  // namespace
}  // namespace vorn::test
