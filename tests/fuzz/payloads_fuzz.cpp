// Every inbound payload reader on any JSON value: a value or an error text, never a crash.
#include "core/payloads.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>

namespace {

template <class R>
void check(const R& r) {
    if (!r && r.error().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vorn::core;
    auto v = nlohmann::json::parse(data, data + size, nullptr, false);
    if (v.is_discarded()) return 0;
    check(read_command_payload(v));
    check(read_notify_payload(v));
    check(read_send_files_payload(v));
    check(read_file_entry(v));
    check(read_pull_files_payload(v));
    check(read_stream_payload(v));
    (void)describe_json_value(v);
    return 0;
}
