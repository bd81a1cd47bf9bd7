#include "core/base64.hpp"

#include <openssl/evp.h>

#include <array>

namespace vorn::core {

namespace {

constexpr std::int8_t kInvalid = -1;
constexpr std::int8_t kPad = -2;

constexpr std::array<std::int8_t, 256> make_table() {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = kInvalid;
    for (int i = 0; i < 26; ++i) {
        t['A' + i] = static_cast<std::int8_t>(i);
        t['a' + i] = static_cast<std::int8_t>(26 + i);
    }
    for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<std::int8_t>(52 + i);
    t['+'] = 62;
    t['/'] = 63;
    t['='] = kPad;
    return t;
}
constexpr auto kTable = make_table();

// Bytes of the Unicode White_Space character that starts at s[i] (0 when there is none). The
// text is valid UTF-8, so a lead byte is never taken for the middle of another character.
std::size_t white_space_at(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) -> unsigned char {
        return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
    };
    const unsigned char c = b(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
        return 3;                                               // U+2000..200A, U+2028, U+2029, U+202F
    if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    return 0;
}

std::string bad_char(std::size_t pos) { return "Invalid base64 character at position " + std::to_string(pos); }

}  // namespace

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    // First pass: the length of the cleaned text, so a bad length is refused before any
    // character is looked at and the output is reserved once.
    std::size_t cleaned = 0;
    bool has_space = false;
    for (std::size_t i = 0; i < text.size();) {
        if (std::size_t w = white_space_at(text, i)) {
            i += w;
            has_space = true;
        } else {
            ++i;
            ++cleaned;
        }
    }
    std::vector<std::uint8_t> out;
    if (cleaned == 0) return out;
    if (cleaned % 4 != 0) return err("Invalid base64 length");
    out.reserve(cleaned / 4 * 3);

    std::array<unsigned char, 4> g{};
    std::size_t filled = 0;
    std::size_t pos = 0;  // position of the group's first byte in the cleaned text
    auto decode_group = [&]() -> Status {
        const auto w = kTable[g[0]], x = kTable[g[1]], y = kTable[g[2]], z = kTable[g[3]];
        if (w < 0) return err(bad_char(pos));
        if (x < 0) return err(bad_char(pos + 1));
        out.push_back(static_cast<std::uint8_t>((w << 2) | (x >> 4)));
        if (y == kPad) return {};
        if (y < 0) return err(bad_char(pos + 2));
        out.push_back(static_cast<std::uint8_t>(((x << 4) & 0xFF) | (y >> 2)));
        if (z == kPad) return {};
        if (z < 0) return err(bad_char(pos + 3));
        out.push_back(static_cast<std::uint8_t>(((y << 6) & 0xFF) | z));
        return {};
    };
    for (std::size_t i = 0; i < text.size();) {
        if (has_space) {
            if (std::size_t w = white_space_at(text, i)) {
                i += w;
                continue;
            }
        }
        g[filled++] = static_cast<unsigned char>(text[i++]);
        if (filled == 4) {
            if (auto st = decode_group(); !st) return err(st.error());
            filled = 0;
            pos += 4;
        }
    }
    return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    // EVP_EncodeBlock writes a terminating NUL after each slice and takes an int length: encode
    // in slices of whole groups into a buffer one byte longer than the text.
    out.resize((bytes.size() + 2) / 3 * 4 + 1);
    constexpr std::size_t kSlice = 3u << 20;
    std::size_t in = 0, at = 0;
    while (in < bytes.size()) {
        const std::size_t n = std::min(kSlice, bytes.size() - in);
        const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at), bytes.data() + in,
                                            static_cast<int>(n));
        in += n;
        at += static_cast<std::size_t>(written);
    }
    out.resize(at);
    return out;
}

}  // namespace vorn::core
