// The WebSocket client of a server link (ws and wss). One reader task per link feeds a queue, so
// waits for the next frame can be raced against timers without touching the socket.
#pragma once

#include "core/async_queue.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/ws_write_half.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vorn::link {

struct Frame {
    enum class Kind { text, binary, ping, pong, close, ended, error };
    Kind kind = Kind::ended;
    std::string data;  // text, binary bytes, control payload or error text
};

class WsClient : public core::WsWriteHalf {
public:
    WsClient();
    // Opens the link: name resolution, TCP, TLS for wss (system CA store, host-name check, SNI),
    // WebSocket handshake. No time limit of its own; the caller bounds it.
    static core::Task<core::Result<std::shared_ptr<WsClient>>> connect(std::string url);

    // Waits for the next frame; never consumes one when it is cancelled.
    core::Task<void> wait_frame() { co_await frames_.wait_ready(); }
    // The same as an operation (`void(error_code)`), to be raced against others without a task.
    template <class Token>
    auto async_wait_frame(Token&& token) {
        return frames_.async_ready(std::forward<Token>(token));
    }
    // The next frame when one is queued.
    std::optional<Frame> try_frame();
    // Whether a frame (or the end) is there to take, without taking it.
    bool frame_ready() { return frames_.ready(); }
    // Ends the waits for a frame of this moment without one; their callers look again.
    void wake_frame_waits() { frames_.wake_ready_waits(); }
    // Closes the socket and stops the reader.
    virtual void shutdown() = 0;

protected:
    // Filled by the link's reader. Pings and pongs only count as signs of life, so at most one of
    // them waits here (`control_queued_`): a flood of them while the session is busy must not grow
    // memory.
    core::AsyncQueue<Frame> frames_;
    std::atomic<bool> control_queued_{false};
    std::uint64_t popped_ = 0;  // frames taken from the queue (runtime thread only)
};

}  // namespace vorn::link
