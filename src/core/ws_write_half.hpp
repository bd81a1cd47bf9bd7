// The sending side of one WebSocket link, as the reply path sees it. The link layer implements it.
#pragma once

#include "core/bytes.hpp"
#include "core/masked_frame.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

#include <string>

namespace vorn::core {

class WsWriteHalf {
public:
    virtual ~WsWriteHalf() = default;
    // One whole frame each; an error carries the client's own text. A binary frame's bytes are
    // only lent: they are the caller's again once the call has returned. A write cancelled (a
    // text's through `stop`, a binary's through its caller's cancellation) ends early, and the link
    // can then no longer be written to.
    virtual Task<Status> write_text(std::string text, asio::cancellation_slot stop) = 0;
    virtual Task<Status> write_binary(ByteView bytes) = 0;
    // A binary frame its sender has already framed and masked (`mask_binary_frame`), lent the same
    // way. A link that gains from frames masked ahead says so; any link takes one, by default
    // unmasked into a copy and written as above.
    virtual bool takes_masked_binary() const { return false; }
    virtual Task<Status> write_masked_binary(ByteView frame) {
        auto payload = unmask_binary_frame(frame);
        if (!payload) co_return err("not a masked binary frame");
        co_return co_await write_binary(*payload);
    }
    // Sends a close frame (normal closure) and returns once it is on its way; the server's answer
    // arrives through the link's reader.
    virtual Task<Status> write_close() = 0;
    // The link can no longer be written to: end it (the socket is shut so its reader stops), and
    // let its reader report `reason` as the error that ended it.
    virtual void abandon(std::string reason) = 0;
};

}  // namespace vorn::core
