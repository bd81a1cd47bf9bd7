#include "kicad/board_json.hpp"

#include "kicad/ipc_endpoint.hpp"

#include <fmt/format.h>

#include <cmath>
#include <string_view>

namespace vorn::kicad_ipc {

namespace bt = kiapi::board::types;
namespace ct = kiapi::common::types;

namespace {

std::string unknown_word(std::int32_t v) { return fmt::format("Unknown({})", v); }

template <class M>
bool try_decode(const google::protobuf::Any& any, std::optional<IpcResult<BoardItem>>& out) {
    static const std::string url = type_url_of_name(M::descriptor()->full_name());
    if (any.type_url() != url) return false;
    M m;
    if (!m.ParseFromString(any.value())) {
        out.emplace(IpcError::decode_failed("failed to decode " + M::descriptor()->full_name()));
    } else {
        out.emplace(BoardItem(std::move(m)));
    }
    return true;
}

json point(bool present, const ct::Vector2& v) {
    if (!present) return nullptr;
    return json{{"x", v.x_nm()}, {"y", v.y_nm()}};
}

json length(bool present, const ct::Distance& d) {
    if (!present) return nullptr;
    return d.value_nm();
}

json id_of(bool present, const ct::KIID& id) {
    if (!present) return nullptr;
    return id.value();
}

json net_of(bool present, const bt::Net& net) {
    if (!present) return nullptr;
    return json{{"code", net.has_code() ? net.code().value() : 0}, {"name", net.name()}};
}

json text_of(bool present, const ct::Text& t) {
    if (!present) return nullptr;
    return t.text();
}

// "Kind(Message { fields })": the kind word, then the attribute message with its set fields.
std::string rendering(std::string_view kind, const google::protobuf::Message& attributes) {
    const std::string fields = attributes.ShortDebugString();
    if (fields.empty()) return fmt::format("{}({} {{}})", kind, attributes.GetDescriptor()->name());
    return fmt::format("{}({} {{ {} }})", kind, attributes.GetDescriptor()->name(), fields);
}

json geometry_kind(const bt::BoardGraphicShape& s) {
    if (!s.has_shape()) return nullptr;
    const auto& g = s.shape();
    switch (g.geometry_case()) {
        case ct::GraphicShape::kSegment: return rendering("Segment", g.segment());
        case ct::GraphicShape::kRectangle: return rendering("Rectangle", g.rectangle());
        case ct::GraphicShape::kArc: return rendering("Arc", g.arc());
        case ct::GraphicShape::kCircle: return rendering("Circle", g.circle());
        case ct::GraphicShape::kPolygon: return rendering("Polygon", g.polygon());
        case ct::GraphicShape::kBezier: return rendering("Bezier", g.bezier());
        case ct::GraphicShape::GEOMETRY_NOT_SET: break;
    }
    return nullptr;
}

json style_kind(const bt::Dimension& d) {
    switch (d.dimension_style_case()) {
        case bt::Dimension::kAligned: return rendering("Aligned", d.aligned());
        case bt::Dimension::kOrthogonal: return rendering("Orthogonal", d.orthogonal());
        case bt::Dimension::kRadial: return rendering("Radial", d.radial());
        case bt::Dimension::kLeader: return rendering("Leader", d.leader());
        case bt::Dimension::kCenter: return rendering("Center", d.center());
        case bt::Dimension::DIMENSION_STYLE_NOT_SET: break;
    }
    return nullptr;
}

struct ToJson {
    json operator()(const bt::Track& t) const {
        return {{"end_nm", point(t.has_end(), t.end())},     {"id", id_of(t.has_id(), t.id())},
                {"layer", layer_name(t.layer())},            {"net", net_of(t.has_net(), t.net())},
                {"start_nm", point(t.has_start(), t.start())}, {"type", "track"},
                {"width_nm", length(t.has_width(), t.width())}};
    }
    json operator()(const bt::Arc& a) const {
        return {{"end_nm", point(a.has_end(), a.end())},     {"id", id_of(a.has_id(), a.id())},
                {"layer", layer_name(a.layer())},            {"net", net_of(a.has_net(), a.net())},
                {"start_nm", point(a.has_start(), a.start())}, {"type", "arc"},
                {"width_nm", length(a.has_width(), a.width())}};
    }
    json operator()(const bt::Via& v) const {
        return {{"id", id_of(v.has_id(), v.id())},
                {"net", net_of(v.has_net(), v.net())},
                {"position_nm", point(v.has_position(), v.position())},
                {"type", "via"},
                {"via_type", via_type_text(v.type())}};
    }
    json operator()(const bt::FootprintInstance& f) const {
        json reference = nullptr;
        if (f.has_reference_field() && f.reference_field().has_text() && f.reference_field().text().has_text() &&
            !f.reference_field().text().text().text().empty())
            reference = f.reference_field().text().text().text();
        json orientation = nullptr;
        if (f.has_orientation() && std::isfinite(f.orientation().value_degrees()))
            orientation = f.orientation().value_degrees();
        static const std::string pad_url = type_url_of_name(bt::Pad::descriptor()->full_name());
        std::uint64_t pads = 0;
        if (f.has_definition())
            for (const auto& item : f.definition().items())
                if (item.type_url() == pad_url) ++pads;
        return {{"id", id_of(f.has_id(), f.id())},
                {"layer", layer_name(f.layer())},
                {"layer_id", static_cast<std::int32_t>(f.layer())},
                {"orientation_deg", orientation},
                {"pad_count", pads},
                {"position_nm", point(f.has_position(), f.position())},
                {"reference", reference},
                {"type", "footprint"}};
    }
    json operator()(const bt::Pad& p) const {
        return {{"id", id_of(p.has_id(), p.id())},
                {"net", net_of(p.has_net(), p.net())},
                {"number", p.number()},
                {"pad_type", pad_type_text(p.type())},
                {"position_nm", point(p.has_position(), p.position())},
                {"type", "pad"}};
    }
    json operator()(const bt::BoardGraphicShape& s) const {
        return {{"geometry_kind", geometry_kind(s)},
                {"id", id_of(s.has_id(), s.id())},
                {"layer", layer_name(s.layer())},
                {"type", "graphic_shape"}};
    }
    json operator()(const bt::BoardText& t) const {
        return {{"id", id_of(t.has_id(), t.id())},
                {"layer", layer_name(t.layer())},
                {"text", text_of(t.has_text(), t.text())},
                {"type", "board_text"}};
    }
    json operator()(const bt::BoardTextBox& t) const {
        json text = nullptr;
        if (t.has_textbox()) text = t.textbox().text();
        return {{"id", id_of(t.has_id(), t.id())},
                {"layer", layer_name(t.layer())},
                {"text", text},
                {"type", "board_text_box"}};
    }
    json operator()(const bt::Field& f) const {
        json text = nullptr;
        if (f.has_text() && f.text().has_text()) text = f.text().text().text();
        return {{"name", f.name()}, {"text", text}, {"type", "field"}, {"visible", f.visible()}};
    }
    json operator()(const bt::Zone& z) const {
        return {{"filled", z.filled()},
                {"id", id_of(z.has_id(), z.id())},
                {"layer_count", static_cast<std::uint64_t>(z.layers_size())},
                {"name", z.name()},
                {"type", "zone"},
                {"zone_type", zone_type_text(z.type())}};
    }
    json operator()(const bt::Dimension& d) const {
        return {{"id", id_of(d.has_id(), d.id())},
                {"layer", layer_name(d.layer())},
                {"style_kind", style_kind(d)},
                {"text", text_of(d.has_text(), d.text())},
                {"type", "dimension"}};
    }
    json operator()(const bt::Group& g) const {
        return {{"id", id_of(g.has_id(), g.id())},
                {"item_count", static_cast<std::uint64_t>(g.items_size())},
                {"name", g.name()},
                {"type", "group"}};
    }
    json operator()(const UnknownItem& u) const {
        return {{"raw_len", static_cast<std::uint64_t>(u.raw_len)}, {"type", "unknown"}, {"type_url", u.type_url}};
    }
};

}  // namespace

IpcResult<BoardItem> decode_item(const google::protobuf::Any& any) {
    std::optional<IpcResult<BoardItem>> out;
    try_decode<bt::Track>(any, out) || try_decode<bt::Arc>(any, out) || try_decode<bt::Via>(any, out) ||
        try_decode<bt::FootprintInstance>(any, out) || try_decode<bt::Pad>(any, out) ||
        try_decode<bt::BoardGraphicShape>(any, out) || try_decode<bt::BoardText>(any, out) ||
        try_decode<bt::BoardTextBox>(any, out) || try_decode<bt::Field>(any, out) || try_decode<bt::Zone>(any, out) ||
        try_decode<bt::Dimension>(any, out) || try_decode<bt::Group>(any, out);
    if (out) return std::move(*out);
    return BoardItem(UnknownItem{any.type_url(), any.value().size()});
}

IpcResult<std::vector<BoardItem>> decode_items(const google::protobuf::RepeatedPtrField<google::protobuf::Any>& items) {
    std::vector<BoardItem> out;
    out.reserve(static_cast<std::size_t>(items.size()));
    for (const auto& any : items) {
        auto item = decode_item(any);
        if (!item) return item.error();
        out.push_back(std::move(item).value());
    }
    return out;
}

json pcb_item_to_json(const BoardItem& item) { return std::visit(ToJson{}, item); }

json items_to_json(const std::vector<BoardItem>& items) {
    json out = json::array();
    for (const auto& item : items) out.push_back(pcb_item_to_json(item));
    return out;
}

json nets_to_json(const kiapi::board::commands::NetsResponse& nets) {
    json out = json::array();
    for (const auto& net : nets.nets())
        out.push_back({{"code", net.has_code() ? net.code().value() : 0}, {"name", net.name()}});
    return out;
}

json enabled_layers_to_json(const kiapi::board::commands::BoardEnabledLayersResponse& layers) {
    json out = json::array();
    for (int layer : layers.layers()) out.push_back({{"id", static_cast<std::int32_t>(layer)}, {"name", layer_name(layer)}});
    return out;
}

json stackup_layers_to_json(const kiapi::board::BoardStackup& stackup) {
    json out = json::array();
    for (const auto& l : stackup.layers()) {
        out.push_back({{"enabled", l.enabled()},
                       {"layer_id", static_cast<std::int32_t>(l.layer())},
                       {"layer_name", layer_name(l.layer())},
                       {"layer_type", stackup_layer_type_text(l.type())},
                       {"material_name", l.material_name()},
                       {"thickness_nm", length(l.has_thickness(), l.thickness())},
                       {"user_name", l.user_name()}});
    }
    return out;
}

std::string stackup_finish_type(const kiapi::board::BoardStackup& stackup) {
    return stackup.has_finish() ? stackup.finish().type_name() : std::string();
}

bool stackup_impedance_controlled(const kiapi::board::BoardStackup& stackup) {
    return stackup.has_impedance() && stackup.impedance().is_controlled();
}

std::string layer_name(std::int32_t layer) {
    if (static_cast<std::uint32_t>(layer) <= 98u) return bt::BoardLayer_Name(static_cast<bt::BoardLayer>(layer));
    return fmt::format("UNKNOWN_LAYER({})", layer);
}

std::string via_type_text(std::int32_t v) {
    switch (v) {
        case 1: return "Through";
        case 2: return "BlindBuried";
        case 3: return "Micro";
        case 4: return "Blind";
        case 5: return "Buried";
        default: return unknown_word(v);
    }
}

std::string pad_type_text(std::int32_t v) {
    switch (v) {
        case 1: return "Pth";
        case 2: return "Smd";
        case 3: return "EdgeConnector";
        case 4: return "Npth";
        default: return unknown_word(v);
    }
}

std::string zone_type_text(std::int32_t v) {
    switch (v) {
        case 1: return "Copper";
        case 2: return "Graphical";
        case 3: return "RuleArea";
        case 4: return "Teardrop";
        default: return unknown_word(v);
    }
}

std::string stackup_layer_type_text(std::int32_t v) {
    switch (v) {
        case 1: return "Copper";
        case 2: return "Dielectric";
        case 3: return "Silkscreen";
        case 4: return "SolderMask";
        case 5: return "SolderPaste";
        case 7: return "Undefined";
        default: return unknown_word(v);
    }
}

}  // namespace vorn::kicad_ipc
