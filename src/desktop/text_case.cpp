#include "desktop/text_case.hpp"

#include "core/utf8.hpp"

#include <locale.h>
#include <wctype.h>

namespace vorn::desktop {

namespace {

// The C library's Unicode tables, independent of the process's own locale.
locale_t unicode_ctype() {
    static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return loc;
}

}  // namespace

char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto c = core::decode_utf8(s, i);
    i += c.len;
    return c.cp;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string to_lower_unicode(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    const locale_t loc = unicode_ctype();
    for (std::size_t i = 0; i < raw.size();) {
        char32_t cp = next_code_point(raw, i);
        if (cp == 0x130) {  // capital I with dot above: the one mapping to two characters
            out += "i\xCC\x87";
            continue;
        }
        if (cp < 0x80) {
            if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
        } else if (loc) {
            cp = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), loc));
        }
        core::append_utf8(out, cp);
    }
    return out;
}

std::string_view trim_unicode(std::string_view s) {
    std::size_t i = 0, begin = s.size(), end = 0;
    while (i < s.size()) {
        const std::size_t at = i;
        if (!is_unicode_space(next_code_point(s, i))) {
            if (begin == s.size()) begin = at;
            end = i;
        }
    }
    if (begin >= end) return {};
    return s.substr(begin, end - begin);
}

}  // namespace vorn::desktop
