// The configuration reader: any file text gives a configuration or an error text, and a
// configuration it reads survives being written and read again.
#include "core/config.hpp"
#include "core/json_reader.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vorn::core;
    auto v = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!v) return 0;
    auto config = read_app_config(*v);
    if (!config) {
        if (config.error().empty()) std::abort();
        return 0;
    }
    auto text = to_compact_text(*config);
    auto back = parse_json(text);
    if (!back) std::abort();
    auto again = read_app_config(*back);
    if (!again || to_compact_text(*again) != text) std::abort();
    return 0;
}
