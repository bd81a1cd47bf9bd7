#include "commands/approval_commands.hpp"
#include "commands/shell_exec.hpp"
#include "shell_fixture.hpp"

#include <fcntl.h>
#include <signal.h>


using namespace vorn;
using namespace vorn::test;
using nlohmann::json;

namespace {

class ShellExec : public ShellFixture {
protected:
    static core::Task<void> run(std::string command, std::string cwd, std::uint64_t timeout, core::AppHandlePtr app,
                                core::AppStatePtr state, core::WsContext ctx, core::WsMessage msg) {
        co_await commands::execute_shell_command(command, cwd, timeout, app, state, ctx, msg);
    }

    // Runs one command to its reply and returns the reply's payload.
    json exec(const std::string& command, const std::string& cwd = "", std::uint64_t timeout = 120) {
        auto [ctx, writer] = RecordingWriter::context("Lab");
        on_runtime(run(command, cwd, timeout, app_, state_, ctx, shell_message("req-1", {})));
        auto results = payloads(*writer, "command_result");
        EXPECT_EQ(results.size(), 1u);
        EXPECT_EQ(writer->text_messages().size(), 1u);
        return results.empty() ? json() : results[0];
    }

    pid_t logged_pid() {
        for (auto& line : logs_.matching("Shell process spawned: PID=")) {
            auto at = line.find("PID=");
            return static_cast<pid_t>(std::stol(line.substr(at + 4)));
        }
        return 0;
    }
};

struct RunCase {
    const char* name;
    std::string command;
    bool success;
    std::int32_t exit_code;
    std::string out;
    std::string err;
};

class ShellRuns : public ShellExec, public ::testing::WithParamInterface<RunCase> {};

TEST_P(ShellRuns, AnswersWithExitCodeAndOutput) {
    const auto& c = GetParam();
    json r = exec(c.command);
    EXPECT_EQ(r, (json{{"success", c.success}, {"exitCode", c.exit_code}, {"stdout", c.out}, {"stderr", c.err}}));
    EXPECT_EQ(activity("shell"), (std::vector<std::string>{fmt::format("Completed (exit {}): {}", c.exit_code, c.command)}));
    EXPECT_TRUE(running().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ShellRuns,
    ::testing::Values(RunCase{"prints_hi", "printf 'hi\\n'", true, 0, "hi\n", ""},
                      RunCase{"exit_3", "echo out; echo err >&2; exit 3", false, 3, "out\n", "err\n"},
                      RunCase{"killed_by_signal", "echo before; kill -9 $$", false, -1, "before\n", ""},
                      RunCase{"invalid_utf8", "printf 'a\\377b\\342\\202'; printf '\\300' >&2", true, 0,
                              "a\xEF\xBF\xBD" "b\xEF\xBF\xBD", "\xEF\xBF\xBD"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ShellExec, LogsSpawnAndCompletionWithServerName) {
    exec("true");
    pid_t pid = logged_pid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(logs_.contains(spdlog::level::info, fmt::format("[Lab] Shell process spawned: PID={}, timeout=120s", pid)));
    EXPECT_TRUE(logs_.contains(spdlog::level::info, fmt::format("[Lab] Shell command completed: PID={}, exit_code=0", pid)));
    EXPECT_TRUE(eventually_gone(pid));
}

TEST_F(ShellExec, RunsInTheGivenFolder) {
    json r = exec("pwd", dir_.string());
    EXPECT_EQ(r["stdout"], dir_.string() + "\n");
}

TEST_F(ShellExec, MissingFolderIsASpawnFailureWithoutActivity) {
    json r = exec("true", (dir_ / "nope").string());
    EXPECT_EQ(r, (json{{"success", false}, {"exitCode", -1}, {"stdout", ""},
                       {"stderr", "Spawn failed: No such file or directory"}}));
    EXPECT_TRUE(logs_.contains(spdlog::level::err, "Failed to spawn shell command: No such file or directory"));
    EXPECT_TRUE(activity("shell").empty());
    EXPECT_TRUE(running().empty());
}

TEST_F(ShellExec, RefusedCommandIsNeverStarted) {
    json r = exec("explorer .");
    const std::string refusal = "Blocked: 'explorer.exe' opens GUI windows — use 'dir', 'type', or other CLI tools";
    EXPECT_EQ(r, (json{{"success", false}, {"exitCode", -1}, {"stdout", ""},
                       {"stderr", "Command blocked (would cause Windows popup): " + refusal}}));
    EXPECT_EQ(activity("shell"), (std::vector<std::string>{"BLOCKED: " + refusal}));
    EXPECT_TRUE(logs_.contains(spdlog::level::warn, "[Lab] Shell command blocked by sanitizer: " + refusal));
    EXPECT_EQ(logged_pid(), 0);
}

TEST_F(ShellExec, ChildGetsOnlyTheStandardDescriptors) {
    int leaked = ::open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
    ASSERT_GE(leaked, 3);
    json r = exec("ls /proc/$$/fd; true");
    ::close(leaked);
    EXPECT_EQ(r["stdout"], "0\n1\n2\n");
}

TEST_F(ShellExec, TimeOutZeroKillsAtOnce) {
    const std::string cmd = "sleep 30 & sleep 30";
    json r = exec(cmd, "", 0);
    EXPECT_EQ(r, (json{{"success", false}, {"exitCode", -1}, {"stdout", ""},
                       {"stderr", "Command timed out after 0 seconds and was killed"}}));
    EXPECT_EQ(activity("shell"), (std::vector<std::string>{"TIMED OUT after 0s: " + cmd}));
    pid_t pid = logged_pid();
    EXPECT_TRUE(logs_.contains(spdlog::level::warn,
                               fmt::format("[Lab] Shell command timed out after 0s (PID={}): {}", pid, cmd)));
    EXPECT_TRUE(logs_.contains(fmt::format("Killing process tree: PID={}", pid)));
    EXPECT_TRUE(eventually_gone(pid));
    EXPECT_TRUE(running().empty());
}

TEST_F(ShellExec, TimeOutKillsTheBackgroundGrandchildToo) {
    const std::string cmd = "sleep 30 & echo $! > " + (dir_ / "gpid").string() + "; echo partial; wait";
    json r = exec(cmd, "", 1);
    EXPECT_EQ(r, (json{{"success", false}, {"exitCode", -1}, {"stdout", ""},
                       {"stderr", "Command timed out after 1 seconds and was killed"}}));
    pid_t grandchild = read_pid("gpid");
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(eventually_gone(grandchild));
    EXPECT_TRUE(eventually_gone(logged_pid()));
    EXPECT_TRUE(running().empty());
}

TEST_F(ShellExec, BackgroundChildHoldingThePipesIsKilledAtTheLimit) {
    // The shell exits at once; its child keeps stdout open until the time limit ends the group.
    const std::string cmd = "sleep 30 & echo $! > " + (dir_ / "gpid").string() + "; echo done";
    json r = exec(cmd, "", 1);
    EXPECT_EQ(r, (json{{"success", true}, {"exitCode", 0}, {"stdout", "done\n"}, {"stderr", ""}}));
    pid_t grandchild = read_pid("gpid");
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(eventually_gone(grandchild));
    EXPECT_TRUE(logs_.contains(fmt::format("Killing process tree: PID={}", logged_pid())));
    EXPECT_EQ(activity("shell"), (std::vector<std::string>{"Completed (exit 0): " + cmd}));
}

TEST_F(ShellExec, OutputStillOpenAfterTheGraceEndsWithAMarker) {
    retime([](core::Timings& t) { t.shell_drain_grace = 100ms; });
    // setsid leaves the group, so killing the group does not close its copy of the pipes.
    const std::string cmd = "setsid sleep 20 & echo $! > " + (dir_ / "gpid").string() + "; echo done";
    json r = exec(cmd, "", 1);
    pid_t stray = read_pid("gpid");
    if (stray > 0) ::kill(stray, SIGKILL);
    EXPECT_EQ(r, (json{{"success", true}, {"exitCode", 0},
                       {"stdout", "done\n[output cut: still open when the command ended]\n"},
                       {"stderr", "[output cut: still open when the command ended]\n"}}));
}

TEST_F(ShellExec, RunStillDrainingItsPipesIsReachedByForceKill) {
    const std::string cmd = "sleep 30 & echo $! > " + (dir_ / "gpid").string() + "; echo done";
    auto [ctx, writer] = RecordingWriter::context("Lab");
    auto done = start(run(cmd, "", 60, app_, state_, ctx, shell_message("req-1", {})));
    ASSERT_GT(read_pid("gpid"), 0);
    ASSERT_TRUE(eventually([&] { return running().size() == 1; }));
    on_runtime(commands::force_kill_all(app_, state_));
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    done.get();
    EXPECT_TRUE(eventually_gone(read_pid("gpid")));
    EXPECT_EQ(payloads(*writer, "command_result").size(), 1u);
}

TEST_F(ShellExec, LargestTimeLimitRuns) {
    json r = exec("echo ok", "", UINT64_MAX);
    EXPECT_EQ(r, (json{{"success", true}, {"exitCode", 0}, {"stdout", "ok\n"}, {"stderr", ""}}));
}

TEST_F(ShellExec, OutputPastTheCapIsDrainedAndCounted) {
    retime([](core::Timings& t) { t.shell_output_cap = 1000; });
    json r = exec("head -c 5000 /dev/zero | tr '\\0' a; printf 'e' >&2");
    EXPECT_EQ(r["success"], true);
    EXPECT_EQ(r["stdout"], std::string(1000, 'a') + "\n[output cut at 1000 bytes: 4000 more bytes left out]\n");
    EXPECT_EQ(r["stderr"], "e");
}

TEST_F(ShellExec, LargeOutputUnderTheCapComesBackWhole) {
    json r = exec("head -c 3000000 /dev/zero | tr '\\0' b");
    EXPECT_EQ(r["stdout"], std::string(3000000, 'b'));
}

}  // namespace
