// open_url with stand-in browsers and xdg-open that record what they were started with.
#include "desktop_fixture.hpp"

namespace vorn::test {
namespace {

class OpenUrl : public DesktopFixture {
protected:
    void SetUp() override {
        DesktopFixture::SetUp();
        for (const char* b : {"xdg-open", "google-chrome-stable", "microsoft-edge-stable", "brave-browser", "firefox"})
            tool(b);
    }
};

struct LaunchCase {
    json args;
    std::string program;                // the stand-in expected to start
    std::vector<std::string> argv;      // its arguments
    std::string output;                 // the exact reply output, with BIN for the stand-ins' folder
};

TEST_F(OpenUrl, StartsTheChosenProgramWithTheUrlAndProfile) {
    const std::vector<LaunchCase> cases = {
        {{{"url", "https://example.com/a?b=1"}}, "xdg-open", {"https://example.com/a?b=1"},
         R"({"browser":"default","ok":true,"url":"https://example.com/a?b=1"})"},
        // The profile is not handed to xdg-open, yet the reply names it.
        {{{"url", "HTTPS://Example.com/X"}, {"profile", "Work"}}, "xdg-open", {"HTTPS://Example.com/X"},
         R"({"browser":"default","ok":true,"profile":"Work","url":"HTTPS://Example.com/X"})"},
        {{{"url", "https://a.test"}, {"browser", "Chrome"}, {"profile", "Profile 1"}}, "google-chrome-stable",
         {"--profile-directory=Profile 1", "https://a.test"},
         R"({"browser":"chrome","exePath":"BIN/google-chrome-stable","ok":true,"profile":"Profile 1","url":"https://a.test"})"},
        {{{"url", "https://a.test"}, {"browser", "edge"}, {"profile", ""}}, "microsoft-edge-stable", {"https://a.test"},
         R"({"browser":"edge","exePath":"BIN/microsoft-edge-stable","ok":true,"url":"https://a.test"})"},
        {{{"url", "mailto:a@b.test"}, {"browser", "BRAVE"}, {"profile", "Default"}}, "brave-browser",
         {"--profile-directory=Default", "mailto:a@b.test"},
         R"({"browser":"brave","exePath":"BIN/brave-browser","ok":true,"profile":"Default","url":"mailto:a@b.test"})"},
        {{{"url", "ftp://files.test/x"}, {"browser", "firefox"}, {"profile", "dev edition"}}, "firefox",
         {"-P", "dev edition", "ftp://files.test/x"},
         R"({"browser":"firefox","exePath":"BIN/firefox","ok":true,"profile":"dev edition","url":"ftp://files.test/x"})"},
        {{{"url", "ftps://files.test/x"}, {"browser", "firefox"}}, "firefox", {"ftps://files.test/x"},
         R"({"browser":"firefox","exePath":"BIN/firefox","ok":true,"url":"ftps://files.test/x"})"},
    };
    for (const auto& c : cases) {
        fs::remove_all(rec_);
        fs::create_directories(rec_);
        app_->clear();
        auto r = run("open_url", c.args);
        std::string expected = c.output;
        for (auto at = expected.find("BIN"); at != std::string::npos; at = expected.find("BIN"))
            expected.replace(at, 3, bin_.string());
        EXPECT_TRUE(r.success) << c.args.dump() << " " << r.error;
        EXPECT_EQ(r.output, expected) << c.args.dump();
        EXPECT_EQ(r.error, "");
        ASSERT_TRUE(wait_calls(c.program, 1)) << c.args.dump();
        EXPECT_EQ(calls(c.program), std::vector<std::vector<std::string>>{c.argv}) << c.args.dump();
        // Started with the agent's own environment.
        EXPECT_NE(recorded_env(c.program).find("VORN_TEST_MARK=agent-env"), std::string::npos);
        auto acts = activity();
        ASSERT_EQ(acts.size(), 1u);
        EXPECT_EQ(acts[0]["event"], "command");
        EXPECT_EQ(acts[0]["server"], "Lab");
        EXPECT_EQ(acts[0]["detail"], "[Desktop] open_url (" + json::parse(expected)["browser"].get<std::string>() +
                                         ") → " + c.args["url"].get<std::string>());
    }
    EXPECT_TRUE(logs_.contains(spdlog::level::info, "Opening URL (firefox): ftps://files.test/x"));
}

struct RefusalCase {
    json args;
    std::string error;
    bool reported;  // an activity entry was raised before the refusal
};

TEST_F(OpenUrl, RefusesBadRequestsWithoutStartingAnything) {
    const std::string missing =
        R"(Missing required arg: url. Pass {"url":"https://...","browser":"default|chrome|edge|firefox"})";
    const std::vector<RefusalCase> cases = {
        {nullptr, missing, false},
        {json::array({"https://a.test"}), missing, false},
        {{{"url", ""}}, missing, false},
        {{{"url", 42}}, missing, false},
        {{{"url", "file:///etc/passwd"}},
         "Refused to open URL with disallowed scheme. Allowed: http://, https://, mailto:, ftp://, ftps://. Got: "
         "file:///etc/passwd",
         false},
        {{{"url", "javascript:alert(1)"}, {"browser", "chrome"}},
         "Refused to open URL with disallowed scheme. Allowed: http://, https://, mailto:, ftp://, ftps://. Got: "
         "javascript:alert(1)",
         false},
        {{{"url", "-https://a.test"}},
         "Refused to open URL with disallowed scheme. Allowed: http://, https://, mailto:, ftp://, ftps://. Got: "
         "-https://a.test",
         false},
        {{{"url", "https://a.test"}, {"browser", "opera"}},
         "Unknown browser 'opera'. Supported: default, chrome, edge, firefox, brave.", true},
        {{{"url", "https://a.test"}, {"browser", ""}}, "Unknown browser ''. Supported: default, chrome, edge, firefox, brave.",
         true},
        {{{"url", "https://a.test"}, {"browser", "ÉDGE"}},
         "Unknown browser 'édge'. Supported: default, chrome, edge, firefox, brave.", true},
        // A profile reaches the browser's command line, where a leading "-" would be an option.
        {{{"url", "https://a.test"}, {"browser", "firefox"}, {"profile", "-no-remote"}},
         "Refused browser profile '-no-remote': a profile name may not begin with \"-\"", true},
        {{{"url", "https://a.test"}, {"browser", "chrome"}, {"profile", "--user-data-dir=/tmp/x"}},
         "Refused browser profile '--user-data-dir=/tmp/x': a profile name may not begin with \"-\"", true},
    };
    for (const auto& c : cases) {
        app_->clear();
        auto r = run("open_url", c.args);
        EXPECT_FALSE(r.success) << c.args.dump();
        EXPECT_EQ(r.output, "");
        EXPECT_EQ(r.error, c.error) << c.args.dump();
        EXPECT_EQ(activity().size(), c.reported ? 1u : 0u) << c.args.dump();
    }
    // A good request for each program after them is recorded as that program's only call: a
    // refused request that had started one would have been recorded first.
    for (const auto& [browser, program] : std::vector<std::pair<std::string, std::string>>{
             {"default", "xdg-open"}, {"chrome", "google-chrome-stable"}, {"firefox", "firefox"}}) {
        ASSERT_TRUE(run("open_url", {{"url", "https://control.test/"}, {"browser", browser}}).success) << browser;
        ASSERT_TRUE(wait_calls(program, 1)) << program;
        EXPECT_EQ(calls(program), (std::vector<std::vector<std::string>>{{"https://control.test/"}})) << program;
    }
}

TEST_F(OpenUrl, BrowserThatIsNotInstalledOrCannotStart) {
    fs::remove(bin_ / "microsoft-edge-stable");
    auto r = run("open_url", {{"url", "https://a.test"}, {"browser", "edge"}});
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error,
              R"(Browser 'edge' not found in known install paths. Try {"browser":"default"} to use the OS-registered default.)");

    fs::remove(bin_ / "xdg-open");
    r = run("open_url", {{"url", "https://a.test"}});
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "Failed to launch browser (default): No such file or directory");
    EXPECT_TRUE(logs_.contains(spdlog::level::err,
                               "Failed to launch browser (default) for https://a.test: No such file or directory"));
}

}  // namespace
}  // namespace vorn::test
