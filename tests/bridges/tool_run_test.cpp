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

// Results have no empty state, which co_spawn needs of a task's value.
core::Task<std::optional<core::Result<bridges::ToolRun>>> wrapped(core::SpawnOptions o, std::size_t cap = 1u << 20) {
    co_return co_await bridges::run_tool(std::move(o), cap);
}

core::Result<bridges::ToolRun> run(core::SpawnOptions o, std::size_t cap = 1u << 20) {
    return *run_async(wrapped(std::move(o), cap));
}

TEST(ToolRun, EndsOnTheToolsExitWhileABackgroundProcessHoldsItsPipes) {
    // The tool leaves a process behind that keeps both pipes open well past the tool's own end.
    auto done = run(sh("sleep 300 & echo $!; echo note >&2; exit 3"));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->exit_code, 3);
    EXPECT_EQ(done->err, "note\n");
    const pid_t left = std::stoi(done->out);
    EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(left)))
        << "the run ended before the process holding its pipes did";
    ::kill(left, SIGKILL);
}

TEST(ToolRun, OutputIsCappedAndReadToTheEnd) {
    auto done = run(sh("head -c 300000 /dev/zero | tr '\\0' a; printf e >&2"), 1000);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->exit_code, 0);
    EXPECT_EQ(done->out, std::string(1000, 'a'));
    EXPECT_EQ(done->err, "e");

    core::SpawnOptions none;
    none.argv = {"/no/such/tool"};
    auto missing = run(none);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
}

}  // namespace
}  // namespace vorn::test
