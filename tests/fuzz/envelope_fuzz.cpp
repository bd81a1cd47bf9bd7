// The wire envelope: reading never fails without a text, and what it reads writes back to an
// envelope that reads to the same message.
#include "core/ws_message.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using vorn::core::WsMessage;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto msg = WsMessage::from_text(text);
    if (!msg) {
        if (msg.error().empty()) std::abort();
        return 0;
    }
    auto written = msg->to_text();
    if (!written) return 0;
    auto again = WsMessage::from_text(*written);
    if (!again || again->type != msg->type || again->id != msg->id) std::abort();
    return 0;
}
