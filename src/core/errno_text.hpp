// The platform's text for an errno value, as servers, the page and logs see it.
#pragma once

#include <string>
#include <system_error>

namespace vorn::core {

inline std::string errno_text(int e) { return std::generic_category().message(e); }

}  // namespace vorn::core
