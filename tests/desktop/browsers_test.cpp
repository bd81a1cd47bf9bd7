// Browser and profile discovery under a temporary HOME, with stand-in browsers found by the real
// `which` and a stand-in xdg-settings.
#include "desktop/browsers.hpp"
#include "desktop_fixture.hpp"

namespace vorn::test {
namespace {

using Browsers = DesktopFixture;
using desktop::ProfileDescriptor;

json profiles_json(const std::vector<ProfileDescriptor>& ps) {
    json a = json::array();
    for (auto& p : ps) a.push_back(desktop::to_json(p));
    return a;
}

TEST_F(Browsers, DefaultBrowserFromTheDesktopFileName) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Google-Chrome.desktop\n", "chrome"},
        {"chromium_chromium.desktop", "chrome"},
        {"firefox_firefox.desktop", "firefox"},
        {"microsoft-edge.desktop", "edge"},
        {"brave-browser.desktop", "brave"},
        {"  FIREFOX-ESR.DESKTOP  \n", "firefox"},
        {"org.gnome.Epiphany.desktop", "unknown"},
        {"", "unknown"},
    };
    for (const auto& [answer, key] : cases) EXPECT_EQ(desktop::browser_of_desktop_file(answer), key) << answer;

    tool("xdg-settings", "printf 'Google-Chrome.desktop\\n'");
    EXPECT_EQ(run_async(desktop::detect_default_browser()), "chrome");
    EXPECT_EQ(calls("xdg-settings"), (std::vector<std::vector<std::string>>{{"get", "default-web-browser"}}));
    tool("xdg-settings", "printf 'firefox.desktop\\n'; exit 2");
    EXPECT_EQ(run_async(desktop::detect_default_browser()), "unknown");
    fs::remove(bin_ / "xdg-settings");
    EXPECT_EQ(run_async(desktop::detect_default_browser()), "unknown");
}

TEST_F(Browsers, ChromiumLocalStateProfiles) {
    struct Case {
        std::string local_state;
        std::string profiles;
    };
    const std::vector<Case> cases = {
        // The last-used profile comes first; the others follow by name.
        {R"({"profile":{"last_used":"Profile 1","info_cache":{
             "Default":{"name":"Person 1","user_name":"","gaia_name":"Ann Example"},
             "Profile 1":{"name":"Work","user_name":"ann@work.test","gaia_name":"Ann"},
             "Profile 2":{"name":"Banking","user_name":"","gaia_name":""}}}})",
         R"([{"gaia":"ann@work.test","id":"Profile 1","isDefault":true,"name":"Work"},)"
         R"({"id":"Profile 2","name":"Banking"},{"gaia":"Ann Example","id":"Default","name":"Person 1"}])"},
        // Without last_used "Default" is the default; a profile without a name string is "(unnamed)".
        {R"({"profile":{"info_cache":{"Profile 3":{"name":7},"Default":{"name":"zed"},"Profile 4":"odd"}}})",
         R"J([{"id":"Default","isDefault":true,"name":"zed"},{"id":"Profile 3","name":"(unnamed)"},)J"
         R"J({"id":"Profile 4","name":"(unnamed)"}])J"},
        // Byte order of names: capitals first, a prefix before the longer name; equal names keep key order.
        {R"({"profile":{"last_used":"none","info_cache":{"b":{"name":"work"},"a":{"name":"Work"},"c":{"name":"wor"},"d":{"name":"wor"}}}})",
         R"([{"id":"a","name":"Work"},{"id":"c","name":"wor"},{"id":"d","name":"wor"},{"id":"b","name":"work"}])"},
        {R"({"profile":{"last_used":"Default","info_cache":[]}})", "[]"},
        {R"({"profile":{"last_used":"Default"}})", "[]"},
        {R"({"profile":)", "[]"},
        {"not json", "[]"},
    };
    const fs::path file = dir_ / "Local State";
    for (const auto& c : cases) {
        write_file(file, c.local_state);
        EXPECT_EQ(profiles_json(desktop::read_chromium_profiles(file.string())).dump(), c.profiles) << c.local_state;
    }
    EXPECT_TRUE(desktop::read_chromium_profiles((dir_ / "missing").string()).empty());
}

TEST_F(Browsers, FirefoxProfilesIni) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[General]\nStartWithLastProfile=1\n\n[Profile1]\nName=dev\nIsRelative=1\nPath=abc.dev\n\n"
         "[Profile0]\nName=default-release\nDefault=1\nPath=xyz.default-release\n\n"
         "[Install4F96D1932A9F858E]\nDefault=xyz.default-release\nLocked=1\n",
         R"([{"id":"default-release","isDefault":true,"name":"default-release"},{"id":"dev","name":"dev"}])"},
        // CRLF lines, spaces around keys and values, a section without Name, Default other than 1.
        {"[Profile0]\r\n  Name = work stuff \r\nDefault=2\r\n[Profile1]\r\nPath=x\r\n[Profile2]\r\nDefault=1\r\nName=Alpha",
         R"([{"id":"Alpha","isDefault":true,"name":"Alpha"},{"id":"work stuff","name":"work stuff"}])"},
        // Only sections named Profile… count; the last Name and Default of a section win.
        {"[Other]\nName=nope\n[[ProfileX]]\nName=first\nName=second\nDefault=1\nDefault=0\n",
         R"([{"id":"second","name":"second"}])"},
        {"", "[]"},
    };
    for (const auto& [ini, profiles] : cases)
        EXPECT_EQ(profiles_json(desktop::parse_firefox_profiles(ini)).dump(), profiles) << ini;
}

TEST_F(Browsers, DescribesEachInstalledBrowser) {
    tool("google-chrome-stable");
    tool("firefox");
    write_file(home_ / ".config/google-chrome/Local State",
               R"({"profile":{"last_used":"Default","info_cache":{"Default":{"name":"Me"}}}})");
    auto chrome = run_async(desktop::describe_chromium_browser("chrome", "Google Chrome"));
    ASSERT_TRUE(chrome);
    EXPECT_EQ(desktop::to_json(*chrome).dump(),
              R"({"displayName":"Google Chrome","exePath":")" + (bin_ / "google-chrome-stable").string() +
                  R"(","name":"chrome","profiles":[{"id":"Default","isDefault":true,"name":"Me"}],"version":null})");
    EXPECT_FALSE(run_async(desktop::describe_chromium_browser("edge", "Microsoft Edge")));
    EXPECT_FALSE(run_async(desktop::describe_chromium_browser("firefox", "Mozilla Firefox")));

    // No profiles.ini: still described, with no profiles.
    auto firefox = run_async(desktop::describe_firefox());
    ASSERT_TRUE(firefox);
    EXPECT_EQ(desktop::to_json(*firefox).dump(), R"({"displayName":"Mozilla Firefox","exePath":")" +
                                                     (bin_ / "firefox").string() +
                                                     R"(","name":"firefox","profiles":[],"version":null})");

    // Without HOME the Chromium family is left out.
    ::unsetenv("HOME");
    EXPECT_FALSE(run_async(desktop::describe_chromium_browser("chrome", "Google Chrome")));
    EXPECT_FALSE(run_async(desktop::describe_firefox()));
}

TEST_F(Browsers, FindingAnExecutable) {
    tool("which", "exit 1");  // replaced below; an unknown key must not even ask
    EXPECT_FALSE(run_async(desktop::find_browser_exe("opera")));
    EXPECT_FALSE(run_async(desktop::find_browser_exe("Chrome")));
    EXPECT_TRUE(calls("which").empty());
    fs::remove(bin_ / "which");

    tool("brave-browser");
    EXPECT_EQ(run_async(desktop::find_browser_exe("brave")), (bin_ / "brave-browser").string());
    EXPECT_FALSE(run_async(desktop::find_browser_exe("edge")));

    // A path `which` prints must exist.
    tool("which", "echo /nonexistent/firefox");
    EXPECT_FALSE(run_async(desktop::find_browser_exe("firefox")));
    fs::remove(bin_ / "which");

    // The Windows install locations under LOCALAPPDATA come first.
    const fs::path local = dir_ / "lad";
    write_file(fs::path(local.string() + "\\Mozilla Firefox\\firefox.exe"), "");
    ::setenv("LOCALAPPDATA", local.c_str(), 1);
    EXPECT_EQ(run_async(desktop::find_browser_exe("firefox")), local.string() + "\\Mozilla Firefox\\firefox.exe");
}

TEST_F(Browsers, ListBrowsersCommand) {
    tool("xdg-settings", "echo firefox_firefox.desktop");
    auto r = run("list_browsers");
    ASSERT_TRUE(r.success);
    EXPECT_EQ(r.output, R"({"data":{"browsers":[],"default":"firefox","ok":true},"message":"ok"})");

    for (const char* b : {"brave-browser", "firefox", "google-chrome-stable"}) tool(b);
    write_file(home_ / ".config/BraveSoftware/Brave-Browser/Local State",
               R"({"profile":{"info_cache":{"Default":{"name":"B"}}}})");
    write_file(home_ / ".mozilla/firefox/profiles.ini", "[Profile0]\nName=default\nDefault=1\n");
    fs::remove(bin_ / "xdg-settings");
    r = run("list_browsers", {{"ignored", 1}});
    ASSERT_TRUE(r.success);
    const std::string b = bin_.string();
    EXPECT_EQ(r.output,
              R"({"data":{"browsers":[)"
              R"({"displayName":"Google Chrome","exePath":")" + b + R"(/google-chrome-stable","name":"chrome","profiles":[],"version":null},)"
              R"({"displayName":"Brave Browser","exePath":")" + b + R"(/brave-browser","name":"brave","profiles":[{"id":"Default","isDefault":true,"name":"B"}],"version":null},)"
              R"({"displayName":"Mozilla Firefox","exePath":")" + b + R"(/firefox","name":"firefox","profiles":[{"id":"default","isDefault":true,"name":"default"}],"version":null}],)"
              R"("default":"unknown","ok":true},"message":"ok"})");
    EXPECT_TRUE(activity().empty());
}

}  // namespace
}  // namespace vorn::test
