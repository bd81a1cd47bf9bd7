// A bridge's reply body, as the agent turns it into the server's answer: read as JSON, then the
// one result rule; any body gives a reply that writes out as text, never a crash.
#include "commands/result_reply.hpp"
#include "core/json_reader.hpp"
#include "link/reply.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

// The fuzz tree has no link; the reader never sends.
namespace vorn::link {
core::Task<void> send_ws_message_ctx(const core::WsContext&, core::WsMessage) { co_return; }
}  // namespace vorn::link

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vorn;
    const std::string body(reinterpret_cast<const char*>(data), size);
    auto doc = core::parse_json(body);
    if (!doc) {
        if (doc.error().empty()) std::abort();
        return 0;
    }
    (void)commands::result_success(*doc);
    (void)commands::result_text(*doc, "error");
    auto reply = commands::result_reply("req-1", *doc);
    if (!reply.to_text()) std::abort();
    auto failed = commands::result_reply("req-1", *doc, "bridge failed");
    if (!failed.to_text()) std::abort();
    return 0;
}
