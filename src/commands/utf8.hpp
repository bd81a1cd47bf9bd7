// Unicode characters of a UTF-8 text, for matching name patterns character by character.
#pragma once

#include <string_view>
#include <vector>

namespace vorn::commands {

// The code points of a UTF-8 text (an invalid sequence gives U+FFFD).
std::vector<char32_t> code_points(std::string_view s);

}  // namespace vorn::commands
