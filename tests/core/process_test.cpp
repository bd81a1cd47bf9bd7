// Waiting for a child without a pidfd (pidfd_open can fail) must leave the runtime thread and the
// blocking pool free.
#include "core/process.hpp"
#include "support/async_test.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <spawn.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>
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

TEST(ChildProcessWait, WaitsWithoutAPidfdHoldNoPoolThread) {
    // More waiting children than the pool has threads; file work must still get a thread.
    const unsigned n = core::blocking_pool_size() + 2;
    std::vector<ChildProcess> children;
    for (unsigned i = 0; i < n; ++i) {
        char sleep_name[] = "sleep";
        char seconds[] = "300";
        char* argv[] = {sleep_name, seconds, nullptr};
        pid_t pid = 0;
        ASSERT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
        children.emplace_back(pid, -1, -1, -1, -1);
    }

    boost::asio::io_context io;
    std::size_t ended = 0;
    auto wait = [&](ChildProcess& c) -> Task<void> {
        (void)co_await c.wait_ended();
        ++ended;
    };
    for (auto& c : children) boost::asio::co_spawn(io, wait(c), boost::asio::detached);
    // The pool's job comes after every wait has begun; the children end once it is done, or when
    // the guard, far above the job's time, gives up on it.
    boost::asio::steady_timer guard(io, 60s);
    bool gave_up = false;
    guard.async_wait([&](const boost::system::error_code& ec) {
        if (ec) return;
        gave_up = true;
        for (auto& c : children) c.kill();
    });
    std::size_t ended_before_job = 0;
    auto job = [&]() -> Task<void> {
        co_await sleep_for(10ms);
        (void)co_await run_blocking([] { return true; });
        ended_before_job = ended;
        guard.cancel();
        for (auto& c : children) c.kill();
    };
    test::run_async(io, job(), 120s);
    io.restart();
    io.run();
    EXPECT_FALSE(gave_up) << "every pool thread was held by a wait on a child";
    EXPECT_EQ(ended_before_job, 0u);
    EXPECT_EQ(ended, n);
}

}  // namespace
}  // namespace vorn::core
