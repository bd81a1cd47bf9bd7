// A bounded FIFO between one producer task and one consumer task. Waiting for an item never
// takes it, so a wait raced against a timer can never lose an item.
#pragma once

#include "core/wait_queue.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <list>
#include <optional>

namespace vorn::core {

template <class T>
class AsyncQueue : private detail::WaitQueueOwner {
public:
    // With `consumer_resumes_in_push`, an item pushed by `push` resumes a consumer waiting on the
    // same thread inside that push (the producer goes on once the consumer waits again), rather
    // than a turn of the scheduler later.
    explicit AsyncQueue(std::size_t capacity, bool consumer_resumes_in_push = false)
        : capacity_(capacity), consumer_resumes_in_push_(consumer_resumes_in_push) {}
    AsyncQueue(const AsyncQueue&) = delete;
    AsyncQueue& operator=(const AsyncQueue&) = delete;

    // Waits while the queue is full; false when the queue was closed.
    boost::asio::awaitable<bool> push(T v) {
        for (;;) {
            {
                std::lock_guard lk(mutex_);
                if (closed_) co_return false;
                if (items_.size() < capacity_) {
                    items_.push_back(std::move(v));
                    break;
                }
            }
            co_await async_wait_for(boost::asio::use_awaitable, 1,
                                    [this] { return closed_ || items_.size() < capacity_; });
        }
        wake_all(consumer_resumes_in_push_);
        co_return true;
    }

    // Adds without waiting, past the capacity if need be (for small control notices).
    void push_now(T v) {
        {
            std::lock_guard lk(mutex_);
            if (closed_) return;
            items_.push_back(std::move(v));
        }
        wake_all();
    }

    // Completes once an item is there or the queue is closed; takes nothing.
    boost::asio::awaitable<void> wait_ready() { co_await async_ready(boost::asio::use_awaitable); }
    // The same as an operation of any completion token (`void(error_code)`), to be raced against
    // others without a task of its own (with a `raced_on` token).
    template <class Token>
    auto async_ready(Token&& token) {
        return async_wait_for(std::forward<Token>(token), 0, [this] { return closed_ || !items_.empty(); });
    }

    // True when a wait for an item would complete now.
    bool ready() {
        std::lock_guard lk(mutex_);
        return closed_ || !items_.empty();
    }

    // Completes the waits for an item that are queued at this moment, item or not: each waiter
    // then looks for itself why it woke (a timer or a stop it also watches).
    void wake_ready_waits() {
        detail::WaiterList ws;
        {
            std::lock_guard lk(mutex_);
            detail::WaiterList keep;
            for (auto& w : queue_) (w->kind == 0 ? ws : keep).push_back(w);
            queue_.swap(keep);
        }
        for (auto& w : ws) w->complete({});
    }

    std::optional<T> try_pop() {
        std::optional<T> out;
        {
            std::lock_guard lk(mutex_);
            if (items_.empty()) return std::nullopt;
            out.emplace(std::move(items_.front()));
            items_.pop_front();
        }
        wake_all();
        return out;
    }

    void close() {
        {
            std::lock_guard lk(mutex_);
            closed_ = true;
        }
        wake_all();
    }

    bool closed() {
        std::lock_guard lk(mutex_);
        return closed_;
    }

private:
    void wake_all(bool consumer_here = false) {
        detail::WaiterList ws;
        {
            std::lock_guard lk(mutex_);
            // Wake only the waiters whose condition now holds; the others stay queued.
            detail::WaiterList keep;
            for (auto& w : queue_) {
                bool ready = w->kind == 0 ? (closed_ || !items_.empty()) : (closed_ || items_.size() < capacity_);
                (ready ? ws : keep).push_back(w);
            }
            queue_.swap(keep);
        }
        for (auto& w : ws) {
            if (consumer_here && w->kind == 0) {
                w->complete_here({});
            } else {
                w->complete({});
            }
        }
    }

    std::size_t capacity_;
    bool consumer_resumes_in_push_;
    // A list, not a deque: an empty deque still holds a block of its own, and most queues (a
    // link's frames) are empty most of the time.
    std::list<T> items_;
    bool closed_ = false;
};

}  // namespace vorn::core
