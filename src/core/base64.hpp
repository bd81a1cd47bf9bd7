// Base64 of file contents: the strict decoder for received files and the padded standard encoder.
#pragma once

#include "core/result.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::core {

// Standard alphabet; Unicode white space is ignored, "=" ends a group (also inside the text).
// Errors: "Invalid base64 length", "Invalid base64 character at position {}".
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);
// The same decoding in the text's own buffer, which then holds the bytes (a file's data needs no
// second buffer of its size). After an error the text's content is unspecified.
Status base64_decode_in_place(std::string& text);

namespace detail {
// The general decoder that base64_decode falls back on; the same results, for tests to compare.
Result<std::vector<std::uint8_t>> base64_decode_careful(std::string_view text);
}  // namespace detail

// Standard alphabet, padded with "=", no line breaks.
std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace vorn::core
