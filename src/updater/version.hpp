// Comparing dotted version texts the way the update manifest's versions are compared.
#pragma once

#include <string_view>

namespace vorn::updater {

// True when `a` is greater than `b`: each "."-separated part counts by its leading ASCII digits
// (none, or too many for 64 bits, count as 0), missing parts count as 0, first difference decides.
bool version_gt(std::string_view a, std::string_view b);

}  // namespace vorn::updater
