#include "core/masked_frame.hpp"

#include <openssl/rand.h>

#include <cstring>

namespace vorn::core {

namespace {

// XORs `n` bytes with the key, its first byte at `data[0]`.
void apply_mask(std::uint8_t* data, std::size_t n, const std::uint8_t key[4]) {
    std::uint64_t wide = 0;
    for (int i = 0; i < 8; ++i) wide |= static_cast<std::uint64_t>(key[i % 4]) << (8 * i);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, data + i, 8);
        w ^= wide;
        std::memcpy(data + i, &w, 8);
    }
    for (; i < n; ++i) data[i] ^= key[i % 4];
}

std::size_t header_size(std::size_t payload) { return payload < 126 ? 6 : payload <= 0xffff ? 8 : 14; }

}  // namespace

std::optional<std::size_t> mask_binary_frame(std::span<std::uint8_t> buffer) {
    if (buffer.size() < kMaskedFrameRoom) return std::nullopt;
    const std::size_t payload = buffer.size() - kMaskedFrameRoom;
    std::uint8_t key[4];
    if (RAND_bytes(key, sizeof key) != 1) return std::nullopt;
    const std::size_t start = kMaskedFrameRoom - header_size(payload);
    std::uint8_t* h = buffer.data() + start;
    h[0] = 0x82;  // final frame, binary
    if (payload < 126) {
        h[1] = static_cast<std::uint8_t>(0x80 | payload);
    } else if (payload <= 0xffff) {
        h[1] = 0x80 | 126;
        h[2] = static_cast<std::uint8_t>(payload >> 8);
        h[3] = static_cast<std::uint8_t>(payload);
    } else {
        h[1] = 0x80 | 127;
        for (int i = 0; i < 8; ++i) h[2 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(payload) >> (56 - 8 * i));
    }
    std::memcpy(buffer.data() + kMaskedFrameRoom - 4, key, 4);
    apply_mask(buffer.data() + kMaskedFrameRoom, payload, key);
    return start;
}

std::optional<Bytes> unmask_binary_frame(ByteView frame) {
    if (frame.size() < 6 || frame[0] != 0x82 || !(frame[1] & 0x80)) return std::nullopt;
    const unsigned code = frame[1] & 0x7f;
    std::size_t head = 2;
    std::uint64_t len = code;
    if (code == 126) {
        if (frame.size() < 8) return std::nullopt;
        len = (std::uint64_t{frame[2]} << 8) | frame[3];
        head = 4;
    } else if (code == 127) {
        if (frame.size() < 14) return std::nullopt;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | frame[2 + i];
        head = 10;
    }
    if (frame.size() - head - 4 != len) return std::nullopt;
    std::uint8_t key[4];
    std::memcpy(key, frame.data() + head, 4);
    Bytes out(static_cast<std::size_t>(len));
    if (!out.empty()) std::memcpy(out.data(), frame.data() + head + 4, out.size());
    apply_mask(out.data(), out.size(), key);
    return out;
}

}  // namespace vorn::core
