#include "updater/version.hpp"

#include <charconv>
#include <cstdint>
#include <vector>

namespace vorn::updater {

namespace {

std::uint64_t part_value(std::string_view part) {
    std::size_t n = 0;
    while (n < part.size() && part[n] >= '0' && part[n] <= '9') ++n;
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + n, v);
    (void)ptr;
    return ec == std::errc() ? v : 0;
}

std::vector<std::uint64_t> parts(std::string_view s) {
    std::vector<std::uint64_t> out;
    for (;;) {
        auto dot = s.find('.');
        out.push_back(part_value(s.substr(0, dot)));
        if (dot == std::string_view::npos) break;
        s.remove_prefix(dot + 1);
    }
    return out;
}

}  // namespace

bool version_gt(std::string_view a, std::string_view b) {
    auto pa = parts(a), pb = parts(b);
    auto n = std::max(pa.size(), pb.size());
    for (std::size_t i = 0; i < n; ++i) {
        auto x = i < pa.size() ? pa[i] : 0;
        auto y = i < pb.size() ? pb[i] : 0;
        if (x != y) return x > y;
    }
    return false;
}

}  // namespace vorn::updater
