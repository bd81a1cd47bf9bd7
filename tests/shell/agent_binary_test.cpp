// The real vorn-desktop under Xvfb and a private session bus: start-up record, window, tray menu
// over D-Bus, tooltip, close-to-hide, quit, switches, and a link to a configured server.
#include "agent_binary.hpp"
#include "peers/ws_peer.hpp"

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
    spit(config_file(), json({{"servers", json::array({{{"id", "srv-1"}, {"name", "Lab"}, {"url", peer.url()},
                                                        {"auth_token", "secret-token-xyz"}, {"auto_connect", true},
                                                        {"enabled", true}}})},
                              {"kicad_library_paths", json::array()},
                              {"file_receive_directory", home_.string()}})
                            .dump(2));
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
    auto items = tray.layout();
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

TEST_F(AgentBinary, AutostartKeepsTheWindowHidden) {
    gui_or_skip();
    start({"--autostart"});
    TrayPeer tray;
    ASSERT_TRUE(tray);
    ASSERT_TRUE(eventually([&] { return tray.find(pid_); }, 30s));
    EXPECT_EQ(tray.title(), std::optional<std::string>("Vorn Desktop — Disconnected"));
    EXPECT_TRUE(eventually([&] { return tray.title() == std::optional<std::string>("Vorn Desktop — No servers configured"); }, 10s));
    XClient x;
    EXPECT_FALSE(x.any_viewable("Vorn Desktop", pid_));
    auto log = slurp(home_ / "stdout.txt");
    EXPECT_NE(log.find("Launched via autostart — staying hidden in tray"), std::string::npos);
}

}  // namespace
}  // namespace vorn::test
