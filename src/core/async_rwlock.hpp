// Writer-fair async read-write lock: once a writer waits, later readers queue behind it.
// Plain threads may take either side with the blocking entry points.
#pragma once

#include "core/wait_queue.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <vector>

namespace vorn::core {

class AsyncRwLock : private detail::WaitQueueOwner {
    static constexpr int kReader = 0;
    static constexpr int kWriter = 1;

public:
    class ReadGuard {
    public:
        ReadGuard() = default;
        explicit ReadGuard(AsyncRwLock* l) : l_(l) {}
        ReadGuard(ReadGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
        ReadGuard& operator=(ReadGuard&& o) noexcept {
            if (this != &o) {
                release();
                l_ = std::exchange(o.l_, nullptr);
            }
            return *this;
        }
        ~ReadGuard() { release(); }
        void release() {
            if (l_) std::exchange(l_, nullptr)->unlock_read();
        }

    private:
        AsyncRwLock* l_ = nullptr;
    };

    class WriteGuard {
    public:
        WriteGuard() = default;
        explicit WriteGuard(AsyncRwLock* l) : l_(l) {}
        WriteGuard(WriteGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
        WriteGuard& operator=(WriteGuard&& o) noexcept {
            if (this != &o) {
                release();
                l_ = std::exchange(o.l_, nullptr);
            }
            return *this;
        }
        ~WriteGuard() { release(); }
        void release() {
            if (l_) std::exchange(l_, nullptr)->unlock_write();
        }

    private:
        AsyncRwLock* l_ = nullptr;
    };

    AsyncRwLock() = default;
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    boost::asio::awaitable<ReadGuard> read() {
        co_await async_wait_for(boost::asio::use_awaitable, kReader, [this] { return grab_read_locked(); });
        co_return ReadGuard(this);
    }
    boost::asio::awaitable<WriteGuard> write() {
        co_await async_wait_for(boost::asio::use_awaitable, kWriter, [this] { return grab_write_locked(); });
        co_return WriteGuard(this);
    }
    std::optional<ReadGuard> try_read() {
        std::lock_guard lk(mutex_);
        if (!grab_read_locked()) return std::nullopt;
        return ReadGuard(this);
    }
    std::optional<WriteGuard> try_write() {
        std::lock_guard lk(mutex_);
        if (!grab_write_locked()) return std::nullopt;
        return WriteGuard(this);
    }
    // For plain threads only; never call these on the runtime thread.
    ReadGuard read_blocking() {
        blocking_wait_for(kReader, [this] { return grab_read_locked(); });
        return ReadGuard(this);
    }
    WriteGuard write_blocking() {
        blocking_wait_for(kWriter, [this] { return grab_write_locked(); });
        return WriteGuard(this);
    }

private:
    bool grab_read_locked() {
        if (writer_ || !queue_.empty()) return false;
        ++readers_;
        return true;
    }
    bool grab_write_locked() {
        if (writer_ || readers_ > 0 || !queue_.empty()) return false;
        writer_ = true;
        return true;
    }

    // Under the lock: takes out of the queue's front every waiter that may run now.
    std::vector<detail::WaiterPtr> admit_locked() {
        std::vector<detail::WaiterPtr> out;
        if (writer_) return out;
        while (!queue_.empty()) {
            auto& front = queue_.front();
            if (front->kind == kWriter) {
                if (readers_ == 0 && out.empty()) {
                    writer_ = true;
                    out.push_back(pop_front_locked());
                }
                break;
            }
            ++readers_;
            out.push_back(pop_front_locked());
        }
        return out;
    }

    void wake(std::vector<detail::WaiterPtr> ws) {
        for (auto& w : ws) w->complete({});
    }

    void unlock_read() {
        std::vector<detail::WaiterPtr> ws;
        {
            std::lock_guard lk(mutex_);
            --readers_;
            ws = admit_locked();
        }
        wake(std::move(ws));
    }
    void unlock_write() {
        std::vector<detail::WaiterPtr> ws;
        {
            std::lock_guard lk(mutex_);
            writer_ = false;
            ws = admit_locked();
        }
        wake(std::move(ws));
    }

    // A cancelled writer at the front may have been holding readers back.
    void after_cancel() override {
        std::vector<detail::WaiterPtr> ws;
        {
            std::lock_guard lk(mutex_);
            ws = admit_locked();
        }
        wake(std::move(ws));
    }

    std::size_t readers_ = 0;
    bool writer_ = false;
};

// An async read-write lock around a value.
template <class T>
class RwLock {
public:
    class ReadGuard {
    public:
        ReadGuard(AsyncRwLock::ReadGuard g, const T* v) : g_(std::move(g)), v_(v) {}
        const T& operator*() const { return *v_; }
        const T* operator->() const { return v_; }
        void release() { g_.release(); }

    private:
        AsyncRwLock::ReadGuard g_;
        const T* v_;
    };
    class WriteGuard {
    public:
        WriteGuard(AsyncRwLock::WriteGuard g, T* v) : g_(std::move(g)), v_(v) {}
        T& operator*() const { return *v_; }
        T* operator->() const { return v_; }
        void release() { g_.release(); }

    private:
        AsyncRwLock::WriteGuard g_;
        T* v_;
    };

    RwLock() = default;
    explicit RwLock(T v) : value_(std::move(v)) {}

    boost::asio::awaitable<ReadGuard> read() { co_return ReadGuard(co_await l_.read(), &value_); }
    boost::asio::awaitable<WriteGuard> write() { co_return WriteGuard(co_await l_.write(), &value_); }
    ReadGuard read_blocking() { return ReadGuard(l_.read_blocking(), &value_); }
    WriteGuard write_blocking() { return WriteGuard(l_.write_blocking(), &value_); }
    std::optional<ReadGuard> try_read() {
        auto g = l_.try_read();
        if (!g) return std::nullopt;
        return ReadGuard(std::move(*g), &value_);
    }
    std::optional<WriteGuard> try_write() {
        auto g = l_.try_write();
        if (!g) return std::nullopt;
        return WriteGuard(std::move(*g), &value_);
    }

private:
    AsyncRwLock l_;
    T value_{};
};

}  // namespace vorn::core
