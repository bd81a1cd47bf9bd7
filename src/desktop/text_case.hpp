// Letter case and white space of texts from servers and tools, by Unicode rules.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorn::desktop {

// Every character lower-cased by the Unicode mapping (invalid UTF-8 becomes U+FFFD).
std::string to_lower_unicode(std::string_view text);

// Unicode White_Space.
bool is_unicode_space(char32_t c);

// The character at `i` (U+FFFD for an ill-formed sequence); `i` moves past it.
char32_t next_code_point(std::string_view text, std::size_t& i);

// Without leading and trailing Unicode white space.
std::string_view trim_unicode(std::string_view text);

}  // namespace vorn::desktop
