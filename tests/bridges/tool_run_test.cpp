// The bridges' tool runner: output captured and capped, and done when the tool exits.
#include "bridges/tool_run.hpp"
#include "support/async_test.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>

namespace vorn::test {
namespace {

core::SpawnOptions sh(const std::string& script) {
    core::SpawnOptions o;
    o.argv = {"/bin/sh", "-c", script};
    return o;
}

TEST(ToolRun, EndsOnTheToolsExitWhileABackgroundProcessHoldsItsPipes) {
    // The tool leaves a process behind that keeps both pipes open well past the tool's own end.
    auto run = run_async(bridges::run_tool(sh("sleep 300 & echo $!; echo note >&2; exit 3")));
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->exit_code, 3);
    EXPECT_EQ(run->err, "note\n");
    const pid_t left = std::stoi(run->out);
    EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(left)))
        << "the run ended before the process holding its pipes did";
    ::kill(left, SIGKILL);
}

TEST(ToolRun, OutputIsCappedAndReadToTheEnd) {
    auto run = run_async(bridges::run_tool(sh("head -c 300000 /dev/zero | tr '\\0' a; printf e >&2"), 1000));
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->exit_code, 0);
    EXPECT_EQ(run->out, std::string(1000, 'a'));
    EXPECT_EQ(run->err, "e");

    auto missing = run_async(bridges::run_tool(core::SpawnOptions{{"/no/such/tool"}}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
}

}  // namespace
}  // namespace vorn::test
