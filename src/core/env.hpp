// Environment and home-folder look-ups, the one place that reads them.
#pragma once

#include <optional>
#include <string>

namespace vorn::core {

// The value of an environment variable when it is set, whatever bytes it holds.
std::optional<std::string> env_value(const char* name);

// The value of an environment variable when it is set and valid UTF-8.
std::optional<std::string> env_utf8(const char* name);

// HOME when set and not empty, else the password database's entry; the bytes as they are.
std::optional<std::string> home_dir();

// The same folder as text (ill-formed UTF-8 replaced), or nothing when none is known.
std::optional<std::string> home_dir_str();

}  // namespace vorn::core
