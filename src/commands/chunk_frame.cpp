#include "commands/chunk_frame.hpp"

#include <algorithm>

namespace vorn::commands {

std::uint32_t fnv1a32(std::string_view text) {
    std::uint32_t h = 0x811C9DC5u;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x01000193u;
    }
    return h;
}

std::uint32_t expected_chunk_count(std::uint64_t size) {
    // Written so a size near 2^64 cannot wrap before the division.
    return static_cast<std::uint32_t>(size / kChunkSize + (size % kChunkSize != 0));
}

namespace {
void put_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}
}  // namespace

void put_chunk_header(std::uint8_t* frame, std::uint32_t id_hash, std::uint32_t index, std::uint32_t length) {
    put_be32(frame, id_hash);
    put_be32(frame + 4, index);
    put_be32(frame + 8, length);
}

}  // namespace vorn::commands
