#include "core/runtime.hpp"

#include "core/log.hpp"

#include <boost/asio/execution_context.hpp>
#include <boost/system/system_error.hpp>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>
#include <thread>

namespace vorn::core {

Duration saturating_seconds(std::uint64_t secs) {
    constexpr auto max_secs =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count());
    if (secs >= max_secs) return Duration::max();
    return std::chrono::duration_cast<Duration>(std::chrono::seconds(static_cast<std::int64_t>(secs)));
}

Duration saturating_millis(std::uint64_t ms) {
    constexpr auto max_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Duration::max()).count());
    if (ms >= max_ms) return Duration::max();
    return std::chrono::duration_cast<Duration>(std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
}

Duration saturating_add(Duration a, Duration b) {
    if (b > Duration::zero() && a > Duration::max() - b) return Duration::max();
    if (b < Duration::zero() && a < Duration::min() - b) return Duration::min();
    return a + b;
}

Clock::time_point saturating_add(Clock::time_point t, Duration d) {
    return Clock::time_point(saturating_add(t.time_since_epoch(), d));
}

void return_pages(std::string& s) {
    constexpr std::size_t kFrom = 4u << 20;
    constexpr std::size_t kStep = 4u << 20;
    if (s.capacity() < kFrom) return;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto at = reinterpret_cast<std::uintptr_t>(s.data());
    // Whole pages inside the block only: the allocator's own words around it stay as they are.
    std::uintptr_t from = (at + page - 1) / page * page;
    const std::uintptr_t to = (at + s.capacity()) / page * page;
    while (from < to) {
        const std::size_t n = std::min<std::uintptr_t>(kStep, to - from);
        ::madvise(reinterpret_cast<void*>(from), n, MADV_DONTNEED);
        from += n;
    }
}

Task<void> sleep_for(Duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(d);
    co_await t.async_wait(asio::use_awaitable);
}

// The deadlines of one context, in the order of their times, and their one timer. Only the
// context's thread touches it. The timer is armed for the earliest deadline but never more than
// `kLongestArming` ahead, and stays armed when the last deadline ends: while sends come one after
// another, each finds the timer already set, where arming it again for each send (it is then the
// context's earliest timer) and cancelling it after cost two system calls and a turn of the
// runtime per message. An idle context is kept running by it for at most that long.
class DeadlineWatch : public asio::execution_context::service {
public:
    using key_type = DeadlineWatch;
    static inline asio::execution_context::id id;

    explicit DeadlineWatch(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
    void shutdown() override {
        shut_ = true;
        armed_ = false;
        timer_.reset();
    }

    // `now` is the time `d` was set from.
    void add(Deadline& d, const Executor& ex, Clock::time_point now) {
        // Deadlines mostly come in the order of their times: the place is looked for from the back.
        Deadline* before = last_;
        while (before && before->at_ > d.at_) before = before->prev_;
        d.prev_ = before;
        d.next_ = before ? before->next_ : first_;
        (d.next_ ? d.next_->prev_ : last_) = &d;
        (before ? before->next_ : first_) = &d;
        d.watched_ = true;
        if (shut_) return;
        if (!timer_) timer_.emplace(ex);
        const auto at = capped(d.at_, now);
        if (!armed_ || at < armed_for_) arm(at);
    }

    void remove(Deadline& d) {
        if (!d.watched_) return;
        (d.prev_ ? d.prev_->next_ : first_) = d.next_;
        (d.next_ ? d.next_->prev_ : last_) = d.prev_;
        d.prev_ = d.next_ = nullptr;
        d.watched_ = false;
    }

private:
    static Clock::time_point capped(Clock::time_point at, Clock::time_point now) {
        return std::min(at, saturating_add(now, kLongestArming));
    }

    void arm(Clock::time_point at) {
        armed_ = true;
        armed_for_ = at;
        const std::uint64_t arming = ++armings_;
        timer_->expires_at(at);  // a wait armed before ends as cancelled
        timer_->async_wait([this, arming](const boost::system::error_code& ec) {
            if (!ec) fired(arming);
        });
    }

    void fired(std::uint64_t arming) {
        if (arming != armings_ || shut_) return;  // armed again since
        armed_ = false;
        const auto now = Clock::now();
        while (first_ && first_->at_ <= now) {
            Deadline& d = *first_;
            remove(d);
            d.expired_ = true;
            d.stop_.emit(asio::cancellation_type::terminal);
        }
        // With nothing left to watch the timer stays idle, and the context can run out of work.
        if (first_) arm(capped(first_->at_, now));
    }

    static constexpr Duration kLongestArming = std::chrono::seconds(1);
    Deadline* first_ = nullptr;
    Deadline* last_ = nullptr;
    std::optional<asio::steady_timer> timer_;
    bool armed_ = false;
    bool shut_ = false;
    Clock::time_point armed_for_{};
    std::uint64_t armings_ = 0;
};

Deadline::Deadline(const Executor& ex, Duration limit)
    : watch_(&asio::use_service<DeadlineWatch>(asio::query(ex, asio::execution::context))) {
    const auto now = Clock::now();
    at_ = saturating_add(now, limit);
    watch_->add(*this, ex, now);
}

Deadline::~Deadline() { watch_->remove(*this); }

unsigned blocking_pool_size() { return std::max(4u, std::thread::hardware_concurrency()); }
unsigned peer_wait_pool_size() { return 4; }

asio::thread_pool& blocking_pool() {
    static asio::thread_pool pool(blocking_pool_size());
    return pool;
}

asio::thread_pool& peer_wait_pool() {
    static asio::thread_pool pool(peer_wait_pool_size());
    return pool;
}

TaskId next_task_id() {
    static std::atomic<TaskId> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

std::string quote_debug(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

std::string describe_task_failure(TaskId id, std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
        if (se.code() == asio::error::operation_aborted) return fmt::format("task {} was cancelled", id);
        return fmt::format("task {} panicked with message {}", id, quote_debug(se.code().message()));
    } catch (const std::exception& ex) {
        return fmt::format("task {} panicked with message {}", id, quote_debug(ex.what()));
    } catch (...) {
        return fmt::format("task {} panicked", id);
    }
}

namespace {

std::mutex& observer_mutex() {
    static std::mutex m;
    return m;
}
std::function<void(const std::string&)>& panic_observer() {
    static std::function<void(const std::string&)> f;
    return f;
}

void observe(std::exception_ptr e, const std::string& text) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
        if (se.code() == asio::error::operation_aborted) return;
    } catch (...) {
    }
    std::function<void(const std::string&)> f;
    {
        std::lock_guard lk(observer_mutex());
        f = panic_observer();
    }
    if (f) f(text);
}

}  // namespace

void set_panic_observer(std::function<void(const std::string&)> observer) {
    std::lock_guard lk(observer_mutex());
    panic_observer() = std::move(observer);
}

Task<std::optional<std::string>> run_guarded(Task<void> body) {
    const TaskId id = next_task_id();
    auto ex = co_await asio::this_coro::executor;
    auto [eptr] = co_await asio::co_spawn(ex, std::move(body), asio::as_tuple(asio::use_awaitable));
    if (!eptr) co_return std::nullopt;
    auto text = describe_task_failure(id, eptr);
    observe(eptr, text);
    co_return text;
}

void spawn(Executor ex, Task<void> body, std::function<void(const std::string&)> on_failure) {
    const TaskId id = next_task_id();
    asio::co_spawn(ex, std::move(body), [id, on_failure = std::move(on_failure)](std::exception_ptr e) {
        if (!e) return;
        auto text = describe_task_failure(id, e);
        observe(e, text);
        if (on_failure) {
            on_failure(text);
        } else {
            spdlog::error("Task failed: {}", log_excerpt(text));
        }
    });
}

}  // namespace vorn::core
