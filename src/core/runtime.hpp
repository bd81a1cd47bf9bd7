// The asynchronous runtime of the agent: blocking-pool hand-off, numbered tasks whose escaping
// exceptions become the agent's "panicked" texts, time-outs and saturating durations.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vorn::core {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
template <class T>
using Task = asio::awaitable<T>;
using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// ---- durations -------------------------------------------------------------------------------

Duration saturating_seconds(std::uint64_t secs);
Duration saturating_millis(std::uint64_t ms);
Clock::time_point saturating_add(Clock::time_point t, Duration d);
Duration saturating_add(Duration a, Duration b);

Task<void> sleep_for(Duration d);

// ---- blocking pool ---------------------------------------------------------------------------

// CPU and local-disk work of bounded length, nothing else: never a wait on a peer.
asio::thread_pool& blocking_pool();
// The few waits on a peer that exist only as blocking calls (a server's name lookup, a KiCad IPC
// exchange), each under its own time-out. Small, and apart from the blocking pool, so they can
// never hold up file work.
asio::thread_pool& peer_wait_pool();
// Their numbers of threads.
unsigned blocking_pool_size();
unsigned peer_wait_pool_size();

namespace detail {
template <class R>
struct Outcome {
    std::optional<R> value;
    std::exception_ptr error;
};
template <>
struct Outcome<void> {
    std::exception_ptr error;
};
}  // namespace detail

namespace detail {
// The callable lives on the heap: g++ 12 mishandles lambda objects passed by value into coroutines.
template <class F>
Task<std::invoke_result_t<F&>> run_blocking_impl(asio::thread_pool& pool, std::shared_ptr<F> f) {
    using R = std::invoke_result_t<F&>;
    // Named, not a temporary: g++ 12 destroys a lambda temporary of a co_await expression twice.
    auto initiation = [f, &pool](auto handler) {
            auto ex = asio::get_associated_executor(handler);
            asio::post(pool, [f, h = std::move(handler), ex]() mutable {
                detail::Outcome<R> o;
                try {
                    if constexpr (std::is_void_v<R>) {
                        (*f)();
                    } else {
                        o.value.emplace((*f)());
                    }
                } catch (...) {
                    o.error = std::current_exception();
                }
                asio::post(ex, [h = std::move(h), o = std::move(o)]() mutable { std::move(h)(std::move(o)); });
            });
        };
    auto out = co_await asio::async_initiate<decltype(asio::use_awaitable), void(detail::Outcome<R>)>(
        std::move(initiation), asio::use_awaitable);
    if (out.error) std::rethrow_exception(out.error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*out.value);
}
}  // namespace detail

// Runs `f` on the blocking pool and resumes the caller on its own executor with the result
// (an exception thrown by `f` is rethrown in the caller).
template <class F>
Task<std::invoke_result_t<F&>> run_blocking(F f) {
    return detail::run_blocking_impl(blocking_pool(), std::make_shared<F>(std::move(f)));
}

// Hands the pages of a large string back to the kernel a few MiB at a time, ahead of its free:
// unmapping a block of hundreds of MiB at once keeps the process's memory map busy for that long,
// and stalls the runtime thread whenever it needs the map meanwhile. The string's bytes are gone
// after it (read back as zeros); only for a string about to be destroyed. Small strings are left.
void return_pages(std::string& s);

// Gives `value` to the blocking pool to be destroyed there. The memory of a message of hundreds of
// MiB takes the kernel a good part of a second to take back, which would hold up every link if it
// were freed on the runtime thread. A type with a `return_pages` of its own gives its pages back
// first (see above).
template <class T>
void release_aside(T value) {
    asio::post(blocking_pool(), [v = std::optional<T>(std::move(value))]() mutable {
        if constexpr (requires(T& t) { return_pages(t); }) return_pages(*v);
        v.reset();
    });
}

// The same on the peer-wait pool, for a blocking call that waits on a peer.
template <class F>
Task<std::invoke_result_t<F&>> run_peer_wait(F f) {
    return detail::run_blocking_impl(peer_wait_pool(), std::make_shared<F>(std::move(f)));
}

// ---- tasks -----------------------------------------------------------------------------------

using TaskId = std::uint64_t;
TaskId next_task_id();

// "task {} panicked with message {}", "task {} panicked" or "task {} was cancelled".
std::string describe_task_failure(TaskId id, std::exception_ptr e);

// The message quoted the way the panic texts show it: double quotes, backslash escapes.
std::string quote_debug(std::string_view s);

// Runs `body` as a numbered inner task and waits for it; returns the failure description when an
// exception escaped it, nothing when it ended normally.
Task<std::optional<std::string>> run_guarded(Task<void> body);

// Told of every task that ended by an escaping exception (not of cancellations), before the
// failure is handed on; the program's panic hook records it. Set once at start-up.
void set_panic_observer(std::function<void(const std::string&)> observer);

// Starts a detached task; an escaping exception is described and handed to `on_failure`
// (by default it is logged at error level).
void spawn(Executor ex, Task<void> body, std::function<void(const std::string&)> on_failure = {});

// ---- races of plain operations ----------------------------------------------------------------

// The completion token for an operation raced in a `parallel_group`: deferred, and bound to `ex`.
// The group's own handlers carry no executor, so without the binding a primitive's waiter would be
// completed on the system executor (another thread), and the group would cancel its other
// operations (a timer, another waiter) from there while the runtime thread uses them.
inline auto raced_on(const Executor& ex) { return asio::bind_executor(ex, asio::deferred); }

// ---- time-outs -------------------------------------------------------------------------------

namespace detail {
template <class T>
struct Caught {
    std::optional<T> value;
    std::exception_ptr error;
};
template <>
struct Caught<void> {
    std::exception_ptr error;
};
template <class T>
Task<Caught<T>> catch_all(Task<T> t) {
    Caught<T> c;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(t);
        } else {
            c.value.emplace(co_await std::move(t));
        }
    } catch (...) {
        c.error = std::current_exception();
    }
    co_return c;
}
}  // namespace detail

// A bound on a run of operations that costs no timer of its own, for what sits on every message's
// path (a text send). The deadlines of one context share one timer, armed for the earliest (at
// most a second ahead) and moved only when an earlier one comes; one that ends before its time
// leaves the timer as it is, also the last (the context is then held for at most that second).
// Bind `slot()` to each operation under the bound, one at a time: when the deadline passes,
// `expired()` turns true and the operation in progress is cancelled (terminal). Checking
// `expired()` between operations catches a deadline that passed between them. Lives on the frame
// of a task of a context run by one thread, and never outlives that context.
class DeadlineWatch;
class Deadline {
public:
    Deadline(const Executor& ex, Duration limit);
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    asio::cancellation_slot slot() { return stop_.slot(); }
    bool expired() const { return expired_; }
    // Cancels the operation in progress as the deadline would, without expiring it: for handing
    // on a caller's cancellation.
    void cancel(asio::cancellation_type type) { stop_.emit(type); }

private:
    friend class DeadlineWatch;
    DeadlineWatch* watch_ = nullptr;
    Clock::time_point at_;
    asio::cancellation_signal stop_;
    bool expired_ = false;
    bool watched_ = false;
    Deadline* prev_ = nullptr;
    Deadline* next_ = nullptr;
};

// Hands the cancellation that reaches a slot (a caller's) on to `on_cancel` for as long as it
// lives, and empties the slot when it goes. A coroutine's own slot is emptied each time one of its
// operations completes: call `again()` before each next one.
template <class F>
class HandOn {
public:
    HandOn(asio::cancellation_slot from, F on_cancel) : from_(from), on_cancel_(std::move(on_cancel)) { again(); }
    ~HandOn() {
        if (from_.is_connected()) from_.clear();
    }
    HandOn(const HandOn&) = delete;
    HandOn& operator=(const HandOn&) = delete;

    void again() {
        if (from_.is_connected()) from_.assign([this](asio::cancellation_type type) { on_cancel_(type); });
    }

private:
    asio::cancellation_slot from_;
    F on_cancel_;
};

// Races `t` against a timer. On time-out `t` is cancelled and waited for, so the guards it owns
// are released before this returns. Exceptions of `t` are rethrown. A cancellation of the caller
// reaches `t` too.
//
// The timer is a plain callback that cancels `t` through a signal of its own: one task and one
// timer per call, where a race of two awaitables would start a task for each. Sends and waits
// bounded this way sit on every message's path. The timer is cancelled as `t` ends, so a call
// leaves nothing behind that keeps its context running.
template <class T>
Task<std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>> with_timeout(Duration d, Task<T> t) {
    struct Race {
        asio::cancellation_signal signal;
        bool expired = false;
    };
    auto race = std::make_shared<Race>();
    auto ex = co_await asio::this_coro::executor;
    asio::cancellation_state outer = co_await asio::this_coro::cancellation_state;
    auto outer_slot = outer.slot();
    if (outer_slot.is_connected())
        outer_slot.assign([race](asio::cancellation_type type) { race->signal.emit(type); });
    asio::steady_timer timer(ex);
    timer.expires_after(d);
    timer.async_wait([race](const boost::system::error_code& ec) {
        if (ec) return;
        race->expired = true;
        race->signal.emit(asio::cancellation_type::terminal);
    });
    auto c = co_await asio::co_spawn(ex, detail::catch_all(std::move(t)),
                                     asio::bind_cancellation_slot(race->signal.slot(), asio::use_awaitable));
    timer.cancel();
    if (outer_slot.is_connected()) outer_slot.clear();
    if (race->expired) {
        if constexpr (std::is_void_v<T>) {
            co_return false;
        } else {
            co_return std::nullopt;
        }
    }
    if (c.error) std::rethrow_exception(c.error);
    if constexpr (std::is_void_v<T>) {
        co_return true;
    } else {
        co_return std::move(c.value);
    }
}

}  // namespace vorn::core
