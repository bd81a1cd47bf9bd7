// UTF-8 text from outside: the one decoder behind validation, lossy conversion, character
// counting and the command screening.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::core {

// One character read at a byte offset: a well-formed sequence gives its code point; an ill-formed
// one gives U+FFFD and the length of its maximal subpart (as Unicode recommends for replacement).
struct Utf8Char {
    char32_t cp;
    std::size_t len;  // 1 to 4, never 0
    bool valid;
};

// `at` must be below s.size().
Utf8Char decode_utf8(std::string_view s, std::size_t at);

bool is_valid_utf8(std::string_view s);

// Every ill-formed sequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view s);

// The code points of a UTF-8 text (an ill-formed sequence gives one U+FFFD).
std::vector<char32_t> code_points(std::string_view s);

// Appends the UTF-8 form of a code point up to U+10FFFF. A surrogate gives its three-byte form,
// which is not valid UTF-8: a caller that lets one through validates the result afterwards.
void append_utf8(std::string& out, char32_t cp);

}  // namespace vorn::core
