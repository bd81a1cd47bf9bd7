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

// Standard alphabet, padded with "=", no line breaks.
std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace vorn::core
