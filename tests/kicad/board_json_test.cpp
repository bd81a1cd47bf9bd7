// Board items, nets, layers and stack-up as JSON.
#include "kicad/board_json.hpp"

#include "kicad/ipc_endpoint.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace vorn::kicad_ipc {
namespace {

namespace bt = kiapi::board::types;
namespace ct = kiapi::common::types;

template <class M>
google::protobuf::Any pack(const M& m) {
    google::protobuf::Any a;
    a.PackFrom(m);
    return a;
}

std::string item_json(const google::protobuf::Any& any) {
    auto item = decode_item(any);
    EXPECT_TRUE(item.ok());
    if (!item) return item.error().text();
    return pcb_item_to_json(*item).dump();
}

template <class M>
std::string item_json(const M& m) {
    return item_json(pack(m));
}

void set_point(ct::Vector2* v, std::int64_t x, std::int64_t y) {
    v->set_x_nm(x);
    v->set_y_nm(y);
}

bt::Net net(int code, const std::string& name) {
    bt::Net n;
    n.mutable_code()->set_value(code);
    n.set_name(name);
    return n;
}

TEST(KicadBoardJson, TracksAndArcs) {
    bt::Track t;
    t.mutable_id()->set_value("t1");
    set_point(t.mutable_start(), 1, -2);
    set_point(t.mutable_end(), 3000000000, 4);
    t.mutable_width()->set_value_nm(250000);
    t.set_layer(bt::BL_F_Cu);
    *t.mutable_net() = net(5, "GND");
    EXPECT_EQ(item_json(t),
              R"~({"end_nm":{"x":3000000000,"y":4},"id":"t1","layer":"BL_F_Cu","net":{"code":5,"name":"GND"},)~"
              R"~("start_nm":{"x":1,"y":-2},"type":"track","width_nm":250000})~");

    // Absent points, width, id and net are null; a net without a code has code 0.
    bt::Track bare;
    EXPECT_EQ(item_json(bare),
              R"~({"end_nm":null,"id":null,"layer":"BL_UNKNOWN","net":null,"start_nm":null,"type":"track","width_nm":null})~");
    bt::Arc a;
    a.mutable_id()->set_value("");
    set_point(a.mutable_start(), 0, 0);
    a.mutable_net()->set_name("NC");
    a.set_layer(static_cast<bt::BoardLayer>(-1));
    EXPECT_EQ(item_json(a),
              R"~({"end_nm":null,"id":"","layer":"UNKNOWN_LAYER(-1)","net":{"code":0,"name":"NC"},)~"
              R"~("start_nm":{"x":0,"y":0},"type":"arc","width_nm":null})~");
}

TEST(KicadBoardJson, ViasAndPadsWithKnownAndUnknownTypes) {
    struct Row {
        int value;
        std::string via, pad;
    };
    const std::vector<Row> rows = {{0, "Unknown(0)", "Unknown(0)"}, {1, "Through", "Pth"},
                                   {2, "BlindBuried", "Smd"},       {3, "Micro", "EdgeConnector"},
                                   {4, "Blind", "Npth"},            {5, "Buried", "Unknown(5)"},
                                   {9, "Unknown(9)", "Unknown(9)"}, {-3, "Unknown(-3)", "Unknown(-3)"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value);
        bt::Via v;
        v.set_type(static_cast<bt::ViaType>(row.value));
        set_point(v.mutable_position(), 7, 8);
        EXPECT_EQ(item_json(v), R"~({"id":null,"net":null,"position_nm":{"x":7,"y":8},"type":"via","via_type":")~" +
                                    row.via + R"~("})~");
        bt::Pad p;
        p.set_type(static_cast<bt::PadType>(row.value));
        EXPECT_EQ(item_json(p),
                  R"~({"id":null,"net":null,"number":"","pad_type":")~" + row.pad + R"~(","position_nm":null,"type":"pad"})~");
    }
    bt::Pad p;
    p.mutable_id()->set_value("p1");
    p.set_number("A1");
    *p.mutable_net() = net(-2, "");
    p.set_type(bt::PT_SMD);
    EXPECT_EQ(item_json(p),
              R"~({"id":"p1","net":{"code":-2,"name":""},"number":"A1","pad_type":"Smd","position_nm":null,"type":"pad"})~");
}

TEST(KicadBoardJson, Footprints) {
    bt::FootprintInstance f;
    f.mutable_id()->set_value("f1");
    set_point(f.mutable_position(), 10, 20);
    f.mutable_orientation()->set_value_degrees(90);
    f.set_layer(bt::BL_B_Cu);
    f.mutable_reference_field()->mutable_text()->mutable_text()->set_text("U1");
    for (int i = 0; i < 3; ++i) *f.mutable_definition()->add_items() = pack(bt::Pad{});
    *f.mutable_definition()->add_items() = pack(bt::BoardGraphicShape{});
    *f.mutable_definition()->add_items() = pack(bt::BoardText{});
    auto* lookalike = f.mutable_definition()->add_items();  // only the exact type URL counts
    lookalike->set_type_url("type.googleapis.com/kiapi.board.types.PadStack");
    EXPECT_EQ(item_json(f), R"~({"id":"f1","layer":"BL_B_Cu","layer_id":34,"orientation_deg":90.0,"pad_count":3,)~"
                            R"~("position_nm":{"x":10,"y":20},"reference":"U1","type":"footprint"})~");

    struct Row {
        const char* name;
        std::function<void(bt::FootprintInstance&)> change;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"empty reference", [](auto& m) { m.mutable_reference_field()->mutable_text()->mutable_text()->set_text(""); },
         R"~({"id":null,"layer":"BL_UNKNOWN","layer_id":0,"orientation_deg":null,"pad_count":0,"position_nm":null,"reference":null,"type":"footprint"})~"},
        {"reference without text", [](auto& m) { m.mutable_reference_field()->set_name("Reference"); },
         R"~({"id":null,"layer":"BL_UNKNOWN","layer_id":0,"orientation_deg":null,"pad_count":0,"position_nm":null,"reference":null,"type":"footprint"})~"},
        {"not finite orientation", [](auto& m) { m.mutable_orientation()->set_value_degrees(std::nan("")); },
         R"~({"id":null,"layer":"BL_UNKNOWN","layer_id":0,"orientation_deg":null,"pad_count":0,"position_nm":null,"reference":null,"type":"footprint"})~"},
        {"odd layer", [](auto& m) { m.set_layer(static_cast<bt::BoardLayer>(99)); m.mutable_orientation()->set_value_degrees(-45.5); },
         R"~({"id":null,"layer":"UNKNOWN_LAYER(99)","layer_id":99,"orientation_deg":-45.5,"pad_count":0,"position_nm":null,"reference":null,"type":"footprint"})~"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        bt::FootprintInstance m;
        row.change(m);
        EXPECT_EQ(item_json(m), row.expected);
    }
}

TEST(KicadBoardJson, ShapesTextsAndFields) {
    bt::BoardGraphicShape s;
    s.mutable_id()->set_value("s1");
    s.set_layer(bt::BL_Edge_Cuts);
    auto* seg = s.mutable_shape()->mutable_segment();
    set_point(seg->mutable_start(), 1, 2);
    set_point(seg->mutable_end(), 3, 4);
    EXPECT_EQ(item_json(s),
              R"~({"geometry_kind":"Segment(GraphicSegmentAttributes { start { x_nm: 1 y_nm: 2 } end { x_nm: 3 y_nm: 4 } })",)~"
              R"~("id":"s1","layer":"BL_Edge_Cuts","type":"graphic_shape"})~");

    struct Geometry {
        std::function<void(ct::GraphicShape&)> set;
        std::string prefix;
    };
    const std::vector<Geometry> geometries = {
        {[](auto& g) { g.mutable_rectangle()->mutable_corner_radius()->set_value_nm(5); }, "Rectangle(GraphicRectangleAttributes {"},
        {[](auto& g) { g.mutable_arc(); }, "Arc(GraphicArcAttributes {"},
        {[](auto& g) { g.mutable_circle(); }, "Circle(GraphicCircleAttributes {"},
        {[](auto& g) { g.mutable_polygon()->add_polygons(); }, "Polygon(PolySet {"},
        {[](auto& g) { g.mutable_bezier(); }, "Bezier(GraphicBezierAttributes {"},
    };
    for (const auto& g : geometries) {
        SCOPED_TRACE(g.prefix);
        bt::BoardGraphicShape m;
        g.set(*m.mutable_shape());
        auto j = pcb_item_to_json(*decode_item(pack(m)));
        const auto kind = j["geometry_kind"].get<std::string>();
        EXPECT_EQ(kind.rfind(g.prefix, 0), 0u) << kind;
        EXPECT_EQ(kind.back(), ')');
    }
    bt::BoardGraphicShape no_geometry;
    no_geometry.mutable_shape();
    EXPECT_EQ(item_json(no_geometry), R"~({"geometry_kind":null,"id":null,"layer":"BL_UNKNOWN","type":"graphic_shape"})~");
    EXPECT_EQ(item_json(bt::BoardGraphicShape{}),
              R"~({"geometry_kind":null,"id":null,"layer":"BL_UNKNOWN","type":"graphic_shape"})~");

    bt::BoardText t;
    t.mutable_text()->set_text("a\\b");
    t.set_layer(bt::BL_F_SilkS);
    EXPECT_EQ(item_json(t), R"~({"id":null,"layer":"BL_F_SilkS","text":"a\\b","type":"board_text"})~");
    EXPECT_EQ(item_json(bt::BoardText{}), R"~({"id":null,"layer":"BL_UNKNOWN","text":null,"type":"board_text"})~");
    bt::BoardText empty_text;
    empty_text.mutable_text();
    EXPECT_EQ(item_json(empty_text), R"~({"id":null,"layer":"BL_UNKNOWN","text":"","type":"board_text"})~");

    bt::BoardTextBox box;
    box.mutable_id()->set_value("b1");
    box.mutable_textbox()->set_text("note");
    box.set_layer(bt::BL_User_45);
    EXPECT_EQ(item_json(box), R"~({"id":"b1","layer":"BL_User_45","text":"note","type":"board_text_box"})~");
    EXPECT_EQ(item_json(bt::BoardTextBox{}), R"~({"id":null,"layer":"BL_UNKNOWN","text":null,"type":"board_text_box"})~");

    bt::Field f;
    f.set_name("Value");
    f.mutable_text()->mutable_text()->set_text("10k");
    f.set_visible(true);
    EXPECT_EQ(item_json(f), R"~({"name":"Value","text":"10k","type":"field","visible":true})~");
    bt::Field bare_field;
    bare_field.mutable_text();  // a BoardText without its Text
    EXPECT_EQ(item_json(bare_field), R"~({"name":"","text":null,"type":"field","visible":false})~");
}

TEST(KicadBoardJson, ZonesDimensionsAndGroups) {
    bt::Zone z;
    z.mutable_id()->set_value("z1");
    z.set_type(bt::ZT_RULE_AREA);
    z.add_layers(bt::BL_F_Cu);
    z.add_layers(bt::BL_B_Cu);
    z.set_name("keepout");
    z.set_filled(true);
    EXPECT_EQ(item_json(z),
              R"~({"filled":true,"id":"z1","layer_count":2,"name":"keepout","type":"zone","zone_type":"RuleArea"})~");
    const std::vector<std::pair<int, std::string>> zone_types = {
        {0, "Unknown(0)"}, {1, "Copper"}, {2, "Graphical"}, {4, "Teardrop"}, {5, "Unknown(5)"}};
    for (const auto& [value, text] : zone_types) {
        bt::Zone m;
        m.set_type(static_cast<bt::ZoneType>(value));
        EXPECT_EQ(pcb_item_to_json(*decode_item(pack(m)))["zone_type"], text);
    }

    bt::Dimension d;
    d.mutable_id()->set_value("d1");
    d.set_layer(bt::BL_Cmts_User);
    d.mutable_text()->set_text("10 mm");
    d.mutable_leader()->set_border_style(static_cast<bt::DimensionTextBorderStyle>(2));
    EXPECT_EQ(item_json(d),
              R"~({"id":"d1","layer":"BL_Cmts_User","style_kind":"Leader(LeaderDimensionAttributes { border_style: DTBS_RECTANGLE })",)~"
              R"~("text":"10 mm","type":"dimension"})~");
    bt::Dimension odd;
    odd.mutable_orthogonal()->set_alignment(static_cast<ct::AxisAlignment>(7));  // a value this schema lacks
    EXPECT_EQ(pcb_item_to_json(*decode_item(pack(odd)))["style_kind"],
              "Orthogonal(OrthogonalDimensionAttributes { alignment: 7 })");
    for (auto set : std::vector<std::function<void(bt::Dimension&)>>{
             [](auto& m) { m.mutable_aligned(); }, [](auto& m) { m.mutable_radial(); },
             [](auto& m) { m.mutable_center(); }}) {
        bt::Dimension m;
        set(m);
        const auto kind = pcb_item_to_json(*decode_item(pack(m)))["style_kind"].get<std::string>();
        EXPECT_TRUE(kind.ends_with(" {})")) << kind;
    }
    EXPECT_EQ(item_json(bt::Dimension{}),
              R"~({"id":null,"layer":"BL_UNKNOWN","style_kind":null,"text":null,"type":"dimension"})~");

    bt::Group g;
    g.mutable_id()->set_value("g1");
    g.set_name("amp");
    g.add_items()->set_value("a");
    g.add_items()->set_value("b");
    EXPECT_EQ(item_json(g), R"~({"id":"g1","item_count":2,"name":"amp","type":"group"})~");
}

TEST(KicadBoardJson, UnknownKindsKeepTheirTypeUrlAndLength) {
    google::protobuf::Any barcode;
    barcode.set_type_url("type.googleapis.com/kiapi.board.types.Barcode");
    barcode.set_value(std::string("\x0a\x03xyz", 5));
    EXPECT_EQ(item_json(barcode), R"~({"raw_len":5,"type":"unknown","type_url":"type.googleapis.com/kiapi.board.types.Barcode"})~");

    // The match is exact: another prefix or a different case is not a track.
    for (const std::string url : {"kiapi.board.types.Track", "type.googleapis.com/kiapi.board.types.track",
                                  "type.googleapis.com/kiapi.board.types.Track2"}) {
        google::protobuf::Any a;
        a.set_type_url(url);
        a.set_value(std::string(1, '\xff'));  // not even valid protobuf: never decoded
        EXPECT_EQ(item_json(a), R"~({"raw_len":1,"type":"unknown","type_url":")~" + url + R"~("})~");
    }

    google::protobuf::Any broken = pack(bt::Track{});
    broken.set_value("\x0a\x09");
    auto item = decode_item(broken);
    ASSERT_FALSE(item.ok());
    EXPECT_EQ(format_error(item.error()), "protobuf decode failed: failed to decode kiapi.board.types.Track");
}

TEST(KicadBoardJson, ItemsOfANewerKicadWithExtraFieldsConvertAsBefore) {
    bt::Track t;
    t.mutable_id()->set_value("t1");
    t.set_layer(bt::BL_B_Cu);
    auto any = pack(t);
    const std::string before = item_json(any);
    // A later Track carries field 8 (its parent) and some field number far beyond today's.
    any.set_value(any.value() + std::string("\x42\x04\x0a\x02p1", 6) + std::string("\xf8\x06\x01", 3));
    EXPECT_EQ(item_json(any), before);

    bt::Pad p;
    p.set_number("1");
    auto pad = pack(p);
    pad.set_value(pad.value() + std::string("\x60\x01\x6a\x02pp", 6));  // fields 12 and 13
    EXPECT_EQ(item_json(pad), R"~({"id":null,"net":null,"number":"1","pad_type":"Unknown(0)","position_nm":null,"type":"pad"})~");
}

TEST(KicadBoardJson, LayerNames) {
    const std::vector<std::pair<int, std::string>> rows = {
        {0, "BL_UNKNOWN"},   {1, "BL_UNDEFINED"}, {2, "BL_UNSELECTED"}, {3, "BL_F_Cu"},
        {4, "BL_In1_Cu"},    {33, "BL_In30_Cu"},  {34, "BL_B_Cu"},      {35, "BL_B_Adhes"},
        {42, "BL_F_Mask"},   {47, "BL_Edge_Cuts"}, {52, "BL_F_Fab"},    {53, "BL_User_1"},
        {61, "BL_User_9"},   {62, "BL_Rescue"},   {63, "BL_User_10"},   {98, "BL_User_45"},
        {99, "UNKNOWN_LAYER(99)"}, {-1, "UNKNOWN_LAYER(-1)"}, {2147483647, "UNKNOWN_LAYER(2147483647)"}};
    for (const auto& [value, name] : rows) EXPECT_EQ(layer_name(value), name) << value;
}

TEST(KicadBoardJson, ListsNetsLayersAndStackup) {
    EXPECT_EQ(items_to_json({}).dump(), "[]");
    kiapi::board::commands::NetsResponse nets;
    EXPECT_EQ(nets_to_json(nets).dump(), "[]");
    *nets.add_nets() = net(2, "B");
    nets.add_nets()->set_name("A");
    EXPECT_EQ(nets_to_json(nets).dump(), R"~([{"code":2,"name":"B"},{"code":0,"name":"A"}])~");

    kiapi::board::commands::BoardEnabledLayersResponse layers;
    layers.add_layers(bt::BL_B_Cu);
    layers.add_layers(bt::BL_F_Cu);
    layers.add_layers(static_cast<bt::BoardLayer>(120));
    EXPECT_EQ(enabled_layers_to_json(layers).dump(),
              R"~([{"id":34,"name":"BL_B_Cu"},{"id":3,"name":"BL_F_Cu"},{"id":120,"name":"UNKNOWN_LAYER(120)"}])~");

    kiapi::board::BoardStackup stackup;
    EXPECT_EQ(stackup_finish_type(stackup), "");
    EXPECT_FALSE(stackup_impedance_controlled(stackup));
    stackup.mutable_impedance();
    EXPECT_FALSE(stackup_impedance_controlled(stackup));
    stackup.mutable_impedance()->set_is_controlled(true);
    stackup.mutable_finish()->set_type_name("ENIG");
    EXPECT_EQ(stackup_finish_type(stackup), "ENIG");
    EXPECT_TRUE(stackup_impedance_controlled(stackup));

    const std::vector<std::pair<int, std::string>> types = {
        {0, "Unknown(0)"}, {1, "Copper"}, {2, "Dielectric"}, {3, "Silkscreen"}, {4, "SolderMask"},
        {5, "SolderPaste"}, {6, "Unknown(6)"}, {7, "Undefined"}, {8, "Unknown(8)"}};
    for (const auto& [value, text] : types) EXPECT_EQ(stackup_layer_type_text(value), text) << value;

    auto* l = stackup.add_layers();
    l->mutable_thickness()->set_value_nm(35000);
    l->set_layer(bt::BL_F_Cu);
    l->set_enabled(true);
    l->set_type(kiapi::board::BSLT_COPPER);
    l->set_material_name("copper");
    auto* d = stackup.add_layers();
    d->set_type(static_cast<kiapi::board::BoardStackupLayerType>(6));
    d->set_user_name("core");
    EXPECT_EQ(stackup_layers_to_json(stackup).dump(),
              R"~([{"enabled":true,"layer_id":3,"layer_name":"BL_F_Cu","layer_type":"Copper","material_name":"copper",)~"
              R"~("thickness_nm":35000,"user_name":""},{"enabled":false,"layer_id":0,"layer_name":"BL_UNKNOWN",)~"
              R"~("layer_type":"Unknown(6)","material_name":"","thickness_nm":null,"user_name":"core"}])~");
}

}  // namespace
}  // namespace vorn::kicad_ipc
