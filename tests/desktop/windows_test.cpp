// Window listing and captures with stand-in wmctrl, screenshot tools, xdotool and import.
#include "core/base64.hpp"
#include "desktop/windows.hpp"
#include "desktop_fixture.hpp"

namespace vorn::test {
namespace {

using Windows = DesktopFixture;

TEST_F(Windows, ReadsWmctrlLines) {
    struct Case {
        std::string line;
        std::string windows;  // JSON of the windows read
    };
    const std::vector<Case> cases = {
        {"0x1f  0 123   10 20   800 600  host Terminal   -    bash",
         R"([{"className":"","hwnd":31,"kind":"normal","rect":{"bottom":620,"height":600,"left":10,"right":810,"top":20,"width":800},"title":"Terminal - bash"}])"},
        {"0x0a 0 1 0 0 5 5 host", R"([{"className":"","hwnd":10,"kind":"normal","rect":{"bottom":5,"height":5,"left":0,"right":5,"top":0,"width":5},"title":""}])"},
        {"0x0a 0 1 0 0 5 5", "[]"},
        {"0x0g 0 1 0 0 5 5 host t", "[]"},
        {"0x 0 1 0 0 5 5 host t", "[]"},
        {"0x0x2A -1 1 -1 -2 abc 7 host t\r",
         R"([{"className":"","hwnd":42,"kind":"normal","rect":{"bottom":5,"height":7,"left":-1,"right":-1,"top":-2,"width":0},"title":"t"}])"},
        {"-0x1 0 1 0 0 1 1 h t", "[]"},
        {"0x-1 0 1 0 0 1 1 h t", R"([{"className":"","hwnd":-1,"kind":"normal","rect":{"bottom":1,"height":1,"left":0,"right":1,"top":0,"width":1},"title":"t"}])"},
        {"0x10000000000000000 0 1 0 0 1 1 h t", "[]"},
        {"0x1 0 1 +3 0 1 1 h Caf\xC3\xA9\xC2\xA0x \xFF", R"([{"className":"","hwnd":1,"kind":"normal","rect":{"bottom":1,"height":1,"left":3,"right":4,"top":0,"width":1},"title":"Café x �"}])"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(desktop::windows_json(desktop::parse_wmctrl_listing(c.line)).dump(), c.windows) << c.line;

    auto two = desktop::parse_wmctrl_listing("0x1 0 1 0 0 1 1 h a\n\n0x2 0 1 0 0 1 1 h b\n");
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].title, "a");
    EXPECT_EQ(two[1].title, "b");
}

TEST_F(Windows, ListWindowsCommand) {
    tool("wmctrl", "printf '0x01200003  0 4242   10 20   300 200  box xlogo\\n0x01400001 -1 1 0 0 1 1 box\\n'");
    auto r = run("list_windows", {{"ignored", true}});
    ASSERT_TRUE(r.success);
    EXPECT_EQ(r.output,
              R"({"data":{"windows":[)"
              R"({"className":"","hwnd":18874371,"kind":"normal","rect":{"bottom":220,"height":200,"left":10,"right":310,"top":20,"width":300},"title":"xlogo"},)"
              R"({"className":"","hwnd":20971521,"kind":"normal","rect":{"bottom":1,"height":1,"left":0,"right":1,"top":0,"width":1},"title":""}]},)"
              R"("message":"Found 2 visible windows"})");
    EXPECT_EQ(calls("wmctrl"), (std::vector<std::vector<std::string>>{{"-l", "-G", "-p"}}));
    auto acts = activity();
    ASSERT_EQ(acts.size(), 1u);
    EXPECT_EQ(acts[0]["detail"], "[Desktop] list_windows → 2 windows");
    EXPECT_FALSE(acts[0].contains("server"));
    EXPECT_TRUE(logs_.contains(spdlog::level::info, "Listing visible windows..."));
    EXPECT_TRUE(logs_.contains(spdlog::level::info, "Found 2 visible windows"));
}

TEST_F(Windows, FailingWmctrlGivesNoWindows) {
    tool("wmctrl", "echo 'Cannot open display.' >&2; exit 1");
    auto r = run("list_windows");
    ASSERT_TRUE(r.success);
    EXPECT_EQ(r.output, R"({"data":{"windows":[]},"message":"Found 0 visible windows"})");
    EXPECT_TRUE(logs_.contains(spdlog::level::warn, "wmctrl exited with status Some(1)"));

    fs::remove(bin_ / "wmctrl");
    app_->clear();
    r = run("list_windows");
    ASSERT_TRUE(r.success);
    EXPECT_EQ(r.output, R"({"data":{"windows":[]},"message":"Found 0 visible windows"})");
    EXPECT_TRUE(logs_.contains(spdlog::level::warn, "Failed to run wmctrl: No such file or directory"));
    ASSERT_EQ(activity().size(), 1u);
    EXPECT_EQ(activity()[0]["detail"], "[Desktop] list_windows → 0 windows");
}

// A stand-in screen tool that writes `bytes` bytes of "x" to its last argument and exits 0.
std::string writes(int bytes) {
    return "for last; do :; done; head -c " + std::to_string(bytes) + " /dev/zero > \"$last\"";
}

TEST_F(Windows, ScreenCaptureSizesAndBase64) {
    for (int size : {1023, 1024, 2047}) {
        tool("gnome-screenshot", writes(size));
        app_->clear();
        auto r = run("screenshot_screen");
        ASSERT_TRUE(r.success) << r.error;
        const std::size_t kb = static_cast<std::size_t>(size) >> 10;
        const std::vector<std::uint8_t> zeros(static_cast<std::size_t>(size), 0);
        EXPECT_EQ(r.output, R"({"data":{"encoding":"base64","format":"png","image":")" + core::base64_encode(zeros) +
                                R"(","sizeBytes":)" + std::to_string(size) + R"(},"message":"Captured screen screenshot ()" +
                                std::to_string(kb) + R"J( KB)"})J");
        ASSERT_EQ(activity().size(), 1u);
        EXPECT_EQ(activity()[0]["detail"], "[Desktop] screenshot_screen → " + std::to_string(kb) + " KB PNG");
        EXPECT_TRUE(logs_.contains(spdlog::level::info, "Screen screenshot captured: " + std::to_string(kb) + " KB"));
    }
    // The temporary file is gone after each capture.
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
    auto c = calls("gnome-screenshot");
    ASSERT_EQ(c.size(), 3u);
    ASSERT_EQ(c[0].size(), 2u);
    EXPECT_EQ(c[0][0], "-f");
    EXPECT_TRUE(c[0][1].starts_with((dir_ / "tmp").string() + "/vorn-capture-")) << c[0][1];
    EXPECT_TRUE(fs::path(c[0][1]).filename().string().starts_with("vorn-screencap-")) << c[0][1];
    EXPECT_TRUE(c[0][1].ends_with(".png"));
    EXPECT_NE(c[0][1], c[1][1]);
}

TEST_F(Windows, ScreenCaptureFallsThroughTheTools) {
    // gnome-screenshot "succeeds" without a file: scrot is next, and is given only the file name
    // (never -o, which writes into a file that is already there).
    tool("gnome-screenshot", "exit 0");
    tool("scrot", writes(10));
    auto r = run("screenshot_screen");
    ASSERT_TRUE(r.success) << r.error;
    ASSERT_EQ(calls("scrot").size(), 1u);
    EXPECT_EQ(calls("scrot")[0], std::vector<std::string>{calls("gnome-screenshot")[0][1]});

    // import is the last resort.
    tool("scrot", "exit 1");
    tool("import", writes(5));
    r = run("screenshot_screen");
    ASSERT_TRUE(r.success) << r.error;
    ASSERT_EQ(calls("import").size(), 1u);
    EXPECT_EQ(calls("import")[0], (std::vector<std::string>{"-window", "root", calls("gnome-screenshot")[1][1]}));
}

TEST_F(Windows, AFileLeftByAFailedToolIsNeverTheCapture) {
    tool("gnome-screenshot", writes(3000) + "; exit 1");  // writes a picture, then fails
    tool("scrot", "exit 0");                              // "succeeds" without writing one
    tool("import", "echo 'import: unable to grab' >&2; exit 1");
    auto r = run("screenshot_screen");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "All screenshot tools failed (gnome-screenshot, scrot, import). Last error: import: unable to grab\n");
    EXPECT_TRUE(logs_.contains(spdlog::level::err,
                               "Screen capture failed: All screenshot tools failed (gnome-screenshot, scrot, import). "
                               "Last error: import: unable to grab\n"));
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

// What a screen tool sees while it runs: the folder its file goes into (mode, owner, what it holds)
// and whether the file was there before it, written to rec/seen; then `rest` runs with the file
// in $f.
std::string observes(const fs::path& rec, const std::string& rest) {
    const std::string seen = (rec / "seen").string();
    return "for f; do :; done; d=\"${f%/*}\"; "
           "/usr/bin/stat -c '%a %u %F' \"$d\" > '" + seen + "'; "
           "echo \"$d\" >> '" + seen + "'; "
           "if [ -e \"$f\" ] || [ -L \"$f\" ]; then echo there >> '" + seen + "'; else echo new >> '" + seen + "'; fi; " +
           rest;
}

TEST_F(Windows, CapturesArePrivateAndLeaveNothingBehind) {
    write_file(dir_ / "secret", "not a capture");
    struct Case {
        std::string what;
        std::string script;  // after the observation
        bool success;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"captured", "printf PNG > \"$f\"", true, ""},
        {"empty", ": > \"$f\"", false, "Screenshot tool produced an empty file"},
        {"a link in its place", "/bin/ln -s '" + (dir_ / "secret").string() + "' \"$f\"", false,
         "Failed to read screenshot output: Too many levels of symbolic links"},
        {"a folder in its place", "mkdir \"$f\" && printf x > \"$f/inner\"", false,
         "Failed to read screenshot output: Is a directory"},
        {"failed after writing", "printf PNG > \"$f\"; exit 1", false,
         "All screenshot tools failed. Last error (import): No such file or directory"},
    };
    for (const auto& c : cases) {
        fs::remove(rec_ / "seen");
        tool("gnome-screenshot", observes(rec_, c.script));
        auto r = run("screenshot_screen");
        EXPECT_EQ(r.success, c.success) << c.what;
        if (!c.success) {
            EXPECT_EQ(r.error, c.error) << c.what;
        }

        std::ifstream f(rec_ / "seen");
        std::string modes, folder, before;
        std::getline(f, modes);
        std::getline(f, folder);
        std::getline(f, before);
        EXPECT_EQ(modes, "700 " + std::to_string(::geteuid()) + " directory") << c.what;
        EXPECT_EQ(fs::path(folder).parent_path(), dir_ / "tmp") << c.what;
        EXPECT_TRUE(fs::path(folder).filename().string().starts_with("vorn-capture-")) << folder;
        EXPECT_EQ(before, "new") << c.what;
        EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << c.what << ": left behind";
    }
    EXPECT_EQ(calls("gnome-screenshot").size(), cases.size());
    ASSERT_TRUE(fs::exists(dir_ / "secret"));
}

TEST_F(Windows, ScreenCaptureErrors) {
    auto r = run("screenshot_screen");  // none of the three tools exists
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "All screenshot tools failed. Last error (import): No such file or directory");
    EXPECT_TRUE(activity().empty());

    tool("scrot", writes(0));
    r = run("screenshot_screen");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "Screenshot tool produced an empty file");

    tool("scrot", "for last; do :; done; mkdir \"$last\"");
    r = run("screenshot_screen");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "Failed to read screenshot output: Is a directory");
}

// Root reads any file: these cases run under an unprivileged user only (scripts/test.sh runs them
// so when CI is root).
class WindowsInner : public Windows {
protected:
    void SetUp() override {
        if (::geteuid() == 0) GTEST_SKIP() << "runs under an unprivileged uid only";
        Windows::SetUp();
    }
};

TEST_F(WindowsInner, AnUnreadableCaptureIsReportedAndRemovedWithItsFolder) {
    tool("scrot", writes(10) + "; chmod 000 \"$last\"");
    auto r = run("screenshot_screen");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "Failed to read screenshot output: Permission denied");
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

TEST_F(Windows, WindowCapture) {
    tool("xdotool");
    tool("import", "printf 'PNGDATA'");
    auto r = run("screenshot_window", {{"hwnd", 18874371}});
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.output, R"({"data":{"encoding":"base64","format":"png","image":"UE5HREFUQQ==","sizeBytes":7},)"
                        R"J("message":"Captured window screenshot (0 KB)"})J");
    EXPECT_EQ(calls("xdotool"), (std::vector<std::vector<std::string>>{{"windowactivate", "0x1200003"}}));
    EXPECT_EQ(calls("import"), (std::vector<std::vector<std::string>>{{"-window", "0x1200003", "png:-"}}));
    EXPECT_EQ(activity()[0]["detail"], "[Desktop] screenshot_window hwnd=18874371 → 0 KB PNG");
    EXPECT_TRUE(logs_.contains(spdlog::level::info, "Capturing window hwnd=18874371..."));
    EXPECT_TRUE(logs_.contains(spdlog::level::info, "Window screenshot captured: 0 KB"));

    // xdotool's failure changes nothing.
    tool("xdotool", "exit 1");
    r = run("screenshot_window", {{"hwnd", 7}});
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(calls("import").back(), (std::vector<std::string>{"-window", "0x7", "png:-"}));
    fs::remove(bin_ / "xdotool");
    r = run("screenshot_window", {{"hwnd", 5}});
    EXPECT_TRUE(r.success) << r.error;
}

TEST_F(Windows, WindowCaptureErrors) {
    const std::string missing = "Missing required arg: hwnd (integer window handle from list_windows)";
    for (const json& args : {json(nullptr), json{{"hwnd", "123"}}, json{{"hwnd", 12.0}}, json{{"hwnd", nullptr}}}) {
        auto r = run("screenshot_window", args);
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.error, missing) << args.dump();
    }
    // Ids that can name no X window are refused before any tool runs (import would let the user
    // pick a window instead).
    tool("xdotool");
    tool("import", "printf PNG");
    for (const auto& [hwnd, text] : std::vector<std::pair<std::int64_t, std::string>>{
             {0, "0x0"}, {-1, "0xffffffffffffffff"}, {0x20000000, "0x20000000"}}) {
        auto r = run("screenshot_window", {{"hwnd", hwnd}});
        EXPECT_FALSE(r.success) << hwnd;
        EXPECT_EQ(r.error, "import failed (exit None): BadWindow (invalid Window parameter): " + text);
    }
    EXPECT_TRUE(calls("xdotool").empty());
    EXPECT_TRUE(calls("import").empty());
    fs::remove(bin_ / "xdotool");
    fs::remove(bin_ / "import");

    auto r = run("screenshot_window", {{"hwnd", 1}});
    EXPECT_EQ(r.error, "Failed to run import (ImageMagick): No such file or directory");
    tool("import", "echo 'import: unable to read X window image' >&2; exit 1");
    r = run("screenshot_window", {{"hwnd", 1}});
    EXPECT_EQ(r.error, "import failed (exit Some(1)): import: unable to read X window image\n");
    EXPECT_TRUE(logs_.contains(spdlog::level::err,
                               "Screenshot failed: import failed (exit Some(1)): import: unable to read X window image\n"));
    tool("import", "exit 0");
    r = run("screenshot_window", {{"hwnd", 1}});
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "import produced no output");
    EXPECT_TRUE(activity().empty());
}

}  // namespace
}  // namespace vorn::test
