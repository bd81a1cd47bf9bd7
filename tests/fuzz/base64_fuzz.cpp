// Base64: decoding any text gives bytes or an error text, the same as the general decoder's;
// encoding any bytes decodes back to them.
#include "core/base64.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vorn::core;
    auto decoded = base64_decode(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!decoded && decoded.error().empty()) std::abort();
    auto general = detail::base64_decode_careful(std::string_view(reinterpret_cast<const char*>(data), size));
    if (decoded.ok() != general.ok()) std::abort();
    if (decoded ? *decoded != *general : decoded.error() != general.error()) std::abort();
    std::string in_place(reinterpret_cast<const char*>(data), size);
    auto st = base64_decode_in_place(in_place);
    if (st.ok() != general.ok()) std::abort();
    if (st ? in_place != std::string(general->begin(), general->end()) : st.error() != general.error()) std::abort();

    auto encoded = base64_encode(std::span<const std::uint8_t>(data, size));
    auto back = base64_decode(encoded);
    if (!back || back->size() != size || !std::equal(back->begin(), back->end(), data)) std::abort();
    return 0;
}
