// A client's binary frame made ready before it is handed to the link: header written and payload
// masked, away from the runtime thread. A client masks every frame with a fresh key, and for a
// large frame that copy is a pass over all its bytes; made ahead (on the pool, in the stage that
// already touches them), the link only seals and sends the frame.
#pragma once

#include "core/bytes.hpp"

#include <cstddef>
#include <optional>
#include <span>

namespace vorn::core {

// The room in front of the payload that the longest header of a client's frame takes.
inline constexpr std::size_t kMaskedFrameRoom = 14;

// `buffer` is `kMaskedFrameRoom` bytes of room followed by the payload. Writes the header of a
// final binary frame at the end of the room (the length in the fewest bytes it fits, as a server
// expects), masks the payload in place with a fresh random key and returns where the frame starts
// in `buffer`. Nothing (the buffer untouched) when no random key could be had. Safe on any thread.
std::optional<std::size_t> mask_binary_frame(std::span<std::uint8_t> buffer);

// The payload of a frame that `mask_binary_frame` made, unmasked into a copy of its own; nothing
// when `frame` is not such a frame.
std::optional<Bytes> unmask_binary_frame(ByteView frame);

}  // namespace vorn::core
