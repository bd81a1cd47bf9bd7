#include "kicad/ipc_commands.hpp"

#include "kicad/board_json.hpp"
#include "kicad/kicad_ipc.hpp"

#include "kiapi/board/board_commands.pb.h"
#include "kiapi/common/commands/base_commands.pb.h"
#include "kiapi/common/commands/editor_commands.pb.h"

#include <google/protobuf/empty.pb.h>
#include <fmt/format.h>

#include <array>
#include <limits>
#include <map>
#include <variant>

namespace vorn::kicad_ipc {

namespace cc = kiapi::common::commands;
namespace ct = kiapi::common::types;
namespace bc = kiapi::board::commands;
namespace bt = kiapi::board::types;
using google::protobuf::Empty;

namespace {

// ---- arguments -------------------------------------------------------------------------------

const json* arg(const json& args, const char* key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

std::optional<std::int32_t> as_i32(const json& v) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(u));
    }
    if (v.is_number_integer()) {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v.get<std::int64_t>())));
    }
    return std::nullopt;
}

// itemIds of the move and delete commands; the argument error text otherwise.
std::variant<std::vector<std::string>, std::string> item_ids_arg(const json& args) {
    const json* v = arg(args, "itemIds");
    if (!v || !v->is_array()) return std::string("itemIds (array of strings) required");
    auto ids = collect_string_items(*v);
    if (ids.empty()) return std::string("itemIds must not be empty");
    return ids;
}

template <class List>
std::string bracketed(const List& values) {
    return fmt::format("[{}]", fmt::join(values, ", "));
}

json failure(std::string_view operation, const IpcError& e) {
    return error_result(fmt::format("{} failed: {}", operation, format_error(e)));
}

std::string item_status_name(int status) {
    switch (status) {
        case ct::IRS_DOCUMENT_NOT_FOUND: return "IRS_DOCUMENT_NOT_FOUND";
        case ct::IRS_FIELD_MASK_INVALID: return "IRS_FIELD_MASK_INVALID";
        default: return "IRS_UNKNOWN";
    }
}

std::string deletion_status_name(int status) {
    switch (status) {
        case cc::IDS_NONEXISTENT: return "IDS_NONEXISTENT";
        case cc::IDS_IMMUTABLE: return "IDS_IMMUTABLE";
        default: return "IDS_UNKNOWN";
    }
}

void set_ids(google::protobuf::RepeatedPtrField<ct::KIID>* out, const std::vector<std::string>& ids) {
    for (const auto& id : ids) out->Add()->set_value(id);
}

// ---- the commands ----------------------------------------------------------------------------

core::Task<json> ping(IpcClient& c) {
    const cc::Ping ping_request;
    auto r = co_await c.send(ping_request);
    if (!r) co_return error_result(fmt::format("Ping failed: {}", format_error(r.error())));
    co_return success_result("KiCad IPC: pong", json{{"connected", true}});
}

core::Task<json> get_version(IpcClient& c) {
    const cc::GetVersion version_request;
    auto r = co_await c.request<cc::GetVersionResponse>(version_request);
    if (r && !r->has_version()) r = IpcError::missing_payload(ct::KiCadVersion::descriptor()->full_name());
    if (!r) co_return failure("get_version", r.error());
    const auto& v = r->version();
    co_return success_result(fmt::format("KiCad {}", v.full_version()),
                             json{{"full_version", v.full_version()},
                                  {"major", v.major()},
                                  {"minor", v.minor()},
                                  {"patch", v.patch()}});
}

core::Task<json> refresh(IpcClient& c) {
    cc::RefreshEditor req;
    req.set_frame(ct::FT_PCB_EDITOR);
    auto r = co_await c.send(req);
    if (!r) co_return failure("refresh", r.error());
    co_return success_result("Editor refreshed", json::object());
}

core::Task<json> get_nets(IpcClient& c) {
    auto board = co_await board_context(c);
    if (!board) co_return failure("get_nets", board.error());
    bc::GetNets req;
    *req.mutable_board() = *board;
    auto r = co_await c.request<bc::NetsResponse>(req);
    if (!r) co_return failure("get_nets", r.error());
    co_return success_result(fmt::format("{} net(s)", r->nets_size()), json{{"nets", nets_to_json(*r)}});
}

struct ObjectType {
    std::int32_t code;
    const char* name;
};

constexpr std::array<ObjectType, 18> kObjectTypes{{
    {1, "KOT_PCB_FOOTPRINT"},  {2, "KOT_PCB_PAD"},        {3, "KOT_PCB_SHAPE"},     {4, "KOT_PCB_REFERENCE_IMAGE"},
    {5, "KOT_PCB_FIELD"},      {6, "KOT_PCB_GENERATOR"},  {7, "KOT_PCB_TEXT"},      {8, "KOT_PCB_TEXTBOX"},
    {9, "KOT_PCB_TABLE"},      {10, "KOT_PCB_TABLECELL"}, {11, "KOT_PCB_TRACE"},    {12, "KOT_PCB_VIA"},
    {13, "KOT_PCB_ARC"},       {14, "KOT_PCB_MARKER"},    {15, "KOT_PCB_DIMENSION"}, {16, "KOT_PCB_ZONE"},
    {17, "KOT_PCB_GROUP"},     {52, "KOT_PCB_BARCODE"},
}};

// KiCad refuses a single-type GetItems for a kind it does not serve on boards (or does not know).
// Other bad requests, such as a document that is no longer open, are failures of the command.
bool refused_type(const IpcError& e, const ObjectType& type) {
    if (e.is_api_status("AS_UNHANDLED")) return true;
    if (!e.is_api_status("AS_BAD_REQUEST")) return false;
    return e.message.find(type.name) != std::string::npos || e.message.find("requested types") != std::string::npos;
}

core::Task<json> get_all_items(IpcClient& c) {
    json items = json::array();
    json summary = json::array();
    std::optional<IpcError> first_refusal;
    std::size_t refusals = 0;
    for (const auto& type : kObjectTypes) {
        auto header = co_await item_header(c);
        if (!header) co_return failure("get_all_items", header.error());
        cc::GetItems req;
        *req.mutable_header() = *header;
        req.add_types(static_cast<ct::KiCadObjectType>(type.code));
        auto r = co_await c.request<cc::GetItemsResponse>(req);
        std::uint64_t count = 0;
        if (!r) {
            if (!refused_type(r.error(), type)) co_return failure("get_all_items", r.error());
            if (!first_refusal) first_refusal = r.error();
            ++refusals;
        } else {
            if (r->status() != ct::IRS_OK) co_return failure("get_all_items", IpcError::item_status(item_status_name(r->status())));
            auto decoded = decode_items(r->items());
            if (!decoded) co_return failure("get_all_items", decoded.error());
            for (const auto& item : *decoded) items.push_back(pcb_item_to_json(item));
            count = decoded->size();
        }
        summary.push_back(json{{"count", count}, {"type_code", type.code}, {"type_name", type.name}});
    }
    // Every kind refused means KiCad's board handlers are not there at all (the editor is closed
    // behind a project-level document answer), not an empty board.
    if (refusals == kObjectTypes.size()) co_return failure("get_all_items", *first_refusal);
    const auto message = fmt::format("{} item(s) across {} type(s)", items.size(), summary.size());
    co_return success_result(message, json{{"items", std::move(items)}, {"summary", std::move(summary)}});
}

core::Task<json> get_selection(IpcClient& c) {
    auto header = co_await item_header(c);
    if (!header) co_return failure("get_selection", header.error());
    cc::GetSelection req;
    *req.mutable_header() = *header;
    auto r = co_await c.request<cc::SelectionResponse>(req);
    if (!r) co_return failure("get_selection", r.error());
    auto decoded = decode_items(r->items());
    if (!decoded) co_return failure("get_selection", decoded.error());
    co_return success_result(fmt::format("{} item(s) selected", decoded->size()), json{{"items", items_to_json(*decoded)}});
}

core::Task<json> clear_selection(IpcClient& c) {
    auto header = co_await item_header(c);
    if (!header) co_return failure("clear_selection", header.error());
    cc::ClearSelection req;
    *req.mutable_header() = *header;
    auto r = co_await c.send(req);
    if (!r) co_return failure("clear_selection", r.error());
    const std::string expected = type_url_of_name(cc::SelectionResponse::descriptor()->full_name());
    const auto& payload = *r;
    if (!payload) co_return failure("clear_selection", IpcError::missing_payload(expected));
    if (payload->type_url() != expected && payload->type_url() != type_url_of_name(Empty::descriptor()->full_name()))
        co_return failure("clear_selection", IpcError::unexpected_payload(expected, payload->type_url()));
    co_return success_result("Selection cleared", json::object());
}

core::Task<json> get_board_layers(IpcClient& c) {
    auto board = co_await board_context(c);
    if (!board) co_return failure("get_board_layers", board.error());
    bc::GetBoardEnabledLayers req;
    *req.mutable_board() = *board;
    auto r = co_await c.request<bc::BoardEnabledLayersResponse>(req);
    if (!r) co_return failure("get_board_layers", r.error());
    co_return success_result(fmt::format("{} layer(s) ({} copper)", r->layers_size(), r->copper_layer_count()),
                             json{{"copper_layer_count", r->copper_layer_count()}, {"layers", enabled_layers_to_json(*r)}});
}

// Newer KiCad matches nets by name and ignores the codes, so the codes are sent as nets too.
core::Task<IpcResult<std::vector<bt::Net>>> nets_for_codes(IpcClient& c, const ct::DocumentSpecifier& board,
                                                            const std::vector<std::int32_t>& codes) {
    std::vector<bt::Net> out;
    if (codes.empty()) co_return out;
    bc::GetNets req;
    *req.mutable_board() = board;
    auto nets = co_await c.request<bc::NetsResponse>(req);
    if (!nets) co_return nets.error();
    std::map<std::int32_t, const bt::Net*> by_code;
    for (const auto& net : nets->nets()) by_code.emplace(net.has_code() ? net.code().value() : 0, &net);
    for (auto code : codes)
        if (auto it = by_code.find(code); it != by_code.end()) out.push_back(*it->second);
    co_return out;
}

core::Task<json> get_items_by_net(IpcClient& c, const json& args) {
    const json* codes_arg = arg(args, "netCodes");
    if (!codes_arg || !codes_arg->is_array()) co_return error_result("netCodes (array of integers) required");
    const auto codes = collect_i32_items(*codes_arg);
    const json* types_arg = arg(args, "typeCodes");
    const auto types = types_arg && types_arg->is_array() ? collect_i32_items(*types_arg) : std::vector<std::int32_t>{};

    auto header = co_await item_header(c);
    if (!header) co_return failure("get_items_by_net", header.error());
    auto nets = co_await nets_for_codes(c, header->document(), codes);
    if (!nets) co_return failure("get_items_by_net", nets.error());

    bc::GetItemsByNet req;
    *req.mutable_header() = *header;
    for (auto t : types) req.add_types(static_cast<ct::KiCadObjectType>(t));
    for (auto code : codes) req.add_net_codes()->set_value(code);
    for (auto& net : *nets) *req.add_nets() = std::move(net);
    auto r = co_await c.request<cc::GetItemsResponse>(req);
    if (!r) co_return failure("get_items_by_net", r.error());
    if (r->status() != ct::IRS_OK) co_return failure("get_items_by_net", IpcError::item_status(item_status_name(r->status())));
    auto decoded = decode_items(r->items());
    if (!decoded) co_return failure("get_items_by_net", decoded.error());
    co_return success_result(fmt::format("{} item(s) on net(s) {}", decoded->size(), bracketed(codes)),
                             json{{"items", items_to_json(*decoded)}});
}

core::Task<json> interactive_move(IpcClient& c, const json& args) {
    auto ids = item_ids_arg(args);
    if (auto* text = std::get_if<std::string>(&ids)) co_return error_result(*text);
    auto board = co_await board_context(c);
    if (!board) co_return failure("interactive_move", board.error());
    bc::InteractiveMoveItems req;
    *req.mutable_board() = *board;
    set_ids(req.mutable_items(), std::get<0>(ids));
    auto r = co_await c.request<Empty>(req);
    if (!r) co_return failure("interactive_move", r.error());
    co_return success_result("Interactive move started", json::object());
}

core::Task<json> get_active_layer(IpcClient& c) {
    auto board = co_await board_context(c);
    if (!board) co_return failure("get_active_layer", board.error());
    bc::GetActiveLayer req;
    *req.mutable_board() = *board;
    auto r = co_await c.request<bc::BoardLayerResponse>(req);
    if (!r) co_return failure("get_active_layer", r.error());
    const auto layer = static_cast<std::int32_t>(r->layer());
    const auto name = layer_name(layer);
    co_return success_result(fmt::format("Active layer: {} (id={})", name, layer),
                             json{{"layer_id", layer}, {"layer_name", name}});
}

core::Task<json> set_active_layer(IpcClient& c, const json& args) {
    const json* v = arg(args, "layerId");
    std::optional<std::int32_t> layer;
    if (v) layer = as_i32(*v);
    if (!layer) co_return error_result("layerId (integer) required");
    auto board = co_await board_context(c);
    if (!board) co_return failure("set_active_layer", board.error());
    bc::SetActiveLayer req;
    *req.mutable_board() = *board;
    req.set_layer(static_cast<bt::BoardLayer>(*layer));
    auto r = co_await c.send(req);
    if (!r) co_return failure("set_active_layer", r.error());
    co_return success_result(fmt::format("Active layer set to {}", *layer), json::object());
}

core::Task<json> delete_items(IpcClient& c, const json& args) {
    auto ids = item_ids_arg(args);
    if (auto* text = std::get_if<std::string>(&ids)) co_return error_result(*text);
    const auto& requested = std::get<0>(ids);
    auto header = co_await item_header(c);
    if (!header) co_return failure("delete_items", header.error());
    cc::DeleteItems req;
    *req.mutable_header() = *header;
    set_ids(req.mutable_item_ids(), requested);
    auto r = co_await c.request<cc::DeleteItemsResponse>(req);
    if (!r) co_return failure("delete_items", r.error());
    if (r->status() != ct::IRS_OK) co_return failure("delete_items", IpcError::item_status(item_status_name(r->status())));

    // KiCad deletes what it can in one commit, so a refused id does not undo the others.
    std::vector<std::string> deleted;
    for (const auto& result : r->deleted_items())
        if (result.status() == cc::IDS_OK && result.has_id()) deleted.push_back(result.id().value());
    for (const auto& result : r->deleted_items()) {
        if (result.status() != cc::IDS_OK) {
            auto text = fmt::format("delete_items failed: {}",
                                    format_error(IpcError::item_status(deletion_status_name(result.status()))));
            if (!deleted.empty()) text += fmt::format("; {} item(s) deleted: {}", deleted.size(), quoted_list(deleted));
            co_return error_result(text);
        }
        if (!result.has_id())
            co_return failure("delete_items", IpcError::invalid_response("DeleteItemsResponse missing deleted item id"));
    }
    if (r->deleted_items().empty()) {
        co_return success_result(
            fmt::format("Deletion of {} item(s) requested; KiCad did not report per-item results", requested.size()),
            json{{"deleted_ids", json::array()}});
    }
    co_return success_result(fmt::format("{} item(s) deleted", deleted.size()), json{{"deleted_ids", deleted}});
}

core::Task<json> refill_zones(IpcClient& c, const json& args) {
    const json* v = arg(args, "zoneIds");
    const auto zones = v && v->is_array() ? collect_string_items(*v) : std::vector<std::string>{};
    auto board = co_await board_context(c);
    if (!board) co_return failure("refill_zones", board.error());
    bc::RefillZones req;
    *req.mutable_board() = *board;
    set_ids(req.mutable_zones(), zones);
    auto r = co_await c.request<Empty>(req);
    if (!r) co_return failure("refill_zones", r.error());
    co_return success_result("Zones refilled", json::object());
}

core::Task<json> get_board_stackup(IpcClient& c) {
    auto board = co_await board_context(c);
    if (!board) co_return failure("get_board_stackup", board.error());
    bc::GetBoardStackup req;
    *req.mutable_board() = *board;
    auto r = co_await c.request<bc::BoardStackupResponse>(req);
    if (!r) co_return failure("get_board_stackup", r.error());
    const auto& stackup = r->stackup();  // the default instance when KiCad sent none: an empty stack-up
    co_return success_result(fmt::format("Board stackup: {} layer(s)", stackup.layers_size()),
                             json{{"finish_type", stackup_finish_type(stackup)},
                                  {"impedance_controlled", stackup_impedance_controlled(stackup)},
                                  {"layers", stackup_layers_to_json(stackup)}});
}

}  // namespace

std::vector<std::string> collect_string_items(const json& array) {
    std::vector<std::string> out;
    if (!array.is_array()) return out;
    for (const auto& v : array)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

std::vector<std::int32_t> collect_i32_items(const json& array) {
    std::vector<std::int32_t> out;
    if (!array.is_array()) return out;
    for (const auto& v : array)
        if (auto i = as_i32(v)) out.push_back(*i);
    return out;
}

core::Task<IpcResult<ct::DocumentSpecifier>> board_context(IpcClient& client) {
    cc::GetOpenDocuments req;
    req.set_type(ct::DOCTYPE_PCB);
    auto r = co_await client.request<cc::GetOpenDocumentsResponse>(req);
    if (!r) {
        // With the PCB editor closed no handler takes the request at all.
        if (r.error().is_api_status("AS_UNHANDLED")) co_return IpcError::no_open_board();
        co_return r.error();
    }
    if (r->documents_size() == 0) co_return IpcError::no_open_board();
    if (r->documents_size() > 1) {
        std::vector<std::string> names;
        for (const auto& d : r->documents())
            names.push_back(d.identifier_case() == ct::DocumentSpecifier::kBoardFilename ? d.board_filename()
                                                                                          : std::string("<unknown>"));
        co_return IpcError::several_boards(std::move(names));
    }
    co_return std::move(*r->mutable_documents(0));
}

core::Task<IpcResult<ct::ItemHeader>> item_header(IpcClient& client) {
    auto board = co_await board_context(client);
    if (!board) co_return board.error();
    ct::ItemHeader header;
    *header.mutable_document() = std::move(*board);
    co_return header;
}

namespace {

using Body = core::Task<json> (*)(IpcClient&, const json&);

struct Entry {
    std::string_view name;
    Body body;
};

template <core::Task<json> (*F)(IpcClient&)>
core::Task<json> without_args(IpcClient& c, const json&) {
    return F(c);
}

const std::array<Entry, 15> commands{{
    {"ipc_ping", &without_args<ping>},
    {"ipc_get_version", &without_args<get_version>},
    {"ipc_refresh", &without_args<refresh>},
    {"ipc_get_nets", &without_args<get_nets>},
    {"ipc_get_all_items", &without_args<get_all_items>},
    {"ipc_get_selection", &without_args<get_selection>},
    {"ipc_clear_selection", &without_args<clear_selection>},
    {"ipc_get_board_layers", &without_args<get_board_layers>},
    {"ipc_get_items_by_net", &get_items_by_net},
    {"ipc_interactive_move", &interactive_move},
    {"ipc_get_active_layer", &without_args<get_active_layer>},
    {"ipc_set_active_layer", &set_active_layer},
    {"ipc_delete_items", &delete_items},
    {"ipc_refill_zones", &refill_zones},
    {"ipc_get_board_stackup", &without_args<get_board_stackup>},
}};

}  // namespace

core::Task<std::optional<json>> run_command(IpcClient& client, const std::string& name, const json& args) {
    for (const auto& entry : commands)
        if (entry.name == name) co_return co_await entry.body(client, args);
    co_return std::nullopt;
}

}  // namespace vorn::kicad_ipc
