// The test process's own peak resident size, for tests that show memory does not grow with input.
#pragma once

#include <fstream>
#include <string>

namespace vorn::test {

// The process's peak resident size in KiB, after a reset when `reset`.
inline long peak_rss_kib(bool reset = false) {
    if (reset) std::ofstream("/proc/self/clear_refs") << "5";
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

}  // namespace vorn::test
