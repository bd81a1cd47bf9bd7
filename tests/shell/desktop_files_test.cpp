// Desktop integration: Exec= quoting, the launcher entry and icon, the autostart entry and its
// marker, and the uninstall report.
#include "shell/desktop_files.hpp"
#include "shell/embedded.hpp"
#include "shell_fixture.hpp"

#include <sstream>
#include <sys/stat.h>

namespace vorn::test {
namespace {

using namespace vorn::shell;

TEST(ExecArgument, QuotesByTheDesktopEntryRules) {
    struct Case {
        std::string path, expected;
    } cases[] = {
        {"/opt/vorn/vorn-desktop", "/opt/vorn/vorn-desktop"},
        {"/opt/My Apps/vorn-desktop", "\"/opt/My Apps/vorn-desktop\""},
        {"/opt/100%/vorn", "/opt/100%%/vorn"},
        {"/opt/a b/100%", "\"/opt/a b/100%%\""},
        {"/opt/$HOME/x", "\"/opt/\\\\$HOME/x\""},
        {"/opt/q\"t/x", "\"/opt/q\\\\\"t/x\""},
        {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
        {"/opt/tick`x", "\"/opt/tick\\\\`x\""},
        {"/opt/semi;colon", "\"/opt/semi;colon\""},
    };
    for (const auto& c : cases) EXPECT_EQ(exec_argument(c.path), c.expected) << c.path;
}

class DesktopFiles : public ShellTest {
protected:
    fs::path entry() const { return home_ / ".local/share/applications/vorn-desktop.desktop"; }
    fs::path icon() const { return home_ / ".local/share/icons/hicolor/128x128/apps/vorn-desktop.png"; }

    // A recording update-desktop-database first on PATH.
    void fake_tools() {
        fs::path bin = home_ / "bin";
        fs::create_directories(bin);
        spit(bin / "update-desktop-database", "#!/bin/sh\necho \"$@\" >> \"" + (home_ / "udd.log").string() + "\"\n");
        fs::permissions(bin / "update-desktop-database", fs::perms::owner_all);
        env_.set("PATH", bin.string() + ":" + std::getenv("PATH"));
    }
    std::string udd_calls() {
        // The shell opens the log before echo writes to it: wait for a whole line.
        eventually([&] {
            if (!fs::exists(home_ / "udd.log")) return false;
            std::string text = slurp(home_ / "udd.log");
            return !text.empty() && text.back() == '\n';
        }, 5s);
        return slurp(home_ / "udd.log");
    }
};

TEST_F(DesktopFiles, WritesTheEntryAndIconOnceAndRewritesThemWhenTheProgramMoved) {
    fake_tools();
    integrate_desktop("/opt/My Apps/vorn-desktop", home_ / "system");
    EXPECT_EQ(slurp(entry()),
              "[Desktop Entry]\nVersion=1.0\nType=Application\nName=Vorn Desktop\n"
              "Comment=Bridges cloud AI tools to local desktop applications\n"
              "Exec=\"/opt/My Apps/vorn-desktop\"\nIcon=vorn-desktop\nCategories=Development;Utility;\n"
              "Terminal=false\nStartupNotify=true\n");
    EXPECT_EQ(slurp(icon()), std::string(app_icon_png()));
    EXPECT_EQ(fs::status(entry()).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(udd_calls(), (home_ / ".local/share/applications").string() + "\n");

    // Current: nothing is written, nothing is started.
    spit(entry(), slurp(entry()) + "X-Mark=kept\n");
    fs::remove(home_ / "udd.log");
    integrate_desktop("/opt/My Apps/vorn-desktop", home_ / "system");
    EXPECT_NE(slurp(entry()).find("X-Mark=kept"), std::string::npos);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fs::exists(home_ / "udd.log"));

    // A path that merely contains ours is not ours: the launcher is rewritten.
    integrate_desktop("/opt/My Apps/vorn", home_ / "system");
    EXPECT_NE(slurp(entry()).find("Exec=\"/opt/My Apps/vorn\"\n"), std::string::npos);
    EXPECT_EQ(slurp(entry()).find("X-Mark"), std::string::npos);
}

TEST_F(DesktopFiles, ASystemWideEntryRemovesTheUserEntry) {
    fake_tools();
    spit(home_ / "system/vorn-desktop.desktop", "[Desktop Entry]\n");
    spit(entry(), "old");
    integrate_desktop("/opt/vorn/vorn-desktop", home_ / "system");
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_FALSE(fs::exists(icon()));
    EXPECT_EQ(udd_calls(), (home_ / ".local/share/applications").string() + "\n");
    fs::remove(home_ / "udd.log");
    integrate_desktop("/opt/vorn/vorn-desktop", home_ / "system");
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fs::exists(home_ / "udd.log"));
}

TEST_F(DesktopFiles, AutostartEntryIsWrittenReplacedAndRemoved) {
    const fs::path path = home_ / ".config/autostart/vorn-desktop.desktop";
    EXPECT_EQ(autostart_shortcut_path(), path);
    EXPECT_FALSE(autostart_enabled());
    ASSERT_TRUE(set_autostart_sync("/opt/vorn/first").ok());
    ASSERT_TRUE(set_autostart_sync("/opt/vorn/second").ok());
    EXPECT_EQ(slurp(path),
              "[Desktop Entry]\nType=Application\nName=Vorn Desktop\nExec=/opt/vorn/second --autostart\n"
              "Icon=vorn-desktop\nComment=Bridges cloud AI tools to local desktop applications\n"
              "X-GNOME-Autostart-enabled=true\nStartupNotify=false\n");
    EXPECT_TRUE(logs_.contains(spdlog::level::info, "Autostart enabled (XDG desktop entry at " + path.string() + ")"));
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_TRUE(autostart_enabled());
    EXPECT_TRUE(remove_autostart().ok());
    EXPECT_TRUE(remove_autostart().ok());
    EXPECT_FALSE(autostart_enabled());
    EXPECT_EQ(logs_.matching("Autostart disabled").size(), 2u);
}

TEST_F(DesktopFiles, AutostartFailuresAreReported) {
    spit(home_ / ".config", "a file where the folder should be");
    auto s = set_autostart_sync("/opt/vorn/x");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "Failed to create autostart dir " + (home_ / ".config/autostart").string() + ": Not a directory");
    fs::remove(home_ / ".config");
    fs::create_directories(home_ / ".config/autostart/vorn-desktop.desktop/inner");
    s = set_autostart_sync("/opt/vorn/x");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "Failed to write desktop entry: Is a directory");
    s = remove_autostart();
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().starts_with("Failed to remove autostart artifact: ")) << s.error();
}

TEST_F(DesktopFiles, AutostartWithoutHomeIsRelativeToTheWorkingFolder) {
    env_.set("HOME", std::nullopt);
    auto cwd = fs::current_path();
    fs::current_path(home_);
    EXPECT_EQ(autostart_shortcut_path(), fs::path(".config/autostart/vorn-desktop.desktop"));
    EXPECT_TRUE(set_autostart_sync("/opt/vorn/x").ok());
    EXPECT_TRUE(fs::exists(home_ / ".config/autostart/vorn-desktop.desktop"));
    fs::current_path(cwd);
}

TEST_F(DesktopFiles, WrittenEntriesPassDesktopFileValidate) {
    if (std::system("command -v desktop-file-validate >/dev/null 2>&1") != 0) GTEST_SKIP() << "desktop-file-validate missing";
    for (std::string exe : {"/opt/vorn/vorn-desktop", "/opt/My Apps/100% vorn/vorn-desktop", "/opt/odd$\"`\\/x"}) {
        SCOPED_TRACE(exe);
        spit(home_ / "launcher.desktop", desktop_entry_text(exe));
        spit(home_ / "autostart.desktop", autostart_entry_text(exe));
        for (const char* f : {"launcher.desktop", "autostart.desktop"}) {
            std::string cmd = "desktop-file-validate '" + (home_ / f).string() + "' > '" + (home_ / "v.txt").string() + "' 2>&1";
            EXPECT_EQ(std::system(cmd.c_str()), 0) << f << ": " << slurp(home_ / "v.txt");
        }
    }
}

TEST_F(DesktopFiles, ResourceFolderFollowsTheInstallLayout) {
    fs::create_directories(home_ / "usr/lib/vorn-desktop");
    fs::create_directories(home_ / "opt/bin");
    struct Case {
        fs::path exe, expected;
    } cases[] = {
        {home_ / "usr/bin/vorn-desktop", home_ / "usr/lib/vorn-desktop"},
        {home_ / "opt/bin/vorn-desktop", home_ / "opt/bin"},  // installed without bundled files
        {home_ / "build/src/shell/vorn-desktop", home_ / "build/src/shell"},
        {home_ / "bin.d/vorn-desktop", home_ / "bin.d"},
    };
    for (const auto& c : cases) EXPECT_EQ(resource_dir_for(c.exe), c.expected) << c.exe;
}

TEST(AutostartMarker, IsReadLeniently) {
    struct Case {
        std::string text;
        std::uint64_t value;
    } cases[] = {{"11", 11}, {" 11\n", 11}, {"+11", 11}, {"10", 10}, {"eleven", 0}, {"", 0},
                 {"-11", 0}, {"1 1", 0},    {"++11", 0}, {"99999999999999999999", 0}, {"18446744073709551615", UINT64_MAX}};
    for (const auto& c : cases) EXPECT_EQ(read_marker_value(c.text), c.value) << c.text;
}

TEST_F(DesktopFiles, MigrationRunsUntilTheMarkerHolds11) {
    const fs::path marker = home_ / ".vorn/autostart_version";
    EXPECT_EQ(autostart_marker_path(), marker);  // HOME's .vorn, created on demand
    spit(home_ / ".config/autostart/Vorn Desktop.lnk", "legacy");
    EXPECT_EQ(read_autostart_marker(), 0u);
    ASSERT_TRUE(run_autostart_migration_steps(read_autostart_marker()));
    EXPECT_TRUE(logs_.contains(spdlog::level::info, "Autostart upgrade: v0 → v11"));
    EXPECT_TRUE(logs_.contains(spdlog::level::info,
                               "Removing old autostart shortcut: " + (home_ / ".config/autostart/Vorn Desktop.lnk").string()));
    EXPECT_FALSE(fs::exists(home_ / ".config/autostart/Vorn Desktop.lnk"));
    EXPECT_TRUE(autostart_enabled());
    ASSERT_TRUE(write_autostart_marker());
    EXPECT_EQ(slurp(marker), "11");
    EXPECT_FALSE(run_autostart_migration_steps(read_autostart_marker()));

    // The user turned launch-on-login off: a later start must not bring it back.
    ASSERT_TRUE(remove_autostart().ok());
    EXPECT_FALSE(run_autostart_migration_steps(read_autostart_marker()));
    EXPECT_FALSE(autostart_enabled());

    // USERPROFILE wins over HOME.
    env_.set("USERPROFILE", (home_ / "profile").string());
    EXPECT_EQ(autostart_marker_path(), home_ / "profile/.vorn/autostart_version");
    EXPECT_EQ(read_autostart_marker(), 0u);
}

TEST_F(DesktopFiles, UninstallReportsEachRemovalAndKeepsTheHomeConfiguration) {
    fs::path exe_dir = home_ / "app";
    spit(exe_dir / "startup.log", "x");
    spit(exe_dir / "crash.log", "x");
    spit(home_ / ".config/autostart/vorn-desktop.desktop", "x");
    spit(home_ / ".config/autostart/VornDesktop.lnk", "x");
    spit(home_ / ".config/autostart/Vorn Desktop.lnk", "x");
    spit(home_ / ".vorn/config.json", "{}");
    std::ostringstream report;
    uninstall(report, exe_dir / "vorn-desktop");
    const std::string a = (home_ / ".config/autostart").string();
    EXPECT_EQ(report.str(), "Vorn Desktop: uninstalling...\n"
                            "  Removing autostart artifact: " + a + "/vorn-desktop.desktop\n"
                            "  Removing legacy shortcut: " + a + "/VornDesktop.lnk\n"
                            "  Removing legacy shortcut: " + a + "/Vorn Desktop.lnk\n"
                            "  Removing " + (exe_dir / "startup.log").string() + "\n"
                            "  Removing " + (exe_dir / "crash.log").string() + "\n"
                            "Vorn Desktop: uninstall complete. You can now delete the exe.\n");
    EXPECT_TRUE(fs::exists(home_ / ".vorn/config.json"));
    EXPECT_FALSE(fs::exists(exe_dir / "startup.log"));
    EXPECT_FALSE(fs::exists(home_ / ".config/autostart/VornDesktop.lnk"));

    // With the Windows-style variables set, their folders go too.
    env_.set("USERPROFILE", (home_ / "profile").string());
    env_.set("LOCALAPPDATA", (home_ / "local").string());
    env_.set("APPDATA", (home_ / "roaming").string());
    spit(home_ / "profile/.vorn/config.json", "{}");
    spit(home_ / "local/inc.vorn.desktop-quillet/config.json", "{}");
    spit(home_ / "roaming/inc.vorn.desktop/config.json", "{}");
    std::ostringstream second;
    uninstall(second, std::nullopt);
    EXPECT_EQ(second.str(), "Vorn Desktop: uninstalling...\n"
                            "  Removing config: " + (home_ / "profile/.vorn").string() + "\n"
                            "  Removing legacy config: " + (home_ / "local/inc.vorn.desktop-quillet").string() + "\n"
                            "  Removing roaming config: " + (home_ / "roaming/inc.vorn.desktop").string() + "\n"
                            "Vorn Desktop: uninstall complete. You can now delete the exe.\n");
    EXPECT_FALSE(fs::exists(home_ / "profile/.vorn"));
    EXPECT_TRUE(fs::exists(home_ / ".vorn/config.json"));
}

}  // namespace
}  // namespace vorn::test
