// KiCad reply decoding: any bytes, read as the reply envelope and as each reply message the board
// commands decode, give records or an error, never a crash.
#include "kicad/board_json.hpp"
#include "kicad/ipc_endpoint.hpp"
#include "kicad/protobuf_log.hpp"

#include <kiapi/board/board_commands.pb.h>
#include <kiapi/common/commands/editor_commands.pb.h>
#include <kiapi/common/envelope.pb.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <optional>
#include <string>

using namespace vorn::kicad_ipc;

namespace {

template <class M, class Wrap, class F>
void decode_as(Wrap&& wrap, F&& use) {
    M m;
    if (unpack_payload(wrap(m), m)) use(m);
}

}  // namespace

// The agent's own handler, so the library's complaints take the path they take in the program;
// the log itself stays quiet.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    install_protobuf_log_handler();
    spdlog::set_level(spdlog::level::off);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    protobuf_log_new_reply();

    kiapi::common::ApiResponse response;
    if (response.ParseFromString(bytes)) (void)status_code_name(response.status().status());

    auto as_reply = [&](const google::protobuf::Message& kind) {
        google::protobuf::Any any;
        any.set_type_url(type_url_of(kind));
        any.set_value(bytes);
        return std::optional<google::protobuf::Any>(std::move(any));
    };
    decode_as<kiapi::common::commands::GetItemsResponse>(as_reply, [](const auto& m) {
        if (auto items = decode_items(m.items())) (void)items_to_json(*items);
    });
    decode_as<kiapi::common::commands::SelectionResponse>(as_reply, [](const auto& m) {
        if (auto items = decode_items(m.items())) (void)items_to_json(*items);
    });
    decode_as<kiapi::board::commands::NetsResponse>(as_reply, [](const auto& m) { (void)nets_to_json(m); });
    decode_as<kiapi::board::commands::BoardEnabledLayersResponse>(
        as_reply, [](const auto& m) { (void)enabled_layers_to_json(m); });
    decode_as<kiapi::board::commands::BoardStackupResponse>(as_reply, [](const auto& m) {
        (void)stackup_layers_to_json(m.stackup());
        (void)stackup_finish_type(m.stackup());
        (void)stackup_impedance_controlled(m.stackup());
    });
    return 0;
}
