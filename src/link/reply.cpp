#include "link/reply.hpp"

#include "core/log.hpp"

namespace vorn::link {

using namespace vorn::core;

namespace {

bool quiet_type(const std::string& t) { return t == "ping" || t == "pong" || t == "auth"; }

// Empties the slot and tells the link it can no longer be written to.
void clear_slot(std::shared_ptr<WsWriteHalf>& slot) {
    if (slot) {
        slot->abandon();
        slot.reset();
    }
}

}  // namespace

Task<void> send_ws_message_ctx(const WsContext& ctx, WsMessage msg) {
    auto text = msg.to_text();
    if (!text) {
        spdlog::error("Failed to serialize WS message: {}", text.error());
        co_return;
    }
    const bool quiet = quiet_type(msg.type);
    if (!quiet) {
        spdlog::info("[{}] Sending WS message: type={}, id={}, len={}", ctx.server_name, msg.type, msg.id,
                     text->size());
    }

    auto slot = ctx.write_half;
    auto attempt = [&]() -> Task<bool> {
        auto guard = co_await slot->lock();
        if (!*guard) {
            spdlog::warn("[{}] Cannot send WS message: not connected", ctx.server_name);
            co_return false;
        }
        auto half = *guard;
        auto written = co_await half->write_text(std::move(*text));
        if (!written) {
            spdlog::error("[{}] Failed to send WS message: {}", ctx.server_name, written.error());
            clear_slot(*guard);
            co_return false;
        }
        guard.release();
        auto s = co_await ctx.stats->write();
        ++s->messages_sent;
        co_return true;
    };

    auto sent = co_await with_timeout(timings().text_send_limit, attempt());
    if (sent) {
        if (*sent && !quiet) spdlog::info("[{}] WS message sent OK: type={}, id={}", ctx.server_name, msg.type, msg.id);
        co_return;
    }
    // "10s" is the default `text_send_limit`, written as a fixed text on purpose (see the
    // connect time-out's text in session.cpp).
    spdlog::error("[{}] WS send timed out after 10s — socket likely dead, clearing sender (type={}, id={})",
                  ctx.server_name, msg.type, msg.id);
    if (auto guard = slot->try_lock()) clear_slot(**guard);
}

Task<Status> send_ws_binary_ctx(const WsContext& ctx, std::vector<std::uint8_t> bytes) {
    auto guard = co_await ctx.write_half->lock();
    if (!*guard) {
        spdlog::warn("[{}] Cannot send WS binary frame: not connected", ctx.server_name);
        co_return err("not connected");
    }
    auto half = *guard;
    // A peer that stops reading must not hold the slot for ever: the write is bounded, and a
    // write that runs out of time counts as failed.
    auto written = co_await with_timeout(timings().binary_send_limit, half->write_binary(std::move(bytes)));
    Status result = written ? *written : Status(err("write timed out"));
    if (!result) {
        spdlog::error("[{}] Failed to send WS binary frame: {}", ctx.server_name, result.error());
        clear_slot(*guard);
        co_return err("ws send failed: " + result.error());
    }
    guard.release();
    auto s = co_await ctx.stats->write();
    ++s->messages_sent;
    co_return Status{};
}

}  // namespace vorn::link
