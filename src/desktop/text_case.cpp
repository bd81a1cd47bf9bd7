#include "desktop/text_case.hpp"

#include "core/json_reader.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>
#include <wctype.h>

namespace vorn::desktop {

namespace {

// The C library's Unicode tables, independent of the process's own locale.
locale_t unicode_ctype() {
    static locale_t loc = [] {
        locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        return l;
    }();
    return loc;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

char32_t next_code_point(std::string_view s, std::size_t& i) {
    auto c0 = static_cast<unsigned char>(s[i]);
    std::size_t n = c0 < 0x80 ? 1 : c0 < 0xE0 ? 2 : c0 < 0xF0 ? 3 : 4;
    if (i + n > s.size()) n = s.size() - i;
    char32_t cp = c0 < 0x80 ? c0 : c0 < 0xE0 ? (c0 & 0x1F) : c0 < 0xF0 ? (c0 & 0x0F) : (c0 & 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    return cp;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string to_lower_unicode(std::string_view raw) {
    const std::string text = core::utf8_lossy(raw);
    std::string out;
    out.reserve(text.size());
    const locale_t loc = unicode_ctype();
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = next_code_point(text, i);
        if (cp == 0x130) {  // capital I with dot: the one mapping to two characters
            out += "i\xCC\x87";
            continue;
        }
        if (cp < 0x80) {
            if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
        } else if (loc) {
            cp = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), loc));
        }
        append_utf8(out, cp);
    }
    return out;
}

std::string_view trim_unicode(std::string_view s) {
    // Leading: walk forward; trailing: remember the end of the last non-space character.
    std::size_t i = 0, begin = s.size(), end = 0;
    while (i < s.size()) {
        std::size_t at = i;
        char32_t cp = next_code_point(s, i);
        if (!is_unicode_space(cp)) {
            if (begin == s.size()) begin = at;
            end = i;
        }
    }
    if (begin >= end) return {};
    return s.substr(begin, end - begin);
}

}  // namespace vorn::desktop
