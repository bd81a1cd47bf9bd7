// The waiting machinery under the async primitives: a waiter is either a suspended coroutine
// (resumed on its own executor) or a plain thread blocked on a condition variable.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <condition_variable>
#include <vector>
#include <memory>
#include <mutex>

namespace vorn::core::detail {

struct Waiter {
    virtual ~Waiter() = default;
    // Called exactly once, never under the owning primitive's internal lock.
    virtual void complete(boost::system::error_code ec) = 0;
    // The same, but a coroutine whose executor runs on the calling thread resumes at once, inside
    // the call, rather than on a later turn of its scheduler. Only for callers that hold nothing
    // the woken coroutine could need and that touch nothing of the primitive after the call.
    virtual void complete_here(boost::system::error_code ec) { complete(ec); }
    int kind = 0;  // free for the primitive: reader or writer, for instance
};

using WaiterPtr = std::shared_ptr<Waiter>;
// Waiters in arrival order. A vector, not a deque: most primitives have no waiter most of the
// time, and an empty deque still holds a block of its own (each link owns several primitives).
using WaiterList = std::vector<WaiterPtr>;

template <class Handler>
struct AsyncWaiter final : Waiter {
    explicit AsyncWaiter(Handler&& h)
        : handler(std::move(h)), executor(boost::asio::get_associated_executor(handler)) {}

    void complete(boost::system::error_code ec) override {
        boost::asio::post(executor, [h = std::move(handler), ec]() mutable {
            boost::asio::get_associated_cancellation_slot(h).clear();
            std::move(h)(ec);
        });
    }
    void complete_here(boost::system::error_code ec) override {
        boost::asio::dispatch(executor, [h = std::move(handler), ec]() mutable {
            boost::asio::get_associated_cancellation_slot(h).clear();
            std::move(h)(ec);
        });
    }

    Handler handler;
    boost::asio::associated_executor_t<Handler> executor;
};

struct BlockingWaiter final : Waiter {
    void complete(boost::system::error_code ec) override {
        std::lock_guard lk(m);
        result = ec;
        done = true;
        cv.notify_one();
    }
    boost::system::error_code wait() {
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return done; });
        return result;
    }

    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    boost::system::error_code result;
};

// Something that owns a FIFO of waiters under `mutex_` and can take one back out on cancellation.
class WaitQueueOwner {
protected:
    // Removes `w` when it is still queued; returns whether it was.
    bool remove_locked(const WaiterPtr& w) {
        auto it = std::find(queue_.begin(), queue_.end(), w);
        if (it == queue_.end()) return false;
        queue_.erase(it);
        return true;
    }

    void cancel(const WaiterPtr& w) {
        bool removed;
        {
            std::lock_guard lk(mutex_);
            removed = remove_locked(w);
            if (removed) on_removed_locked();
        }
        if (removed) w->complete(boost::asio::error::operation_aborted);
        if (removed) after_cancel();
    }

    // Hooks for primitives whose grant rule depends on the queue (a reader behind a removed writer).
    virtual void on_removed_locked() {}
    virtual void after_cancel() {}

    // Starts an async wait: `try_now` runs under the lock and grants at once when it returns true;
    // otherwise the handler is queued with `kind` and a cancellation hook.
    template <class Token, class TryNow>
    auto async_wait_for(Token&& token, int kind, TryNow try_now) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this, kind, try_now](auto handler) mutable {
                using H = std::decay_t<decltype(handler)>;
                std::unique_lock lk(mutex_);
                if (try_now()) {
                    lk.unlock();
                    // Granted at once: the caller goes on without a trip through the scheduler
                    // when it runs on its own executor (every coroutine of the runtime does).
                    auto ex = boost::asio::get_associated_executor(handler);
                    boost::asio::dispatch(ex, [h = std::move(handler)]() mutable {
                        std::move(h)(boost::system::error_code{});
                    });
                    return;
                }
                auto slot = boost::asio::get_associated_cancellation_slot(handler);
                auto w = std::make_shared<AsyncWaiter<H>>(std::move(handler));
                w->kind = kind;
                if (slot.is_connected()) {
                    std::weak_ptr<Waiter> weak = w;
                    slot.assign([this, weak](boost::asio::cancellation_type) {
                        if (auto sw = weak.lock()) cancel(sw);
                    });
                }
                queue_.push_back(w);
            },
            token);
    }

    template <class TryNow>
    void blocking_wait_for(int kind, TryNow try_now) {
        std::unique_lock lk(mutex_);
        if (try_now()) return;
        auto w = std::make_shared<BlockingWaiter>();
        w->kind = kind;
        queue_.push_back(w);
        lk.unlock();
        w->wait();
    }

    ~WaitQueueOwner() = default;

    WaiterPtr pop_front_locked() {
        WaiterPtr w = std::move(queue_.front());
        queue_.erase(queue_.begin());
        return w;
    }

    std::mutex mutex_;
    WaiterList queue_;
};

}  // namespace vorn::core::detail
