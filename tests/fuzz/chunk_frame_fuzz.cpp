// The streamed pull's binary chunk frame: the header says what was asked and the data follows
// unchanged.
#include "commands/chunk_frame.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vorn::commands;
    if (size < 16) return 0;
    std::uint32_t id_hash = be32(data);
    std::uint32_t index = be32(data + 4);
    std::uint64_t total = (std::uint64_t{be32(data + 8)} << 32) | be32(data + 12);
    std::span<const std::uint8_t> chunk(data + 16, size - 16);

    (void)expected_chunk_count(total);
    (void)fnv1a32(std::string_view(reinterpret_cast<const char*>(data), size));

    // As the pull builds it: the header written in front of data already in place.
    std::vector<std::uint8_t> frame(kChunkHeaderSize + chunk.size());
    if (!chunk.empty()) std::memcpy(frame.data() + kChunkHeaderSize, chunk.data(), chunk.size());
    put_chunk_header(frame.data(), id_hash, index, static_cast<std::uint32_t>(chunk.size()));
    if (be32(frame.data()) != id_hash || be32(frame.data() + 4) != index) std::abort();
    if (be32(frame.data() + 8) != chunk.size()) std::abort();
    if (!chunk.empty() && std::memcmp(frame.data() + 12, chunk.data(), chunk.size()) != 0) std::abort();
    return 0;
}
