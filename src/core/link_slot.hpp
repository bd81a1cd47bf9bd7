// The write half of a connection's current link, shared by every sender of that connection. It is
// the one place that serialises outgoing frames, knows which link they go to and ends a link whose
// writes fail. The connection records of this room hold it, so it lives here rather than in link.
#pragma once

#include "core/async_mutex.hpp"
#include "core/bytes.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/ws_write_half.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorn::core {

class LinkSlot : public std::enable_shared_from_this<LinkSlot> {
public:
    // Numbers the links put into this slot, from 1; 0 stands for "no link".
    using Generation = std::uint64_t;

    struct SendOutcome {
        enum class Kind { sent, not_connected, failed, timed_out };
        Kind kind = Kind::sent;
        std::string error;  // failed: the client's error text
        bool ok() const { return kind == Kind::sent; }
    };

    LinkSlot() = default;
    LinkSlot(const LinkSlot&) = delete;
    LinkSlot& operator=(const LinkSlot&) = delete;

    // Puts a new link's write half in, replacing whatever the slot held. Nothing when the user has
    // closed the connection meanwhile: that link must not come up.
    Task<std::optional<Generation>> attach(std::shared_ptr<WsWriteHalf> half);
    // For plain threads and set-up code only.
    std::optional<Generation> attach_blocking(std::shared_ptr<WsWriteHalf> half);

    // Empties the slot and ends the link it held; the link's reader reports `reason` as its error.
    Task<void> detach(std::string reason);

    // One text frame; the whole of the lock wait and the write is bounded by `limit`. A failed write
    // ends the link; so does a time-out, unless another sender holds the slot at that moment.
    // With `only`, a slot that holds another link counts as not connected.
    Task<SendOutcome> send_text(std::string text, Duration limit, std::optional<Generation> only = std::nullopt);
    // One binary frame; only the write is bounded (by `limit`), and running out of time counts as failed.
    // The bytes are lent for the call (a write that runs out of time has stopped when it returns).
    // With `masked`, `bytes` is a whole frame that `mask_binary_frame` made.
    Task<SendOutcome> send_binary(ByteView bytes, Duration limit,
                                  std::optional<Generation> only = std::nullopt, bool masked = false);
    // Whether the link the slot holds now (when it is `only`) gains from binary frames masked
    // ahead. Only a hint: whatever link a masked frame meets takes it.
    bool takes_masked_binary(Generation only);

    // The user ends the connection: no link attaches any more, and the close frame goes out at once
    // when the slot is free, else right after the send in progress (waiting at most `limit`). The
    // slot is emptied; the link itself stays up so its session can wait for the server's answer.
    Task<void> close(Duration limit);

    // The link the slot holds now, 0 when none.
    Generation generation() const { return current_.load(); }
    bool attached() const { return generation() != 0; }
    bool closed() const { return closed_.load(); }

private:
    Task<void> close_held(std::shared_ptr<WsWriteHalf>& half);
    void empty(const std::string& reason);

    AsyncMutex m_;
    std::shared_ptr<WsWriteHalf> half_;  // guarded by m_
    Generation last_ = 0;                // guarded by m_
    std::atomic<Generation> current_{0};
    std::atomic<bool> closed_{false};
};

}  // namespace vorn::core
