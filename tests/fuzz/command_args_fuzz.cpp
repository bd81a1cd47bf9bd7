// The argument readers of the desktop commands and of the bridge commands on any JSON value: a
// record or an error text, never a crash.
#include "desktop/caption.hpp"
#include "link/reply.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>

// The fuzz tree has no link; the readers never send.
namespace vorn::link {
core::Task<void> send_ws_message_ctx(const core::WsContext&, core::WsMessage) { co_return; }
}  // namespace vorn::link

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vorn;
    auto v = nlohmann::json::parse(data, data + size, nullptr, false);
    if (v.is_discarded()) return 0;
    auto caption = desktop::read_caption_args(v);
    if (!caption && caption.error().empty()) std::abort();
    if (caption) {
        (void)desktop::optional_float_text(caption->x);
        (void)desktop::optional_float_text(caption->y);
    }
    return 0;
}
