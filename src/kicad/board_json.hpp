// Board items, nets, enabled layers and the stack-up from KiCad's messages as JSON maps (keys in
// byte order, absent message fields as null). Pure conversion: nothing here fails.
#pragma once

#include "kicad/ipc_error.hpp"

#include "kiapi/board/board.pb.h"
#include "kiapi/board/board_commands.pb.h"
#include "kiapi/board/board_types.pb.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/repeated_ptr_field.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace vorn::kicad_ipc {

using nlohmann::json;

// An item of a kind the agent does not convert: only its type URL and encoded size are kept.
struct UnknownItem {
    std::string type_url;
    std::size_t raw_len = 0;
};

using BoardItem = std::variant<kiapi::board::types::Track, kiapi::board::types::Arc, kiapi::board::types::Via,
                               kiapi::board::types::FootprintInstance, kiapi::board::types::Pad,
                               kiapi::board::types::BoardGraphicShape, kiapi::board::types::BoardText,
                               kiapi::board::types::BoardTextBox, kiapi::board::types::Field,
                               kiapi::board::types::Zone, kiapi::board::types::Dimension,
                               kiapi::board::types::Group, UnknownItem>;

// Picks the kind by exact type URL and decodes it; bytes that do not decode fail.
IpcResult<BoardItem> decode_item(const google::protobuf::Any& any);
IpcResult<std::vector<BoardItem>> decode_items(const google::protobuf::RepeatedPtrField<google::protobuf::Any>& items);

json pcb_item_to_json(const BoardItem& item);
json items_to_json(const std::vector<BoardItem>& items);
json nets_to_json(const kiapi::board::commands::NetsResponse& nets);
json enabled_layers_to_json(const kiapi::board::commands::BoardEnabledLayersResponse& layers);
json stackup_layers_to_json(const kiapi::board::BoardStackup& stackup);
std::string stackup_finish_type(const kiapi::board::BoardStackup& stackup);
bool stackup_impedance_controlled(const kiapi::board::BoardStackup& stackup);

// BL_F_Cu for 3 ... BL_User_45 for 98; UNKNOWN_LAYER(n) for anything else.
std::string layer_name(std::int32_t layer);
std::string via_type_text(std::int32_t v);
std::string pad_type_text(std::int32_t v);
std::string zone_type_text(std::int32_t v);
std::string stackup_layer_type_text(std::int32_t v);

}  // namespace vorn::kicad_ipc
