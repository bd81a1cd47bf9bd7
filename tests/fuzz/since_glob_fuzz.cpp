// The folder listing's "since" times and name patterns. The first byte picks the reader; for the
// pattern, the text splits at the first NUL into pattern and name.
#include "commands/folder_listing.hpp"
#include "commands/since_time.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vorn::commands;
    if (size == 0) return 0;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1) {
        auto cut = text.find('\0');
        auto pattern = text.substr(0, cut);
        auto name = cut == std::string_view::npos ? std::string_view{} : text.substr(cut + 1);
        (void)glob_match(pattern, name);
    } else {
        auto v = nlohmann::json::parse(text, nullptr, false);
        if (v.is_discarded()) v = std::string(text);
        if (auto t = parse_since(v)) (void)format_since(*t);
    }
    return 0;
}
