// Waiting for a child without a pidfd (pidfd_open can fail) must leave the runtime thread free.
#include "core/process.hpp"
#include "support/async_test.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <spawn.h>

#include <chrono>
#include <optional>

extern char** environ;

namespace vorn::core {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcessWait, WithoutAPidfdTheRuntimeKeepsRunning) {
    char sleep_name[] = "sleep";
    char seconds[] = "0.5";
    char* argv[] = {sleep_name, seconds, nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
    ChildProcess child(pid, -1, -1, -1, -1);

    boost::asio::io_context io;
    std::optional<int> status;
    bool timer_ran_while_waiting = false;
    auto timer = [&]() -> Task<void> {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 50ms);
        co_await t.async_wait(boost::asio::use_awaitable);
        timer_ran_while_waiting = !status.has_value();
    };
    auto wait = [&]() -> Task<void> { status = co_await child.wait_ended(); };
    boost::asio::co_spawn(io, timer(), boost::asio::detached);
    test::run_async(io, wait());
    EXPECT_TRUE(timer_ran_while_waiting);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(exit_code_of(*status), 0);
    EXPECT_TRUE(child.try_wait().has_value());  // left unreaped until now
}

}  // namespace
}  // namespace vorn::core
