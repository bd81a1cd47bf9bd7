// Text from outside: environment values that must be valid UTF-8 (validity and lossy conversion
// live with the JSON reader).
#pragma once

#include "core/json_reader.hpp"

#include <optional>
#include <string>

namespace vorn::core {

// The value of an environment variable when it is set and valid UTF-8.
std::optional<std::string> env_utf8(const char* name);

}  // namespace vorn::core
