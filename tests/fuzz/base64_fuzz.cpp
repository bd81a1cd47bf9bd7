// Base64: decoding any text gives bytes or an error text; encoding any bytes decodes back to them.
#include "core/base64.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vorn::core;
    auto decoded = base64_decode(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!decoded && decoded.error().empty()) std::abort();

    auto encoded = base64_encode(std::span<const std::uint8_t>(data, size));
    auto back = base64_decode(encoded);
    if (!back || back->size() != size || !std::equal(back->begin(), back->end(), data)) std::abort();
    return 0;
}
