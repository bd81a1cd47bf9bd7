// The binary frame of a streamed pull: idHash, chunk index, length, data; integers big-endian.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vorn::commands {

inline constexpr std::uint32_t kChunkSize = 1u << 20;
inline constexpr std::size_t kChunkHeaderSize = 12;

// 32-bit FNV-1a over the bytes of the text.
std::uint32_t fnv1a32(std::string_view text);

// The number of frames a file of `size` bytes needs when every read fills a chunk.
std::uint32_t expected_chunk_count(std::uint64_t size);

// Writes the 12-byte header at `frame`, whose data follows it.
void put_chunk_header(std::uint8_t* frame, std::uint32_t id_hash, std::uint32_t index, std::uint32_t length);

}  // namespace vorn::commands
