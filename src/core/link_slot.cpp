#include "core/link_slot.hpp"

#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

namespace vorn::core {

void LinkSlot::empty(const std::string& reason) {
    if (half_) {
        half_->abandon(reason);
        half_.reset();
    }
    current_.store(0);
}

Task<std::optional<LinkSlot::Generation>> LinkSlot::attach(std::shared_ptr<WsWriteHalf> half) {
    AsyncMutex::Guard g = co_await m_.lock();
    if (closed_.load()) co_return std::nullopt;
    half_ = std::move(half);
    current_.store(++last_);
    co_return last_;
}

std::optional<LinkSlot::Generation> LinkSlot::attach_blocking(std::shared_ptr<WsWriteHalf> half) {
    AsyncMutex::Guard g = m_.lock_blocking();
    if (closed_.load()) return std::nullopt;
    half_ = std::move(half);
    current_.store(++last_);
    return last_;
}

Task<void> LinkSlot::detach(std::string reason) {
    AsyncMutex::Guard g = co_await m_.lock();
    empty(reason);
}

Task<LinkSlot::SendOutcome> LinkSlot::send_text(std::string text, Duration limit, std::optional<Generation> only) {
    using Kind = SendOutcome::Kind;
    // Every message the agent sends comes this way: the bound is a shared deadline rather than
    // a timer and a task of its own.
    Deadline deadline(co_await asio::this_coro::executor, limit);
    // The caller's cancellation stops the wait or the write as the deadline does.
    asio::cancellation_state outer = co_await asio::this_coro::cancellation_state;
    HandOn hand_on(outer.slot(), [&deadline](asio::cancellation_type type) { deadline.cancel(type); });

    auto timed_out = [this] {
        // The attempt has let go of the lock; one held now belongs to another sender, whose own
        // outcome decides about the link.
        if (auto g = m_.try_lock()) empty("send timed out");
        return SendOutcome{Kind::timed_out, {}};
    };
    auto g = co_await m_.lock(deadline.slot());
    if (deadline.expired()) {
        if (g) g->release();
        co_return timed_out();
    }
    if (!g) throw boost::system::system_error(asio::error::operation_aborted);  // the caller's cancellation
    if (!half_ || (only && *only != current_.load())) co_return SendOutcome{Kind::not_connected, {}};
    auto half = half_;
    std::optional<Status> written;
    hand_on.again();
    try {
        written.emplace(co_await half->write_text(std::move(text), deadline.slot()));
    } catch (...) {
        if (!deadline.expired()) throw;
    }
    if (deadline.expired()) {
        // The write that ran out of time gives the slot up first, as any abandoned attempt does.
        g->release();
        co_return timed_out();
    }
    if (!*written) {
        empty("send failed: " + written->error());
        co_return SendOutcome{Kind::failed, written->error()};
    }
    co_return SendOutcome{};
}

bool LinkSlot::takes_masked_binary(Generation only) {
    // Looked at only while nobody else holds the slot; a busy slot counts as no.
    auto g = m_.try_lock();
    return g && half_ && only != 0 && only == current_.load() && half_->takes_masked_binary();
}

Task<LinkSlot::SendOutcome> LinkSlot::send_binary(ByteView bytes, Duration limit,
                                                  std::optional<Generation> only, bool masked) {
    using Kind = SendOutcome::Kind;
    AsyncMutex::Guard g = co_await m_.lock();
    if (!half_ || (only && *only != current_.load())) co_return SendOutcome{Kind::not_connected, {}};
    auto half = half_;
    // Not one conditional of two tasks: g++ 12 destroys a task of it twice.
    std::optional<Status> written;
    if (masked)
        written = co_await with_timeout(limit, half->write_masked_binary(bytes));
    else
        written = co_await with_timeout(limit, half->write_binary(bytes));
    Status result = written ? std::move(*written) : Status(err("write timed out"));
    if (!result) {
        empty("send failed: " + result.error());
        co_return SendOutcome{Kind::failed, result.error()};
    }
    co_return SendOutcome{};
}

Task<void> LinkSlot::close_held(std::shared_ptr<WsWriteHalf>& half) {
    if (half) {
        auto h = std::move(half);
        current_.store(0);
        (void)co_await h->write_close();  // a send error changes nothing: the session ends the link
    }
    current_.store(0);
}

Task<void> LinkSlot::close(Duration limit) {
    closed_.store(true);
    if (auto g = m_.try_lock()) {
        co_await close_held(half_);
        co_return;
    }
    // A send holds the slot: the close frame follows it, from a task of its own so that the
    // caller never waits behind that send.
    auto self = shared_from_this();
    spawn(co_await asio::this_coro::executor, [](std::shared_ptr<LinkSlot> s, Duration limit) -> Task<void> {
        auto g = co_await with_timeout(limit, s->m_.lock());
        if (g) {
            co_await s->close_held(s->half_);
            co_return;
        }
        spdlog::warn("Close frame send timed out");
        AsyncMutex::Guard later = co_await s->m_.lock();
        s->half_.reset();
        s->current_.store(0);
    }(std::move(self), limit));
}

}  // namespace vorn::core
