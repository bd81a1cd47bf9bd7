#include "commands/utf8.hpp"

namespace vorn::commands {

namespace {

// Length of the well-formed sequence at s[i] (1 to 4), or 0 when it is not well-formed.
std::size_t sequence_length(std::string_view s, std::size_t i, char32_t* cp) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c = b(0);
    const std::size_t left = s.size() - i;
    if (c < 0x80) {
        *cp = c;
        return 1;
    }
    auto cont = [&](std::size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) {
        if (!cont(1)) return 0;
        *cp = (char32_t(c & 0x1F) << 6) | (b(1) & 0x3F);
        return 2;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
        if (c == 0xED && b(1) > 0x9F) return 0;  // surrogates
        *cp = (char32_t(c & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
        if (c == 0xF4 && b(1) > 0x8F) return 0;  // above U+10FFFF
        *cp = (char32_t(c & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
              (b(3) & 0x3F);
        return 4;
    }
    return 0;
}

// Length of the maximal prefix of an ill-formed sequence, replaced by one U+FFFD.
std::size_t bad_prefix_length(std::string_view s, std::size_t i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t need = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 1;
    std::size_t n = 1;
    while (n < need && i + n < s.size()) {
        const unsigned char d = static_cast<unsigned char>(s[i + n]);
        bool ok = (d & 0xC0) == 0x80;
        if (n == 1) {
            if (c == 0xE0) ok = ok && d >= 0xA0;
            if (c == 0xED) ok = ok && d <= 0x9F;
            if (c == 0xF0) ok = ok && d >= 0x90;
            if (c == 0xF4) ok = ok && d <= 0x8F;
        }
        if (!ok) break;
        ++n;
    }
    return n;
}

}  // namespace

std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    char32_t cp;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = sequence_length(s, i, &cp);
        if (n) {
            out.push_back(cp);
            i += n;
        } else {
            out.push_back(0xFFFD);
            i += bad_prefix_length(s, i);
        }
    }
    return out;
}

}  // namespace vorn::commands
