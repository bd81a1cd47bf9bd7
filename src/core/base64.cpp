#include "core/base64.hpp"

#include <openssl/evp.h>
#include <sys/mman.h>

#include <array>
#include <optional>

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

// The table again, each value already in its place among a group's 24 bits; anything else (a pad,
// a bad byte) sets the top byte, so one test over a whole group finds it.
using ShiftedTable = std::array<std::uint32_t, 256>;
constexpr std::array<ShiftedTable, 4> make_shifted() {
    std::array<ShiftedTable, 4> t{};
    for (int k = 0; k < 4; ++k)
        for (int c = 0; c < 256; ++c)
            t[k][c] = kTable[c] < 0 ? 0xFF000000u : std::uint32_t(kTable[c]) << (18 - 6 * k);
    return t;
}
constexpr auto kShifted = make_shifted();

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

// A file's bytes are written once, front to back: on fresh memory the page faults cost more than
// the decoding, and large pages take them from one per 4 KiB to one per 2 MiB where the system
// allows it (a hint only).
void prefer_large_pages(void* p, std::size_t n) {
    constexpr std::uintptr_t kLarge = 2u << 20;
    if (n < 4 * kLarge) return;
    const auto from = (reinterpret_cast<std::uintptr_t>(p) + kLarge - 1) & ~(kLarge - 1);
    const auto to = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(kLarge - 1);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

// A byte that may start or continue a white-space character: only these change where the groups
// fall, so a text without them can be decoded group by group as it stands.
bool may_be_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D) || c >= 0x80; }

// Decodes whole groups of `n` (a multiple of 4) bytes from `in` to `o` for as long as they need no
// more than that: the common case, text without white space. Stops at the first group that needs
// the general path (white space anywhere, a bad character, whose position and the order of the
// checks that path decides) and returns the bytes taken. `o` may be `in` itself: a group's output
// never reaches past its own input.
std::size_t plain_groups(const unsigned char* in, std::size_t n, std::uint8_t*& o) {
    const unsigned char* const start = in;
    const unsigned char* const end = in + n;
    for (; in != end; in += 4) {
        const std::uint32_t v = kShifted[0][in[0]] | kShifted[1][in[1]] | kShifted[2][in[2]] | kShifted[3][in[3]];
        if (v < 0x01000000u) {
            o[0] = static_cast<std::uint8_t>(v >> 16);
            o[1] = static_cast<std::uint8_t>(v >> 8);
            o[2] = static_cast<std::uint8_t>(v);
            o += 3;
            continue;
        }
        const int w = kTable[in[0]], x = kTable[in[1]], y = kTable[in[2]], z = kTable[in[3]];
        // A group with padding (bytes after a "=" in the third place are not looked at, but a space
        // among them would still shift every group after it).
        if (may_be_space(in[0]) || may_be_space(in[1]) || may_be_space(in[2]) || may_be_space(in[3])) break;
        if (w < 0 || x < 0) break;
        if (y == kPad) {
            *o++ = static_cast<std::uint8_t>((w << 2) | (x >> 4));
            continue;
        }
        if (y < 0 || z != kPad) break;  // z is neither a value (else the group was plain) nor "="
        o[0] = static_cast<std::uint8_t>((w << 2) | (x >> 4));
        o[1] = static_cast<std::uint8_t>(((x << 4) & 0xFF) | (y >> 2));
        o += 2;
    }
    return static_cast<std::size_t>(in - start);
}

// The general path over text[from, end), where text[0, from) held only groups that plain_groups
// took: those were all four-character groups, so the length and every position still count the
// whole text. Appends to `out`.
Status careful_from(std::string_view text, std::size_t from, std::vector<std::uint8_t>& out) {
    // First pass: the length of the cleaned text, so a bad length is refused before any
    // character is looked at and the output is reserved once.
    std::size_t cleaned = from;
    bool has_space = false;
    for (std::size_t i = from; i < text.size();) {
        if (std::size_t w = white_space_at(text, i)) {
            i += w;
            has_space = true;
        } else {
            ++i;
            ++cleaned;
        }
    }
    if (cleaned == 0) return {};
    if (cleaned % 4 != 0) return err("Invalid base64 length");
    out.reserve(out.size() + (cleaned - from) / 4 * 3);

    std::array<unsigned char, 4> g{};
    std::size_t filled = 0;
    std::size_t pos = from;  // position of the group's first byte in the cleaned text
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
    for (std::size_t i = from; i < text.size();) {
        if (has_space) {
            if (std::size_t w = white_space_at(text, i)) {
                i += w;
                continue;
            }
        }
        g[filled++] = static_cast<unsigned char>(text[i++]);
        if (filled == 4) {
            if (auto st = decode_group(); !st) return st;
            filled = 0;
            pos += 4;
        }
    }
    return {};
}

}  // namespace

namespace detail {

Result<std::vector<std::uint8_t>> base64_decode_careful(std::string_view text) {
    std::vector<std::uint8_t> out;
    if (auto st = careful_from(text, 0, out); !st) return err(st.error());
    return out;
}

}  // namespace detail

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return detail::base64_decode_careful(text);
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    prefer_large_pages(out.data(), out.capacity());
    out.resize(text.size() / 4 * 3);
    std::uint8_t* o = out.data();
    const std::size_t taken = plain_groups(reinterpret_cast<const unsigned char*>(text.data()), text.size(), o);
    out.resize(static_cast<std::size_t>(o - out.data()));
    if (taken == text.size()) return out;
    if (auto st = careful_from(text, taken, out); !st) return err(st.error());
    return out;
}

Status base64_decode_in_place(std::string& text) {
    std::size_t taken = 0;
    std::uint8_t* o = reinterpret_cast<std::uint8_t*>(text.data());
    if (text.size() % 4 == 0) taken = plain_groups(reinterpret_cast<const unsigned char*>(text.data()), text.size(), o);
    const auto done = static_cast<std::size_t>(o - reinterpret_cast<std::uint8_t*>(text.data()));
    if (taken == text.size()) {
        text.resize(done);
        return {};
    }
    // The rest lies untouched behind what was written.
    std::vector<std::uint8_t> rest;
    if (auto st = careful_from(text, taken, rest); !st) return st;
    text.resize(done);
    text.append(reinterpret_cast<const char*>(rest.data()), rest.size());
    return {};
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
