// Watch channel: holds the latest value; setting one wakes every receiver waiting for a change.
#pragma once

#include "core/wait_queue.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>

namespace vorn::core {

namespace detail {
template <class T>
struct WatchState : WaitQueueOwner {
    explicit WatchState(T v) : value(std::move(v)) {}
    T value;
    std::uint64_t version = 0;

    template <class Token>
    auto async_changed(Token&& t, std::uint64_t seen) {
        return async_wait_for(std::forward<Token>(t), 0, [this, seen] { return version != seen; });
    }
    std::mutex& m() { return mutex_; }
    void wake_all() {
        WaiterList ws;
        {
            std::lock_guard lk(mutex_);
            ws.swap(queue_);
        }
        for (auto& w : ws) w->complete({});
    }
};
}  // namespace detail

template <class T>
class WatchReceiver {
public:
    explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {
        std::lock_guard lk(s_->m());
        seen_ = s_->version;
    }

    T borrow() const {
        std::lock_guard lk(s_->m());
        return s_->value;
    }

    // Waits until a value newer than the last one seen is set, and marks it seen.
    boost::asio::awaitable<T> changed() {
        co_await s_->async_changed(boost::asio::use_awaitable, seen_);
        std::lock_guard lk(s_->m());
        seen_ = s_->version;
        co_return s_->value;
    }

private:
    std::shared_ptr<detail::WatchState<T>> s_;
    std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
public:
    explicit WatchSender(T initial) : s_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}

    void send(T v) {
        {
            std::lock_guard lk(s_->m());
            s_->value = std::move(v);
            ++s_->version;
        }
        s_->wake_all();
    }
    T borrow() const {
        std::lock_guard lk(s_->m());
        return s_->value;
    }
    WatchReceiver<T> subscribe() const { return WatchReceiver<T>(s_); }

private:
    std::shared_ptr<detail::WatchState<T>> s_;
};

}  // namespace vorn::core
