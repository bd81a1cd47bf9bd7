// Async mutex with FIFO hand-off: the releasing holder passes the lock straight to the oldest waiter,
// so a task that queued first always gets it first. Plain threads may take it with lock_blocking().
#pragma once

#include "core/wait_queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

namespace vorn::core {

class AsyncMutex : private detail::WaitQueueOwner {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                release();
                m_ = std::exchange(o.m_, nullptr);
            }
            return *this;
        }
        ~Guard() { release(); }
        void release() {
            if (m_) std::exchange(m_, nullptr)->unlock();
        }
        bool owns() const { return m_ != nullptr; }

    private:
        AsyncMutex* m_ = nullptr;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    boost::asio::awaitable<Guard> lock() {
        co_await async_wait_for(boost::asio::use_awaitable, 0, [this] { return grab_locked(); });
        co_return Guard(this);
    }

    // As lock(), but a wait that is cancelled through `stop` ends with nothing (and throws nothing).
    boost::asio::awaitable<std::optional<Guard>> lock(boost::asio::cancellation_slot stop) {
        auto [ec] = co_await async_wait_for(
            boost::asio::bind_cancellation_slot(stop, boost::asio::as_tuple(boost::asio::use_awaitable)), 0,
            [this] { return grab_locked(); });
        if (ec) co_return std::nullopt;
        co_return Guard(this);
    }

    std::optional<Guard> try_lock() {
        std::lock_guard lk(mutex_);
        if (!grab_locked()) return std::nullopt;
        return Guard(this);
    }

    // For plain threads only; never call it on the runtime thread.
    Guard lock_blocking() {
        blocking_wait_for(0, [this] { return grab_locked(); });
        return Guard(this);
    }

    bool is_locked() {
        std::lock_guard lk(mutex_);
        return locked_;
    }

    // Someone is queued for the lock.
    bool has_waiters() {
        std::lock_guard lk(mutex_);
        return !queue_.empty();
    }

private:
    bool grab_locked() {
        if (locked_ || !queue_.empty()) return false;
        locked_ = true;
        return true;
    }

    void unlock() {
        detail::WaiterPtr next;
        {
            std::lock_guard lk(mutex_);
            if (queue_.empty()) {
                locked_ = false;
                return;
            }
            next = pop_front_locked();
        }
        next->complete({});  // ownership passes to `next`; locked_ stays true
    }

    bool locked_ = false;
};

// An async mutex around a value.
template <class T>
class Mutex {
public:
    class Guard {
    public:
        Guard(AsyncMutex::Guard g, T* v) : g_(std::move(g)), v_(v) {}
        T& operator*() const { return *v_; }
        T* operator->() const { return v_; }
        void release() { g_.release(); }

    private:
        AsyncMutex::Guard g_;
        T* v_;
    };

    Mutex() = default;
    explicit Mutex(T v) : value_(std::move(v)) {}

    boost::asio::awaitable<Guard> lock() { co_return Guard(co_await m_.lock(), &value_); }
    std::optional<Guard> try_lock() {
        auto g = m_.try_lock();
        if (!g) return std::nullopt;
        return Guard(std::move(*g), &value_);
    }
    Guard lock_blocking() { return Guard(m_.lock_blocking(), &value_); }
    bool has_waiters() { return m_.has_waiters(); }

private:
    AsyncMutex m_;
    T value_{};
};

}  // namespace vorn::core
