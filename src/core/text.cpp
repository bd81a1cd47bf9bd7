#include "core/text.hpp"

#include <cstdlib>

namespace vorn::core {

std::optional<std::string> env_utf8(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

}  // namespace vorn::core
