// Every tool whose output is read is bounded: a hung tool (and whatever it started) is killed
// with its process group at the limit, and the command answers as for a failed tool.
#include "desktop/tool_run.hpp"
#include "desktop_fixture.hpp"

#include <signal.h>

namespace vorn::test {
namespace {

class ToolLimit : public DesktopFixture {
protected:
    void SetUp() override {
        DesktopFixture::SetUp();
        timings_.desktop_tool_limit = 300ms;
        core::set_timings(timings_);
    }

    // A tool that never ends by itself and leaves a child holding its output pipes.
    std::string hangs() const {
        return "echo $$ >> '" + (rec_ / "pids").string() + "'; sleep 30 & echo $! >> '" + (rec_ / "pids").string() +
               "'; wait";
    }

    // Every process a hung tool started has ended (a zombie waiting for its reaper counts as ended).
    bool all_gone() const {
        std::ifstream f(rec_ / "pids");
        std::string line;
        bool any = false;
        while (std::getline(f, line)) {
            any = true;
            const pid_t pid = std::stoi(line);
            for (int i = 0; i < 200 && alive(pid); ++i) std::this_thread::sleep_for(5ms);
            if (alive(pid)) return false;
        }
        return any;
    }

    static bool alive(pid_t pid) {
        if (::kill(pid, 0) != 0) return false;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string s((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        auto close = s.rfind(')');
        return close == std::string::npos || close + 2 >= s.size() || s[close + 2] != 'Z';
    }
};

struct LimitCase {
    std::string hung_tool;
    std::vector<std::pair<std::string, std::string>> other_tools;  // stand-ins that answer at once, and how
    std::string command;
    json args;
    bool success;
    std::string output_or_error;  // the exact output on success, the error on failure
};

TEST_F(ToolLimit, HungToolsAreKilledAndAnsweredAsFailures) {
    const std::vector<LimitCase> cases = {
        {"wmctrl", {}, "list_windows", nullptr, true, R"({"data":{"windows":[]},"message":"Found 0 visible windows"})"},
        {"import", {{"xdotool", "exit 0"}}, "screenshot_window", {{"hwnd", 77}}, false, "import failed (exit None): "},
        {"xdotool", {{"import", "printf PNG"}}, "screenshot_window", {{"hwnd", 77}}, true,
         R"J({"data":{"encoding":"base64","format":"png","image":"UE5H","sizeBytes":3},"message":"Captured window screenshot (0 KB)"})J"},
        {"gnome-screenshot", {{"scrot", "for last; do :; done; printf PNG > \"$last\""}}, "screenshot_screen", nullptr, true,
         R"J({"data":{"encoding":"base64","format":"png","image":"UE5H","sizeBytes":3},"message":"Captured screen screenshot (0 KB)"})J"},
        {"import", {}, "screenshot_screen", nullptr, false,
         "All screenshot tools failed (gnome-screenshot, scrot, import). Last error: "},
        {"xdg-settings", {}, "list_browsers", nullptr, true,
         R"({"data":{"browsers":[],"default":"unknown","ok":true},"message":"ok"})"},
        {"which", {{"firefox", "exit 0"}}, "open_url", {{"url", "https://a.test"}, {"browser", "firefox"}}, false,
         R"(Browser 'firefox' not found in known install paths. Try {"browser":"default"} to use the OS-registered default.)"},
    };
    for (const auto& c : cases) {
        fs::remove_all(bin_);
        fs::remove_all(rec_);
        fs::create_directories(bin_);
        fs::create_directories(rec_);
        tool(c.hung_tool, hangs());
        for (const auto& [name, script] : c.other_tools) tool(name, script);
        const auto t0 = std::chrono::steady_clock::now();
        auto r = run(c.command, c.args);
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(r.success, c.success) << c.hung_tool << " " << c.command;
        EXPECT_EQ(r.success ? r.output : r.error, c.output_or_error) << c.hung_tool << " " << c.command;
        EXPECT_LT(took, 5s) << c.hung_tool;
        EXPECT_TRUE(all_gone()) << c.hung_tool << ": a process of the hung tool is still running";
    }
}

TEST_F(ToolLimit, HungFileManagerFallsBackToTheFolder) {
    tool("dbus-send", hangs());
    tool("xdg-open");
    write_file(dir_ / "f.txt", "x");
    auto r = run("open_folder", {{"path", (dir_ / "f.txt").string()}});
    ASSERT_TRUE(r.success) << r.error;
    ASSERT_TRUE(wait_calls("xdg-open", 1));
    EXPECT_EQ(calls("xdg-open")[0], std::vector<std::string>{dir_.string()});
    EXPECT_TRUE(all_gone());
}

using RunTool = ToolLimit;

TEST_F(RunTool, CollectsOutputAndStatus) {
    tool("big", "head -c 3000000 /dev/zero; printf 'oops' >&2; exit 3");
    auto run = desktop::run_tool_sync({"big", "arg"}, 10s);
    EXPECT_TRUE(run.started());
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 3);
    EXPECT_EQ(run.out.size(), 3000000u);
    EXPECT_EQ(run.err, "oops");
    EXPECT_EQ(desktop::exit_code_text(run.exit_code), "Some(3)");

    auto missing = desktop::run_tool_sync({"no-such-tool"}, 10s);
    EXPECT_EQ(missing.start_error, "No such file or directory");

    tool("killed", "kill -9 $$");
    auto killed = desktop::run_tool_sync({"killed"}, 10s);
    EXPECT_FALSE(killed.exit_code);
    EXPECT_EQ(desktop::exit_code_text(killed.exit_code), "None");
}

TEST_F(RunTool, EndsWithTheToolWhileAChildHoldsThePipes) {
    // The tool itself ends at once; what it left behind keeps its output open far beyond the limit.
    tool("leaves", "printf 'done'; printf 'err' >&2; sleep 300 & echo $! >> '" + (rec_ / "pids").string() +
                       "'; exit 4");
    auto run = desktop::run_tool_sync({"leaves"}, 60s);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 4);
    EXPECT_EQ(run.out, "done");
    EXPECT_EQ(run.err, "err");
    EXPECT_TRUE(all_gone());
}

TEST_F(RunTool, AToolThatNeverEndsIsKilledAtTheLimit) {
    tool("hangs", "printf 'partial'; " + hangs());
    auto run = desktop::run_tool_sync({"hangs"}, 300ms);
    EXPECT_TRUE(run.timed_out);
    EXPECT_FALSE(run.exit_code);
    EXPECT_EQ(run.out, "partial");
    EXPECT_TRUE(all_gone());
}

}  // namespace
}  // namespace vorn::test
