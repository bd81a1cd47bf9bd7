// One-shot channel: one value from one sender to one receiver. The sender learns when the receiver
// is gone; the receiver learns when the sender went away without sending. Waiting for the value
// never consumes it, so a value that arrives as a timer fires is still there for try_recv().
#pragma once

#include "core/wait_queue.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace vorn::core {

namespace detail {
template <class T>
struct OneshotState : WaitQueueOwner {
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;

    bool ready_locked() const { return value.has_value() || !sender_alive; }

    void wake_all() {
        WaiterList ws;
        {
            std::lock_guard lk(mutex_);
            ws.swap(queue_);
        }
        for (auto& w : ws) w->complete({});
    }

    template <class Token>
    auto async_ready(Token&& t) {
        return async_wait_for(std::forward<Token>(t), 0, [this] { return ready_locked(); });
    }
    void blocking_ready() {
        blocking_wait_for(0, [this] { return ready_locked(); });
    }
    std::mutex& m() { return mutex_; }
};
}  // namespace detail

template <class T>
class OneshotSender {
public:
    OneshotSender() = default;
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& o) noexcept {
        if (this != &o) {
            drop();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~OneshotSender() { drop(); }

    // Delivers the value; false when the receiver is already gone (the value is dropped).
    bool send(T v) {
        if (!s_) return false;
        auto s = std::move(s_);
        {
            std::lock_guard lk(s->m());
            if (!s->receiver_alive) return false;
            s->value = std::move(v);
            s->sender_alive = false;
        }
        s->wake_all();
        return true;
    }

    bool is_closed() const {
        if (!s_) return true;
        std::lock_guard lk(s_->m());
        return !s_->receiver_alive;
    }

    bool valid() const { return s_ != nullptr; }

private:
    void drop() {
        if (!s_) return;
        auto s = std::move(s_);
        {
            std::lock_guard lk(s->m());
            s->sender_alive = false;
        }
        s->wake_all();
    }

    std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
class OneshotReceiver {
public:
    OneshotReceiver() = default;
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
        if (this != &o) {
            drop();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~OneshotReceiver() { drop(); }

    // Completes once a value is there or the sender is gone; takes nothing.
    boost::asio::awaitable<void> wait() { co_await s_->async_ready(boost::asio::use_awaitable); }
    // The same as an operation of any completion token (`void(error_code)`), to be raced against
    // others without a task of its own (with a `raced_on` token).
    template <class Token>
    auto async_wait(Token&& token) {
        return s_->async_ready(std::forward<Token>(token));
    }

    // True once a value is there or the sender is gone.
    bool wait_would_complete() {
        std::lock_guard lk(s_->m());
        return s_->ready_locked();
    }

    std::optional<T> try_recv() {
        std::lock_guard lk(s_->m());
        auto v = std::move(s_->value);
        s_->value.reset();
        return v;
    }

    // The value, or nothing when the sender went away without sending.
    boost::asio::awaitable<std::optional<T>> recv() {
        co_await wait();
        co_return try_recv();
    }

    std::optional<T> recv_blocking() {
        s_->blocking_ready();
        return try_recv();
    }

    // Stops listening: the sender now sees the channel closed.
    void close() { drop(); }

private:
    void drop() {
        if (!s_) return;
        std::lock_guard lk(s_->m());
        s_->receiver_alive = false;
    }

    std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
    auto s = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

struct Unit {};

}  // namespace vorn::core
