#include "link/reply.hpp"

#include "core/log.hpp"

namespace vorn::link {

using namespace vorn::core;

namespace {

bool quiet_type(const std::string& t) { return t == "ping" || t == "pong" || t == "auth"; }

using Kind = LinkSlot::SendOutcome::Kind;

}  // namespace

Task<void> send_ws_message_ctx(const WsContext& ctx, WsMessage msg) {
    auto text = msg.to_text();
    if (!text) {
        spdlog::error("Failed to serialize WS message: {}", text.error());
        co_return;
    }
    const bool quiet = quiet_type(msg.type);
    if (!quiet) {
        spdlog::info("[{}] Sending WS message: type={}, id={}, len={}", ctx.server_name, msg.type,
                     core::log_excerpt(msg.id), text->size());
    }
    auto out = co_await ctx.write_half->send_text(std::move(*text), timings().text_send_limit);
    switch (out.kind) {
        case Kind::sent:
            if (!try_count(*ctx.stats, &Stats::messages_sent)) co_await count(*ctx.stats, &Stats::messages_sent);
            if (!quiet) spdlog::info("[{}] WS message sent OK: type={}, id={}", ctx.server_name, msg.type, core::log_excerpt(msg.id));
            break;
        case Kind::not_connected:
            spdlog::warn("[{}] Cannot send WS message: not connected", ctx.server_name);
            break;
        case Kind::failed:
            spdlog::error("[{}] Failed to send WS message: {}", ctx.server_name, out.error);
            break;
        case Kind::timed_out:
            // "10s" is the default `text_send_limit`, written as a fixed text on purpose (see the
            // connect time-out's text in session.cpp).
            spdlog::error("[{}] WS send timed out after 10s — socket likely dead, clearing sender (type={}, id={})",
                          ctx.server_name, msg.type, core::log_excerpt(msg.id));
            break;
    }
}

Task<Status> send_ws_binary_ctx(const WsContext& ctx, core::ByteView bytes,
                                std::optional<LinkSlot::Generation> only, bool masked) {
    // A peer that stops reading must not hold the slot for ever: the write is bounded, and a
    // write that runs out of time counts as failed.
    auto out = co_await ctx.write_half->send_binary(bytes, timings().binary_send_limit, only, masked);
    switch (out.kind) {
        case Kind::sent:
            if (!try_count(*ctx.stats, &Stats::messages_sent)) co_await count(*ctx.stats, &Stats::messages_sent);
            co_return Status{};
        case Kind::not_connected:
            spdlog::warn("[{}] Cannot send WS binary frame: not connected", ctx.server_name);
            co_return err("not connected");
        default:
            spdlog::error("[{}] Failed to send WS binary frame: {}", ctx.server_name, out.error);
            co_return err("ws send failed: " + out.error);
    }
}

}  // namespace vorn::link
