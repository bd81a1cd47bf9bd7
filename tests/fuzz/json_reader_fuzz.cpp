// The strict JSON reader against nlohmann-json: whatever the strict reader accepts must be JSON
// that nlohmann reads to the same value.
#include "core/json_reader.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto strict = vorn::core::parse_json(text);
    if (!strict) {
        if (strict.error().empty()) std::abort();
        return 0;
    }
    auto loose = nlohmann::json::parse(text, nullptr, false);
    if (loose.is_discarded() || loose != *strict) std::abort();
    return 0;
}
