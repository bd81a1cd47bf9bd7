#include "core/async_mutex.hpp"
#include "core/async_queue.hpp"
#include "core/async_rwlock.hpp"
#include "core/oneshot.hpp"
#include "core/runtime.hpp"
#include "core/watch.hpp"
#include "support/async_test.hpp"
#include "support/settle_pools.hpp"

#include <boost/asio/experimental/parallel_group.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

using namespace vorn::core;
using namespace std::chrono_literals;
using vorn::test::run_async;
namespace asio = boost::asio;

namespace {

TEST(AsyncMutex, HandsOffInArrivalOrder) {
    asio::io_context io;
    AsyncMutex m;
    std::vector<int> order;
    run_async(io, [&]() -> Task<void> {
        auto first = co_await m.lock();
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < 5; ++i) {
            asio::co_spawn(ex, [&, i]() -> Task<void> {
                auto g = co_await m.lock();
                order.push_back(i);
                co_await sleep_for(1ms);
            }, asio::detached);
        }
        co_await sleep_for(10ms);
        EXPECT_FALSE(m.try_lock().has_value());
        first.release();
        while (order.size() < 5) co_await sleep_for(2ms);
        co_await sleep_for(5ms);
        EXPECT_TRUE(m.try_lock().has_value());
    }());
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AsyncMutex, TryLockFailsWhileWaitersQueued) {
    asio::io_context io;
    AsyncMutex m;
    run_async(io, [&]() -> Task<void> {
        auto g = co_await m.lock();
        auto ex = co_await asio::this_coro::executor;
        bool got = false;
        asio::co_spawn(ex, [&]() -> Task<void> { auto g2 = co_await m.lock(); got = true; }, asio::detached);
        co_await sleep_for(5ms);
        g.release();
        // The lock now belongs to the queued waiter even before it has run.
        EXPECT_FALSE(m.try_lock().has_value());
        co_await sleep_for(5ms);
        EXPECT_TRUE(got);
    }());
}

// The timer and the release fire in the same instant, over and over: whichever wins, the lock is
// either held by the waiter (and released by it) or given back, never lost.
TEST(AsyncMutex, GrantRacingTimeoutNeverLosesTheLock) {
    asio::io_context io;
    AsyncMutex m;
    run_async(io, [&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        int got = 0, timed_out = 0;
        for (int round = 0; round < 300; ++round) {
            auto holder = co_await m.lock();
            asio::steady_timer release(ex);
            release.expires_after(std::chrono::microseconds(round % 7 * 50));
            release.async_wait([&](boost::system::error_code) { holder.release(); });
            auto r = co_await with_timeout(std::chrono::microseconds(round % 5 * 60), [&]() -> Task<int> {
                auto g = co_await m.lock();
                co_return 1;
            }());
            if (r) ++got; else ++timed_out;
            while (holder.owns()) co_await sleep_for(100us);
            auto probe = m.try_lock();
            EXPECT_TRUE(probe.has_value()) << "round " << round;
        }
        EXPECT_GT(got + timed_out, 0);
    }());
}

TEST(AsyncMutex, BlockingThreadWaitsForCoroutine) {
    asio::io_context io;
    Mutex<int> m(0);
    std::thread t;
    run_async(io, [&]() -> Task<void> {
        auto g = co_await m.lock();
        t = std::thread([&] {
            auto g2 = m.lock_blocking();
            *g2 += 10;
        });
        co_await sleep_for(20ms);
        *g = 1;
    }());
    t.join();
    EXPECT_EQ(*m.lock_blocking(), 11);
}

TEST(AsyncRwLock, ReadersShareWritersExclude) {
    asio::io_context io;
    AsyncRwLock l;
    run_async(io, [&]() -> Task<void> {
        auto r1 = co_await l.read();
        auto r2 = co_await l.read();
        EXPECT_FALSE(l.try_write().has_value());
        r1.release();
        r2.release();
        auto w = l.try_write();
        EXPECT_TRUE(w.has_value());
        EXPECT_FALSE(l.try_read().has_value());
    }());
}

TEST(AsyncRwLock, ReaderBehindWaitingWriterWaits) {
    asio::io_context io;
    AsyncRwLock l;
    std::vector<std::string> order;
    run_async(io, [&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto r1 = co_await l.read();
        asio::co_spawn(ex, [&]() -> Task<void> {
            auto w = co_await l.write();
            order.push_back("writer");
            co_await sleep_for(5ms);
        }, asio::detached);
        co_await sleep_for(5ms);
        asio::co_spawn(ex, [&]() -> Task<void> {
            auto r = co_await l.read();
            order.push_back("late reader");
        }, asio::detached);
        co_await sleep_for(5ms);
        EXPECT_TRUE(order.empty());
        EXPECT_FALSE(l.try_read().has_value());
        r1.release();
        while (order.size() < 2) co_await sleep_for(1ms);
    }());
    EXPECT_EQ(order, (std::vector<std::string>{"writer", "late reader"}));
}

TEST(AsyncRwLock, CancelledWriterLetsQueuedReadersIn) {
    asio::io_context io;
    AsyncRwLock l;
    run_async(io, [&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto r1 = co_await l.read();
        bool reader_in = false;
        asio::co_spawn(ex, [&]() -> Task<void> {
            co_await sleep_for(2ms);
            auto r = co_await l.read();
            reader_in = true;
        }, asio::detached);
        EXPECT_FALSE(co_await with_timeout(10ms, [&]() -> Task<void> { auto w = co_await l.write(); }()));
        co_await sleep_for(5ms);
        EXPECT_TRUE(reader_in);
    }());
}

TEST(AsyncRwLock, PlainThreadBlocksOnReadWhileCoroutineWrites) {
    asio::io_context io;
    RwLock<int> l(0);
    std::atomic<int> seen{-1};
    std::thread t;
    run_async(io, [&]() -> Task<void> {
        auto w = co_await l.write();
        t = std::thread([&] { seen = *l.read_blocking(); });
        co_await sleep_for(30ms);
        EXPECT_EQ(seen.load(), -1);
        *w = 42;
    }());
    t.join();
    EXPECT_EQ(seen.load(), 42);
}

TEST(Oneshot, DeliversAndReportsClosedEnds) {
    auto [tx, rx] = make_oneshot<bool>();
    EXPECT_FALSE(tx.is_closed());
    EXPECT_TRUE(tx.send(true));
    EXPECT_EQ(run_async(rx.recv()), std::optional<bool>(true));

    auto [tx2, rx2] = make_oneshot<bool>();
    rx2.close();
    EXPECT_TRUE(tx2.is_closed());
    EXPECT_FALSE(tx2.send(true));

    auto [tx3, rx3] = make_oneshot<bool>();
    { auto dropped = std::move(tx3); }
    EXPECT_EQ(run_async(rx3.recv()), std::nullopt);
}

TEST(Oneshot, ValueSentAsTheTimerFiresIsKept) {
    asio::io_context io;
    auto [tx, rx] = make_oneshot<bool>();
    run_async(io, [&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer t(ex);
        t.expires_after(5ms);
        t.async_wait([&](boost::system::error_code) { tx.send(true); });
        bool done = co_await with_timeout(5ms, rx.wait());
        (void)done;
        co_await sleep_for(2ms);
        EXPECT_EQ(rx.try_recv(), std::optional<bool>(true));
    }());
}

namespace {

// An operation that only ends when it is cancelled, and notes the thread the cancellation came on.
template <class Token>
auto cancelled_only(Token&& token, std::atomic<std::thread::id>& cancelled_on) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [&cancelled_on](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            slot.assign([h, &cancelled_on](asio::cancellation_type) {
                cancelled_on = std::this_thread::get_id();
                auto ex = asio::get_associated_executor(*h);
                asio::post(ex, [h] {
                    asio::get_associated_cancellation_slot(*h).clear();
                    (*h)(asio::error::operation_aborted);
                });
            });
        },
        token);
}

}  // namespace

// A queue made so resumes a consumer waiting on the producer's thread inside the push itself (a
// link's session handles a frame before its reader reads on); otherwise on a later turn.
TEST(AsyncQueue, ConsumerResumesInsideThePushWhenMadeSo) {
    for (bool in_push : {false, true}) {
        SCOPED_TRACE(in_push);
        asio::io_context io;
        AsyncQueue<int> queue(4, in_push);
        std::vector<std::string> order;
        run_async(io, [&]() -> Task<void> {
            auto ex = co_await asio::this_coro::executor;
            asio::co_spawn(ex, [&]() -> Task<void> {
                co_await queue.wait_ready();
                order.push_back("took " + std::to_string(queue.try_pop().value_or(0)));
            }, asio::detached);
            co_await asio::post(ex, asio::use_awaitable);  // the consumer waits
            EXPECT_TRUE(co_await queue.push(7));
            order.push_back("pushed");
            co_await asio::post(ex, asio::use_awaitable);
            co_await asio::post(ex, asio::use_awaitable);
        }());
        const std::vector<std::string> expected =
            in_push ? std::vector<std::string>{"took 7", "pushed"} : std::vector<std::string>{"pushed", "took 7"};
        EXPECT_EQ(order, expected);
    }
}

// A queue's wait and a one-shot's wait raced in one parallel group, as a link waits for a frame or
// the user's disconnect. Whoever wakes the winner, and from whichever thread, the group must go on
// on the runtime's thread: there it cancels the other operations, a timer among them, which only
// that thread may touch.
TEST(RacedWaits, TheWinnerCancelsTheOthersOnTheRuntimeThread) {
    enum class Wake { item_from_thread, value_from_thread, item_from_task };
    for (Wake wake : {Wake::item_from_thread, Wake::value_from_thread, Wake::item_from_task}) {
        SCOPED_TRACE(static_cast<int>(wake));
        asio::io_context io;
        AsyncQueue<int> queue(4);
        auto [tx, rx] = make_oneshot<Unit>();
        std::atomic<std::thread::id> cancelled_on{};
        std::thread waker;
        const std::size_t winner = run_async(io, [&]() -> Task<std::size_t> {
            namespace ex = asio::experimental;
            const auto runtime = co_await asio::this_coro::executor;
            switch (wake) {
                case Wake::item_from_thread:
                    waker = std::thread([&] {
                        std::this_thread::sleep_for(5ms);
                        queue.push_now(1);
                    });
                    break;
                case Wake::value_from_thread:
                    waker = std::thread([&] {
                        std::this_thread::sleep_for(5ms);
                        tx.send(Unit{});
                    });
                    break;
                case Wake::item_from_task:
                    asio::co_spawn(runtime, [&]() -> Task<void> {
                        co_await sleep_for(5ms);
                        co_await queue.push(1);
                    }, asio::detached);
                    break;
            }
            auto [order, e0, e1, e2] = co_await ex::make_parallel_group(
                queue.async_ready(raced_on(runtime)), rx.async_wait(raced_on(runtime)),
                cancelled_only(raced_on(runtime), cancelled_on)).async_wait(ex::wait_for_one(), asio::use_awaitable);
            (void)e0, (void)e1, (void)e2;
            co_return order[0];
        }());
        if (waker.joinable()) waker.join();
        EXPECT_EQ(winner, wake == Wake::value_from_thread ? 1u : 0u);
        EXPECT_EQ(cancelled_on.load(), std::this_thread::get_id());
        // The losing wait was taken back: waking it now reaches nobody.
        queue.push_now(2);
        tx.send(Unit{});
        io.restart();
        io.poll();
    }
}

TEST(Watch, ReceiversSeeLatestValue) {
    asio::io_context io;
    WatchSender<int> tx(0);
    auto rx = tx.subscribe();
    run_async(io, [&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, [&]() -> Task<void> {
            co_await sleep_for(2ms);
            tx.send(1);
            tx.send(2);
        }, asio::detached);
        EXPECT_EQ(co_await rx.changed(), 2);
        EXPECT_EQ(rx.borrow(), 2);
    }());
}

TEST(Timeout, ReturnsValueOrNothingAndRethrows) {
    EXPECT_EQ(run_async(with_timeout(1s, []() -> Task<int> { co_return 7; }())), std::optional<int>(7));
    EXPECT_EQ(run_async(with_timeout(5ms, []() -> Task<int> { co_await sleep_for(1s); co_return 7; }())),
              std::nullopt);
    EXPECT_THROW(run_async(with_timeout(1s, []() -> Task<int> {
                     throw std::runtime_error("boom");
                     co_return 1;
                 }())),
                 std::runtime_error);
}

// Each limit runs out on time whatever limits came before it, limits set together run out in their
// own order, and a call that ended in time leaves nothing that keeps its context running (a
// context run until it has no work, as the synchronous tool runner's is, returns at once).
TEST(Timeout, EachLimitRunsOutOnTimeWhateverCameBefore) {
    asio::io_context io;
    auto hangs = []() -> Task<int> {
        co_await sleep_for(2h);
        co_return 0;
    };
    auto quick = []() -> Task<int> { co_return 1; };
    std::vector<int> order;
    const auto started = std::chrono::steady_clock::now();
    run_async(io, [&]() -> Task<void> {
        EXPECT_EQ(co_await with_timeout(3s, quick()), 1);
        EXPECT_EQ(co_await with_timeout(20ms, hangs()), std::nullopt);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
        EXPECT_EQ(co_await with_timeout(5ms, quick()), 1);
        EXPECT_EQ(co_await with_timeout(50ms, hangs()), std::nullopt);
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = make_oneshot<Unit>();
        auto left = std::make_shared<int>(3);
        auto sender = std::make_shared<OneshotSender<Unit>>(std::move(tx));
        for (int ms : {60, 20, 40})
            asio::co_spawn(ex, [&order, &hangs, ms, left, sender]() -> Task<void> {
                (void)co_await with_timeout(std::chrono::milliseconds(ms), hangs());
                order.push_back(ms);
                if (--*left == 0) sender->send(Unit{});
            }, asio::detached);
        co_await rx.wait();
    }());
    EXPECT_EQ(order, (std::vector<int>{20, 40, 60}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

    asio::io_context quiet;
    int got = 0;
    asio::co_spawn(quiet, with_timeout(30s, quick()), [&](std::exception_ptr, std::optional<int> r) { got = r.value_or(0); });
    const auto ran = std::chrono::steady_clock::now();
    quiet.run_for(10s);
    EXPECT_EQ(got, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - ran, 2s) << "the finished call's limit still kept the context busy";
}

// A bounded wait inside another: when the outer limit runs out, the inner task is cancelled at
// once (not at its own, far later limit) and has let go of what it held by the time both return.
TEST(Timeout, CancellingTheCallerCancelsTheBoundedTask) {
    asio::io_context io;
    AsyncMutex m;
    bool inner_ended = false;
    const auto started = std::chrono::steady_clock::now();
    auto outer = run_async(io, with_timeout(20ms, [&]() -> Task<int> {
        auto inner = co_await with_timeout(30s, [&]() -> Task<int> {
            auto g = co_await m.lock();
            try {
                co_await sleep_for(1h);
            } catch (...) {
                inner_ended = true;
                throw;
            }
            co_return 1;
        }());
        co_return inner.value_or(2);
    }()));
    EXPECT_EQ(outer, std::nullopt);
    EXPECT_TRUE(inner_ended);
    EXPECT_TRUE(m.try_lock().has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
}

// A wait of two hours under `d`: whether the deadline stopped it.
Task<bool> stopped_under(Deadline& d) {
    asio::steady_timer t(co_await asio::this_coro::executor, 2h);
    auto [ec] = co_await t.async_wait(asio::bind_cancellation_slot(d.slot(), asio::as_tuple(asio::use_awaitable)));
    co_return ec == asio::error::operation_aborted;
}

// The deadlines of a context share one timer: each still runs out on time, in the order of the
// times whatever the order they were set in (a later one first, an earlier one after it), a far
// one set first is not taken by the near ones' expiry, and one that ended in time keeps its context
// running for at most a moment (the shared timer is never armed more than a second ahead).
TEST(Deadline, EachRunsOutOnTimeWhateverWasSetBefore) {
    asio::io_context io;
    std::vector<int> order;
    const auto started = std::chrono::steady_clock::now();
    bool far_expired = true;
    run_async(io, [&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        {
            Deadline quick(ex, 3s);
            co_await sleep_for(1ms);
            EXPECT_FALSE(quick.expired());
        }
        {
            Deadline d(ex, 20ms);
            EXPECT_TRUE(co_await stopped_under(d));
            EXPECT_TRUE(d.expired());
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
        Deadline far(ex, 1h);
        auto [tx, rx] = make_oneshot<Unit>();
        auto left = std::make_shared<int>(3);
        auto sender = std::make_shared<OneshotSender<Unit>>(std::move(tx));
        for (int ms : {60, 20, 40})
            asio::co_spawn(ex, [&order, ms, left, sender]() -> Task<void> {
                Deadline d(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
                if (co_await stopped_under(d) && d.expired()) order.push_back(ms);
                if (--*left == 0) sender->send(Unit{});
            }, asio::detached);
        co_await rx.wait();
        far_expired = far.expired();
    }());
    EXPECT_EQ(order, (std::vector<int>{20, 40, 60}));
    EXPECT_FALSE(far_expired);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

    asio::io_context quiet;
    bool ended = false;
    asio::co_spawn(quiet, [&]() -> Task<void> {
        Deadline d(co_await asio::this_coro::executor, 30s);
        ended = true;
        co_return;
    }, asio::detached);
    const auto ran = std::chrono::steady_clock::now();
    quiet.run_for(10s);
    EXPECT_TRUE(ended);
    EXPECT_LT(std::chrono::steady_clock::now() - ran, 2s) << "the finished deadline still kept the context busy";
}

// The shared timer is armed at most a second ahead: a deadline further off still runs out at its
// time, neither at the first firing nor never, also when sends' deadlines come and go meanwhile.
TEST(Deadline, OneFurtherOffThanTheTimerIsArmedRunsOutAtItsTime) {
    asio::io_context io;
    const auto started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration took{};
    run_async(io, [&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, []() -> Task<void> {
            for (int i = 0; i < 20; ++i) {
                Deadline brief(co_await asio::this_coro::executor, 10s);
                co_await sleep_for(50ms);
            }
        }, asio::detached);
        Deadline d(ex, 2500ms);
        EXPECT_TRUE(co_await stopped_under(d));
        EXPECT_TRUE(d.expired());
        took = std::chrono::steady_clock::now() - started;
    }());
    EXPECT_GE(took, 2500ms);
    EXPECT_LT(took, 20s);
}

TEST(Tasks, EscapingExceptionsBecomePanicTexts) {
    auto msg = run_async(run_guarded([]() -> Task<void> {
        throw std::runtime_error("it \"broke\"");
        co_return;
    }()));
    ASSERT_TRUE(msg);
    EXPECT_TRUE(std::regex_match(*msg, std::regex(R"(task \d+ panicked with message "it \\"broke\\"")")))
        << *msg;
    auto bare = run_async(run_guarded([]() -> Task<void> {
        throw 42;
        co_return;
    }()));
    ASSERT_TRUE(bare);
    EXPECT_TRUE(std::regex_match(*bare, std::regex(R"(task \d+ panicked)"))) << *bare;
    EXPECT_EQ(run_async(run_guarded([]() -> Task<void> { co_return; }())), std::nullopt);
}

TEST(Runtime, BlockingWorkRunsOffTheRuntimeThread) {
    auto caller = std::this_thread::get_id();
    auto [worker, back] = run_async([&]() -> Task<std::pair<std::thread::id, std::thread::id>> {
        auto w = co_await run_blocking([] { return std::this_thread::get_id(); });
        co_return std::pair{w, std::this_thread::get_id()};
    }());
    EXPECT_NE(worker, caller);
    EXPECT_EQ(back, caller);
    EXPECT_THROW(run_async(run_blocking([]() -> int { throw std::runtime_error("x"); })), std::runtime_error);
}

// What a test harness relies on before it destroys its io_context: every job the pools had, running
// or queued, has ended, so none of them posts into a context that is gone.
TEST(Runtime, SettledPoolsHaveEndedEveryJobTheyHad) {
    std::atomic<unsigned> ended{0};
    unsigned posted = 0;
    for (auto [pool, threads] : {std::pair{&blocking_pool(), blocking_pool_size()},
                                 std::pair{&peer_wait_pool(), peer_wait_pool_size()}})
        for (unsigned i = 0; i < threads + 2; ++i, ++posted)
            asio::post(*pool, [&ended] {
                std::this_thread::sleep_for(50ms);
                ++ended;
            });
    vorn::test::settle_pools();
    EXPECT_EQ(ended.load(), posted);
}

TEST(Durations, SaturateInsteadOfOverflowing) {
    EXPECT_EQ(saturating_seconds(UINT64_MAX), Duration::max());
    EXPECT_EQ(saturating_millis(UINT64_MAX), Duration::max());
    auto now = Clock::now();
    EXPECT_EQ(saturating_add(now, Duration::max()), Clock::time_point::max());
    EXPECT_EQ(saturating_seconds(3), std::chrono::seconds(3));
}

}  // namespace

namespace {

long resident_kib() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// A large string's pages go back to the kernel before the string itself is freed; a small one is
// left as it is.
TEST(ReleaseAside, ALargeStringsPagesGoBackBeforeItsFree) {
    std::string large(64u << 20, 'x');
    const long filled = resident_kib();
    return_pages(large);
    const long returned = resident_kib();
    EXPECT_GT(filled - returned, 56 * 1024) << filled << " KiB before, " << returned << " KiB after";
    EXPECT_EQ(large.size(), 64u << 20);
    std::string small(64u << 10, 'y');
    return_pages(small);
    EXPECT_EQ(small, std::string(64u << 10, 'y'));
}

}  // namespace
