// The fifteen commands against the fake KiCad: the requests they send, their argument rules and
// their exact replies.
#include "kicad_fixture.hpp"

#include "kiapi/board/board_commands.pb.h"
#include "kiapi/common/commands/base_commands.pb.h"
#include "kiapi/common/commands/editor_commands.pb.h"
#include "kiapi/common/envelope.pb.h"

#include <google/protobuf/empty.pb.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace vorn::test {
namespace {

namespace cc = kiapi::common::commands;
namespace ct = kiapi::common::types;
namespace bc = kiapi::board::commands;
namespace bt = kiapi::board::types;
namespace api = kiapi::common;

constexpr const char* busy_text = "KiCad is busy and cannot respond to API requests right now";

struct Case {
    std::string name;
    std::string command;
    json args;
    std::function<void(FakeKicad&)> script;  // on top of one open board
    std::string expected;                     // the record as JSON text
    std::vector<std::string> requests;        // the command's requests by short name, health pings excluded
    std::function<void(const FakeKicad&)> check = {};
};

std::string short_name(const std::string& full) { return full.substr(full.rfind('.') + 1); }

class KicadCommands : public KicadTest {
protected:
    void run_cases(const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            run_async(kicad_ipc::disconnect());
            auto& fake = start_board();
            if (c.script) c.script(fake);
            EXPECT_EQ(run(c.command, c.args).dump(), c.expected);
            std::vector<std::string> names;
            for (auto& n : fake.names()) names.push_back(short_name(n));
            EXPECT_EQ(names, c.requests);
            if (c.check) c.check(fake);
        }
    }
};

template <class M>
M last(const FakeKicad& fake, const std::string& name) {
    auto reqs = fake.requests_named(name);
    EXPECT_FALSE(reqs.empty()) << name;
    return reqs.empty() ? M{} : reqs.back().decode<M>();
}

ct::DocumentSpecifier the_board() {
    ct::DocumentSpecifier d;
    d.set_type(ct::DOCTYPE_PCB);
    d.set_board_filename(board_file);
    return d;
}

template <class M>
google::protobuf::Any pack(const M& m) {
    google::protobuf::Any a;
    a.PackFrom(m);
    return a;
}

cc::GetItemsResponse items_reply(std::vector<google::protobuf::Any> items, int status = ct::IRS_OK) {
    cc::GetItemsResponse r;
    r.set_status(static_cast<ct::ItemRequestStatus>(status));
    for (auto& i : items) *r.add_items() = std::move(i);
    return r;
}

bt::Track track(const std::string& id) {
    bt::Track t;
    t.mutable_id()->set_value(id);
    t.set_layer(bt::BL_F_Cu);
    return t;
}

const std::string track_json(const std::string& id) {
    return R"~({"end_nm":null,"id":")~" + id +
           R"~(","layer":"BL_F_Cu","net":null,"start_nm":null,"type":"track","width_nm":null})~";
}

bt::Net net(int code, const std::string& name) {
    bt::Net n;
    n.mutable_code()->set_value(code);
    n.set_name(name);
    return n;
}

std::string ok(const std::string& data, const std::string& output) {
    return R"~({"data":)~" + data + R"~(,"output":")~" + output + R"~(","success":true})~";
}

std::string fail(const std::string& error) { return json{{"error", error}, {"success", false}}.dump(); }

const std::string get_items = "kiapi.common.commands.GetItems";
const std::string open_docs = "kiapi.common.commands.GetOpenDocuments";

// ---- commands without a board ----------------------------------------------------------------

TEST_F(KicadCommands, PingVersionAndRefresh) {
    cc::GetVersionResponse version;
    version.mutable_version()->set_major(4294967295u);
    version.mutable_version()->set_minor(0);
    version.mutable_version()->set_patch(7);
    version.mutable_version()->set_full_version("10.0.7-1");
    run_cases({
        {"ping", "ipc_ping", nullptr, nullptr, ok(R"~({"connected":true})~", "KiCad IPC: pong"), {"Ping"}},
        {"ping refused", "ipc_ping", nullptr,
         [](auto& f) {
             auto r = FakeReply::error(api::AS_NOT_READY, "KiCad is not ready to reply");
             r.with_header = false;
             f.on("kiapi.common.commands.Ping", r);
         },
         fail("Ping failed: API error [AS_NOT_READY]: KiCad is not ready to reply"), {"Ping"}},
        {"version", "ipc_get_version", nullptr,
         [&](auto& f) {
             f.remove(open_docs);  // no board needed
             f.on("kiapi.common.commands.GetVersion", FakeReply::ok(version));
         },
         ok(R"~({"full_version":"10.0.7-1","major":4294967295,"minor":0,"patch":7})~", "KiCad 10.0.7-1"),
         {"GetVersion"}},
        {"refresh", "ipc_refresh", json::array(),
         [](auto& f) {
             f.remove(open_docs);
             f.on("kiapi.common.commands.RefreshEditor", FakeReply::ok_empty());
         },
         ok("{}", "Editor refreshed"), {"RefreshEditor"},
         [](const FakeKicad& f) {
             EXPECT_EQ(last<cc::RefreshEditor>(f, "kiapi.common.commands.RefreshEditor").frame(), ct::FT_PCB_EDITOR);
         }},
        {"refresh without handler (10.0.0)", "ipc_refresh", nullptr, nullptr,
         fail("refresh failed: API error [AS_UNHANDLED]: no handler available for request of type "
              "kiapi.common.commands.RefreshEditor"),
         {"RefreshEditor"}},
    });
}

// ---- board context ---------------------------------------------------------------------------

TEST_F(KicadCommands, BoardContextIsAskedForAndPassedBack) {
    cc::GetOpenDocumentsResponse with_project;
    auto* doc = with_project.add_documents();
    *doc = the_board();
    doc->mutable_project()->set_name("demo");
    doc->mutable_project()->set_path("/home/u/demo");
    cc::GetOpenDocumentsResponse two;
    *two.add_documents() = the_board();
    two.add_documents()->set_type(ct::DOCTYPE_PCB);
    bc::NetsResponse nets;
    *nets.add_nets() = net(1, "GND");
    nets.add_nets()->set_name("C:\\x");
    const auto nets_reply = FakeReply::ok(nets);
    run_cases({
        {"nets", "ipc_get_nets", nullptr,
         [&](auto& f) {
             f.on(open_docs, FakeReply::ok(with_project));
             f.on("kiapi.board.commands.GetNets", nets_reply);
         },
         ok(R"~({"nets":[{"code":1,"name":"GND"},{"code":0,"name":"C:\\x"}]})~", "2 net(s)"),
         {"GetOpenDocuments", "GetNets"},
         [&](const FakeKicad& f) {
             EXPECT_EQ(last<cc::GetOpenDocuments>(f, open_docs).type(), ct::DOCTYPE_PCB);
             EXPECT_EQ(last<bc::GetNets>(f, "kiapi.board.commands.GetNets").board().SerializeAsString(),
                       with_project.documents(0).SerializeAsString());
         }},
        {"editor closed", "ipc_get_nets", nullptr, [](auto& f) { f.remove(open_docs); },
         fail("get_nets failed: No board is open in KiCad pcbnew"), {"GetOpenDocuments"}},
        {"no document", "ipc_get_nets", nullptr,
         [](auto& f) { f.on(open_docs, FakeReply::ok(cc::GetOpenDocumentsResponse{})); },
         fail("get_nets failed: No board is open in KiCad pcbnew"), {"GetOpenDocuments"}},
        {"two boards", "ipc_get_board_stackup", nullptr, [&](auto& f) { f.on(open_docs, FakeReply::ok(two)); },
         fail("get_board_stackup failed: multiple PCB documents are open; unable to choose one board context: "
              "[\"demo.kicad_pcb\", \"<unknown>\"]"),
         {"GetOpenDocuments"}},
        {"busy", "ipc_get_nets", nullptr,
         [](auto& f) { f.on(open_docs, FakeReply::error(api::AS_BUSY, busy_text)); },
         fail(std::string("get_nets failed: API error [AS_BUSY]: ") + busy_text), {"GetOpenDocuments"}},
        {"board named differently", "ipc_get_nets", nullptr,
         [](auto& f) {
             f.on("kiapi.board.commands.GetNets",
                  FakeReply::error(api::AS_BAD_REQUEST, "the requested document demo.kicad_pcb is not open"));
         },
         fail("get_nets failed: API error [AS_BAD_REQUEST]: the requested document demo.kicad_pcb is not open"),
         {"GetOpenDocuments", "GetNets"}},
    });
}

// ---- items -----------------------------------------------------------------------------------

FakeHandler by_type(std::function<FakeReply(int)> answer) {
    return [answer](const FakeRequest& r) {
        auto req = r.decode<cc::GetItems>();
        return answer(req.types_size() == 1 ? req.types(0) : -1);
    };
}

bool unserved(int type) {
    for (int t : {4, 5, 6, 9, 10, 14, 15})
        if (t == type) return true;
    return false;
}

FakeReply not_valid() { return FakeReply::error(api::AS_BAD_REQUEST, "none of the requested types are valid for a Board object"); }

std::vector<std::string> all_items_requests(std::size_t types) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < types; ++i) {
        out.push_back("GetOpenDocuments");
        out.push_back("GetItems");
    }
    return out;
}

std::string summary(const std::map<int, int>& counts) {
    static const std::vector<std::pair<int, std::string>> table = {
        {1, "KOT_PCB_FOOTPRINT"}, {2, "KOT_PCB_PAD"},        {3, "KOT_PCB_SHAPE"},      {4, "KOT_PCB_REFERENCE_IMAGE"},
        {5, "KOT_PCB_FIELD"},     {6, "KOT_PCB_GENERATOR"},  {7, "KOT_PCB_TEXT"},       {8, "KOT_PCB_TEXTBOX"},
        {9, "KOT_PCB_TABLE"},     {10, "KOT_PCB_TABLECELL"}, {11, "KOT_PCB_TRACE"},     {12, "KOT_PCB_VIA"},
        {13, "KOT_PCB_ARC"},      {14, "KOT_PCB_MARKER"},    {15, "KOT_PCB_DIMENSION"}, {16, "KOT_PCB_ZONE"},
        {17, "KOT_PCB_GROUP"},    {52, "KOT_PCB_BARCODE"}};
    json out = json::array();
    for (auto& [code, name] : table) {
        auto it = counts.find(code);
        out.push_back({{"count", it == counts.end() ? 0 : it->second}, {"type_code", code}, {"type_name", name}});
    }
    return out.dump();
}

TEST_F(KicadCommands, AllItemsWalksEveryTypeAndSkipsTheUnservedOnes) {
    // Eighteen requests in a row: each gets a limit no loaded machine reaches (the fixture's 1 s
    // is for the time-out cases).
    core::Timings t = core::timings();
    t.kicad_request_timeout = std::chrono::seconds(60);
    core::set_timings(t);
    bt::FootprintInstance fp;
    fp.mutable_id()->set_value("fp");
    google::protobuf::Any barcode;
    barcode.set_type_url("type.googleapis.com/kiapi.board.types.Barcode");
    barcode.set_value("abc");
    const std::string fp_json =
        R"~({"id":"fp","layer":"BL_UNKNOWN","layer_id":0,"orientation_deg":null,"pad_count":0,"position_nm":null,"reference":null,"type":"footprint"})~";
    const std::string barcode_json =
        R"~({"raw_len":3,"type":"unknown","type_url":"type.googleapis.com/kiapi.board.types.Barcode"})~";
    auto board = [&](int type) {
        if (unserved(type)) return not_valid();
        if (type == 1) return FakeReply::ok(items_reply({pack(fp)}));
        if (type == 11) return FakeReply::ok(items_reply({pack(track("t1")), pack(track("t2"))}));
        if (type == 52) return FakeReply::ok(items_reply({barcode}));
        return FakeReply::ok(items_reply({}));
    };
    const std::string items = "[" + fp_json + "," + track_json("t1") + "," + track_json("t2") + "," + barcode_json + "]";
    run_cases({
        {"kicad 10", "ipc_get_all_items", nullptr, [&](auto& f) { f.on(get_items, by_type(board)); },
         ok(R"~({"items":)~" + items + R"~(,"summary":)~" + summary({{1, 1}, {11, 2}, {52, 1}}) + "}",
            "4 item(s) across 18 type(s)"),
         all_items_requests(18),
         [](const FakeKicad& f) {
             std::vector<int> types;
             for (auto& r : f.requests_named(get_items)) {
                 auto req = r.decode<cc::GetItems>();
                 EXPECT_EQ(req.types_size(), 1);
                 EXPECT_EQ(req.header().document().SerializeAsString(), the_board().SerializeAsString());
                 types.push_back(req.types(0));
             }
             EXPECT_EQ(types, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 52}));
         }},
        {"kicad 9: barcodes unknown and unhandled", "ipc_get_all_items", nullptr,
         [&](auto& f) {
             f.on(get_items, by_type([&](int type) {
                      if (type == 52) return FakeReply::error(api::AS_UNHANDLED, "no handler");
                      return board(type);
                  }));
         },
         ok(R"~({"items":[)~" + fp_json + "," + track_json("t1") + "," + track_json("t2") + R"~(],"summary":)~" +
                summary({{1, 1}, {11, 2}}) + "}",
            "3 item(s) across 18 type(s)"),
         all_items_requests(18)},
        {"board without vias", "ipc_get_all_items", nullptr,
         [&](auto& f) { f.on(get_items, by_type([](int) { return FakeReply::ok(items_reply({})); })); },
         ok(R"~({"items":[],"summary":)~" + summary({}) + "}", "0 item(s) across 18 type(s)"), all_items_requests(18)},
        {"item status", "ipc_get_all_items", nullptr,
         [&](auto& f) {
             f.on(get_items, by_type([&](int type) {
                      return type == 3 ? FakeReply::ok(items_reply({}, ct::IRS_DOCUMENT_NOT_FOUND)) : board(type);
                  }));
         },
         fail("get_all_items failed: item request status error `IRS_DOCUMENT_NOT_FOUND`"), all_items_requests(3)},
        {"busy mid-walk", "ipc_get_all_items", nullptr,
         [&](auto& f) {
             f.on(get_items, by_type([&](int type) {
                      return type == 8 ? FakeReply::error(api::AS_BUSY, busy_text) : board(type);
                  }));
         },
         fail(std::string("get_all_items failed: API error [AS_BUSY]: ") + busy_text), all_items_requests(8)},
        {"undecodable item", "ipc_get_all_items", nullptr,
         [&](auto& f) {
             auto bad = pack(track("t"));
             bad.set_value("\x0a\x7f");
             f.on(get_items, by_type([&, bad](int type) {
                      return type == 11 ? FakeReply::ok(items_reply({bad})) : board(type);
                  }));
         },
         fail("get_all_items failed: protobuf decode failed: failed to decode kiapi.board.types.Track"),
         all_items_requests(11)},
        {"no board handlers at all", "ipc_get_all_items", nullptr,
         [&](auto& f) { f.remove(get_items); },
         fail("get_all_items failed: API error [AS_UNHANDLED]: no handler available for request of type "
              "kiapi.common.commands.GetItems"),
         all_items_requests(18)},
        {"board closed mid-walk", "ipc_get_all_items", nullptr,
         [&](auto& f) {
             f.on(get_items, by_type([&](int type) {
                      return type == 7 ? FakeReply::error(api::AS_BAD_REQUEST,
                                                          "the requested document demo.kicad_pcb is not open")
                                       : board(type);
                  }));
         },
         fail("get_all_items failed: API error [AS_BAD_REQUEST]: the requested document demo.kicad_pcb is not open"),
         all_items_requests(7)},
        {"a type refused by name", "ipc_get_all_items", nullptr,
         [&](auto& f) {
             f.on(get_items, by_type([&](int type) {
                      return type == 52 ? FakeReply::error(api::AS_BAD_REQUEST, "unknown type KOT_PCB_BARCODE")
                                        : board(type);
                  }));
         },
         ok(R"~({"items":[)~" + fp_json + "," + track_json("t1") + "," + track_json("t2") + R"~(],"summary":)~" +
                summary({{1, 1}, {11, 2}}) + "}",
            "3 item(s) across 18 type(s)"),
         all_items_requests(18)},
        {"editor closed", "ipc_get_all_items", nullptr, [&](auto& f) { f.remove(open_docs); },
         fail("get_all_items failed: No board is open in KiCad pcbnew"), {"GetOpenDocuments"}},
    });
}

TEST_F(KicadCommands, SelectionIsReadAndCleared) {
    const std::string selection_url = "type.googleapis.com/kiapi.common.commands.SelectionResponse";
    cc::SelectionResponse selection;
    *selection.add_items() = pack(track("t1"));
    bt::Field field;
    field.set_name("Value");
    *selection.add_items() = pack(field);
    run_cases({
        {"selection", "ipc_get_selection", nullptr,
         [&](auto& f) { f.on("kiapi.common.commands.GetSelection", FakeReply::ok(selection)); },
         ok(R"~({"items":[)~" + track_json("t1") + R"~(,{"name":"Value","text":null,"type":"field","visible":false}]})~",
            "2 item(s) selected"),
         {"GetOpenDocuments", "GetSelection"},
         [](const FakeKicad& f) {
             auto req = last<cc::GetSelection>(f, "kiapi.common.commands.GetSelection");
             EXPECT_EQ(req.types_size(), 0);
             EXPECT_EQ(req.header().document().board_filename(), board_file);
         }},
        {"nothing selected", "ipc_get_selection", nullptr,
         [&](auto& f) { f.on("kiapi.common.commands.GetSelection", FakeReply::ok(cc::SelectionResponse{})); },
         ok(R"~({"items":[]})~", "0 item(s) selected"), {"GetOpenDocuments", "GetSelection"}},
        {"clear answered with Empty", "ipc_clear_selection", nullptr,
         [](auto& f) { f.on("kiapi.common.commands.ClearSelection", FakeReply::ok_empty()); },
         ok("{}", "Selection cleared"), {"GetOpenDocuments", "ClearSelection"},
         [](const FakeKicad& f) {
             EXPECT_EQ(last<cc::ClearSelection>(f, "kiapi.common.commands.ClearSelection").header().document().board_filename(),
                       board_file);
         }},
        {"clear answered with a selection", "ipc_clear_selection", nullptr,
         [&](auto& f) { f.on("kiapi.common.commands.ClearSelection", FakeReply::payload(selection_url, "\xff")); },
         ok("{}", "Selection cleared"), {"GetOpenDocuments", "ClearSelection"}},
        {"clear without payload", "ipc_clear_selection", nullptr,
         [](auto& f) { f.on("kiapi.common.commands.ClearSelection", FakeReply::ok_without_payload()); },
         fail("clear_selection failed: API response missing payload for `" + selection_url + "`"),
         {"GetOpenDocuments", "ClearSelection"}},
        {"clear answered with another type", "ipc_clear_selection", nullptr,
         [](auto& f) { f.on("kiapi.common.commands.ClearSelection", FakeReply::ok(bc::NetsResponse{})); },
         fail("clear_selection failed: unexpected payload type; expected `" + selection_url +
              "`, got `type.googleapis.com/kiapi.board.commands.NetsResponse`"),
         {"GetOpenDocuments", "ClearSelection"}},
    });
}

TEST_F(KicadCommands, ItemsByNet) {
    const std::string by_net = "kiapi.board.commands.GetItemsByNet";
    bc::NetsResponse nets;
    *nets.add_nets() = net(1, "GND");
    *nets.add_nets() = net(2, "VCC");
    // Newer KiCad: matches the nets by name and ignores the codes.
    auto newer = [](const FakeRequest& r) {
        auto req = r.decode<bc::GetItemsByNet>();
        std::vector<google::protobuf::Any> items;
        for (auto& n : req.nets())
            if (n.name() == "GND") items.push_back(pack(track("on-gnd")));
        return FakeReply::ok(items_reply(items));
    };
    auto with_nets = [&](auto& f) {
        f.on("kiapi.board.commands.GetNets", FakeReply::ok(nets));
        f.on(by_net, newer);
    };
    run_cases({
        {"missing netCodes", "ipc_get_items_by_net", json::object(), nullptr,
         fail("netCodes (array of integers) required"), {}},
        {"netCodes not an array", "ipc_get_items_by_net", json{{"netCodes", "1"}}, nullptr,
         fail("netCodes (array of integers) required"), {}},
        {"args not an object", "ipc_get_items_by_net", json::array({1}), nullptr,
         fail("netCodes (array of integers) required"), {}},
        {"no codes", "ipc_get_items_by_net", json{{"netCodes", json::array()}}, with_nets,
         ok(R"~({"items":[]})~", "0 item(s) on net(s) []"), {"GetOpenDocuments", "GetItemsByNet"},
         [&](const FakeKicad& f) {
             auto req = last<bc::GetItemsByNet>(f, by_net);
             EXPECT_EQ(req.net_codes_size(), 0);
             EXPECT_EQ(req.nets_size(), 0);
             EXPECT_EQ(req.types_size(), 0);
         }},
        {"codes filtered and wrapped", "ipc_get_items_by_net",
         json::parse(R"~({"netCodes":[1,1.5,"2",4294967297,null],"typeCodes":[11,"x",12.0,4294967308]})~"), with_nets,
         ok("{\"items\":[" + track_json("on-gnd") + "," + track_json("on-gnd") + "]}", "2 item(s) on net(s) [1, 1]"),
         {"GetOpenDocuments", "GetNets", "GetItemsByNet"},
         [&](const FakeKicad& f) {
             auto req = last<bc::GetItemsByNet>(f, by_net);
             ASSERT_EQ(req.net_codes_size(), 2);
             EXPECT_EQ(req.net_codes(0).value(), 1);
             EXPECT_EQ(req.net_codes(1).value(), 1);
             ASSERT_EQ(req.nets_size(), 2);
             EXPECT_EQ(req.nets(0).name(), "GND");
             ASSERT_EQ(req.types_size(), 2);
             EXPECT_EQ(req.types(0), 11);
             EXPECT_EQ(req.types(1), 12);
             EXPECT_EQ(req.header().document().board_filename(), board_file);
             EXPECT_EQ(last<bc::GetNets>(f, "kiapi.board.commands.GetNets").board().board_filename(), board_file);
         }},
        {"unknown code sent as a code only", "ipc_get_items_by_net", json{{"netCodes", {9, 2}}}, with_nets,
         ok(R"~({"items":[]})~", "0 item(s) on net(s) [9, 2]"), {"GetOpenDocuments", "GetNets", "GetItemsByNet"},
         [&](const FakeKicad& f) {
             auto req = last<bc::GetItemsByNet>(f, by_net);
             EXPECT_EQ(req.net_codes_size(), 2);
             ASSERT_EQ(req.nets_size(), 1);
             EXPECT_EQ(req.nets(0).name(), "VCC");
         }},
        {"kicad 10.0.0 has no handler", "ipc_get_items_by_net", json{{"netCodes", {1}}},
         [&](auto& f) { f.on("kiapi.board.commands.GetNets", FakeReply::ok(nets)); },
         fail("get_items_by_net failed: API error [AS_UNHANDLED]: no handler available for request of type "
              "kiapi.board.commands.GetItemsByNet"),
         {"GetOpenDocuments", "GetNets", "GetItemsByNet"}},
        {"item status", "ipc_get_items_by_net", json{{"netCodes", {1}}},
         [&](auto& f) {
             f.on("kiapi.board.commands.GetNets", FakeReply::ok(nets));
             f.on(by_net, FakeReply::ok(items_reply({}, ct::IRS_FIELD_MASK_INVALID)));
         },
         fail("get_items_by_net failed: item request status error `IRS_FIELD_MASK_INVALID`"),
         {"GetOpenDocuments", "GetNets", "GetItemsByNet"}},
        {"nets unavailable", "ipc_get_items_by_net", json{{"netCodes", {1}}},
         [&](auto& f) { f.on("kiapi.board.commands.GetNets", FakeReply::error(api::AS_BUSY, busy_text)); },
         fail(std::string("get_items_by_net failed: API error [AS_BUSY]: ") + busy_text),
         {"GetOpenDocuments", "GetNets"}},
    });
}

// ---- actions ---------------------------------------------------------------------------------

std::vector<std::string> ids_of(const google::protobuf::RepeatedPtrField<ct::KIID>& ids) {
    std::vector<std::string> out;
    for (auto& id : ids) out.push_back(id.value());
    return out;
}

TEST_F(KicadCommands, InteractiveMoveAndRefill) {
    const std::string move = "kiapi.board.commands.InteractiveMoveItems";
    const std::string refill = "kiapi.board.commands.RefillZones";
    run_cases({
        {"move without ids", "ipc_interactive_move", nullptr, nullptr, fail("itemIds (array of strings) required"), {}},
        {"move ids not an array", "ipc_interactive_move", json{{"itemIds", "a"}}, nullptr,
         fail("itemIds (array of strings) required"), {}},
        {"move ids without strings", "ipc_interactive_move", json{{"itemIds", {1, 2}}}, nullptr,
         fail("itemIds must not be empty"), {}},
        {"move", "ipc_interactive_move", json::parse(R"~({"itemIds":["a",5,"b",null]})~"),
         [&](auto& f) { f.on(move, FakeReply::ok_empty()); }, ok("{}", "Interactive move started"),
         {"GetOpenDocuments", "InteractiveMoveItems"},
         [&](const FakeKicad& f) {
             auto req = last<bc::InteractiveMoveItems>(f, move);
             EXPECT_EQ(ids_of(req.items()), (std::vector<std::string>{"a", "b"}));
             EXPECT_EQ(req.board().board_filename(), board_file);
         }},
        {"move answered with another type", "ipc_interactive_move", json{{"itemIds", {"a"}}},
         [&](auto& f) { f.on(move, FakeReply::ok(cc::SelectionResponse{})); },
         fail("interactive_move failed: unexpected payload type; expected "
              "`type.googleapis.com/google.protobuf.Empty`, got "
              "`type.googleapis.com/kiapi.common.commands.SelectionResponse`"),
         {"GetOpenDocuments", "InteractiveMoveItems"}},
        {"refill all", "ipc_refill_zones", nullptr, [&](auto& f) { f.on(refill, FakeReply::ok_empty()); },
         ok("{}", "Zones refilled"), {"GetOpenDocuments", "RefillZones"},
         [&](const FakeKicad& f) {
             auto req = last<bc::RefillZones>(f, refill);
             EXPECT_EQ(req.zones_size(), 0);
             EXPECT_EQ(req.board().board_filename(), board_file);
         }},
        {"refill some", "ipc_refill_zones", json{{"zoneIds", {"z1", 3, "z2"}}},
         [&](auto& f) { f.on(refill, FakeReply::ok_empty()); }, ok("{}", "Zones refilled"),
         {"GetOpenDocuments", "RefillZones"},
         [&](const FakeKicad& f) {
             EXPECT_EQ(ids_of(last<bc::RefillZones>(f, refill).zones()), (std::vector<std::string>{"z1", "z2"}));
         }},
        {"refill with zoneIds not an array", "ipc_refill_zones", json{{"zoneIds", "z1"}},
         [&](auto& f) { f.on(refill, FakeReply::ok_empty()); }, ok("{}", "Zones refilled"),
         {"GetOpenDocuments", "RefillZones"},
         [&](const FakeKicad& f) { EXPECT_EQ(last<bc::RefillZones>(f, refill).zones_size(), 0); }},
        {"refill while busy", "ipc_refill_zones", nullptr,
         [&](auto& f) { f.on(refill, FakeReply::error(api::AS_BUSY, busy_text)); },
         fail(std::string("refill_zones failed: API error [AS_BUSY]: ") + busy_text),
         {"GetOpenDocuments", "RefillZones"}},
    });
}

TEST_F(KicadCommands, Layers) {
    const std::string set_layer = "kiapi.board.commands.SetActiveLayer";
    bc::BoardEnabledLayersResponse enabled;
    enabled.set_copper_layer_count(2);
    enabled.add_layers(bt::BL_F_Cu);
    enabled.add_layers(bt::BL_B_Cu);
    enabled.add_layers(static_cast<bt::BoardLayer>(99));
    auto active = [](int layer) {
        bc::BoardLayerResponse r;
        r.set_layer(static_cast<bt::BoardLayer>(layer));
        return FakeReply::ok(r);
    };
    auto sent_layer = [&](int expected) {
        return [&, expected](const FakeKicad& f) {
            auto req = last<bc::SetActiveLayer>(f, set_layer);
            EXPECT_EQ(static_cast<int>(req.layer()), expected);
            EXPECT_EQ(req.board().board_filename(), board_file);
        };
    };
    auto accept = [&](auto& f) { f.on(set_layer, FakeReply::ok_without_payload()); };
    run_cases({
        {"enabled layers", "ipc_get_board_layers", nullptr,
         [&](auto& f) { f.on("kiapi.board.commands.GetBoardEnabledLayers", FakeReply::ok(enabled)); },
         ok(R"~({"copper_layer_count":2,"layers":[{"id":3,"name":"BL_F_Cu"},{"id":34,"name":"BL_B_Cu"},{"id":99,"name":"UNKNOWN_LAYER(99)"}]})~",
            "3 layer(s) (2 copper)"),
         {"GetOpenDocuments", "GetBoardEnabledLayers"}},
        {"active layer", "ipc_get_active_layer", nullptr,
         [&](auto& f) { f.on("kiapi.board.commands.GetActiveLayer", active(3)); },
         ok(R"~({"layer_id":3,"layer_name":"BL_F_Cu"})~", "Active layer: BL_F_Cu (id=3)"),
         {"GetOpenDocuments", "GetActiveLayer"}},
        {"active layer unknown", "ipc_get_active_layer", nullptr,
         [&](auto& f) { f.on("kiapi.board.commands.GetActiveLayer", active(-5)); },
         ok(R"~({"layer_id":-5,"layer_name":"UNKNOWN_LAYER(-5)"})~", "Active layer: UNKNOWN_LAYER(-5) (id=-5)"),
         {"GetOpenDocuments", "GetActiveLayer"}},
        {"set layer", "ipc_set_active_layer", json{{"layerId", 34}}, accept, ok("{}", "Active layer set to 34"),
         {"GetOpenDocuments", "SetActiveLayer"}, sent_layer(34)},
        {"set layer wraps", "ipc_set_active_layer", json{{"layerId", 4294967297}}, accept,
         ok("{}", "Active layer set to 1"), {"GetOpenDocuments", "SetActiveLayer"}, sent_layer(1)},
        {"set layer unchecked", "ipc_set_active_layer", json{{"layerId", -1}}, accept,
         ok("{}", "Active layer set to -1"), {"GetOpenDocuments", "SetActiveLayer"}, sent_layer(-1)},
        {"set layer float", "ipc_set_active_layer", json{{"layerId", 3.0}}, accept, fail("layerId (integer) required"), {}},
        {"set layer text", "ipc_set_active_layer", json{{"layerId", "3"}}, accept, fail("layerId (integer) required"), {}},
        {"set layer huge", "ipc_set_active_layer", json::parse(R"~({"layerId":18446744073709551615})~"), accept,
         fail("layerId (integer) required"), {}},
        {"set layer missing", "ipc_set_active_layer", nullptr, accept, fail("layerId (integer) required"), {}},
    });
}

TEST_F(KicadCommands, DeleteItems) {
    const std::string del = "kiapi.common.commands.DeleteItems";
    auto results = [](std::vector<std::pair<std::optional<std::string>, int>> rows, int status = ct::IRS_OK) {
        cc::DeleteItemsResponse r;
        r.set_status(static_cast<ct::ItemRequestStatus>(status));
        for (auto& [id, st] : rows) {
            auto* d = r.add_deleted_items();
            if (id) d->mutable_id()->set_value(*id);
            d->set_status(static_cast<cc::ItemDeletionStatus>(st));
        }
        return FakeReply::ok(r);
    };
    auto answer = [&](FakeReply reply) { return [&, reply](auto& f) { f.on(del, reply); }; };
    const json two = json::parse(R"~({"itemIds":["a",5,"b"]})~");
    const std::vector<std::string> sent = {"GetOpenDocuments", "DeleteItems"};
    run_cases({
        {"without ids", "ipc_delete_items", nullptr, nullptr, fail("itemIds (array of strings) required"), {}},
        {"ids without strings", "ipc_delete_items", json{{"itemIds", {1, 2}}}, nullptr,
         fail("itemIds must not be empty"), {}},
        {"deleted", "ipc_delete_items", two, answer(results({{"b", 1}, {"a", 1}})),
         ok(R"~({"deleted_ids":["b","a"]})~", "2 item(s) deleted"), sent,
         [&](const FakeKicad& f) {
             auto req = last<cc::DeleteItems>(f, del);
             EXPECT_EQ(ids_of(req.item_ids()), (std::vector<std::string>{"a", "b"}));
             EXPECT_EQ(req.header().document().board_filename(), board_file);
         }},
        {"no per-item results", "ipc_delete_items", two, answer(results({})),
         ok(R"~({"deleted_ids":[]})~", "Deletion of 2 item(s) requested; KiCad did not report per-item results"), sent},
        {"one immutable", "ipc_delete_items", two, answer(results({{"a", 1}, {"b", 3}})),
         fail("delete_items failed: item request status error `IDS_IMMUTABLE`; 1 item(s) deleted: [\"a\"]"), sent},
        {"unknown id among deleted ones", "ipc_delete_items", two,
         answer(results({{"a", 2}, {"b", 1}, {"c", 1}})),
         fail("delete_items failed: item request status error `IDS_NONEXISTENT`; 2 item(s) deleted: [\"b\", \"c\"]"),
         sent},
        {"nothing deleted", "ipc_delete_items", two, answer(results({{"a", 3}, {"b", 0}})),
         fail("delete_items failed: item request status error `IDS_IMMUTABLE`"), sent},
        {"unknown deletion status", "ipc_delete_items", two, answer(results({{"a", 9}})),
         fail("delete_items failed: item request status error `IDS_UNKNOWN`"), sent},
        {"result without id", "ipc_delete_items", two, answer(results({{"a", 1}, {std::nullopt, 1}})),
         fail("delete_items failed: invalid API response: DeleteItemsResponse missing deleted item id"), sent},
        {"document not found", "ipc_delete_items", two, answer(results({{"a", 1}}, ct::IRS_DOCUMENT_NOT_FOUND)),
         fail("delete_items failed: item request status error `IRS_DOCUMENT_NOT_FOUND`"), sent},
        {"status unset", "ipc_delete_items", two, answer(results({{"a", 1}}, 0)),
         fail("delete_items failed: item request status error `IRS_UNKNOWN`"), sent},
    });
}

TEST_F(KicadCommands, BoardStackup) {
    bc::BoardStackupResponse full;
    auto* s = full.mutable_stackup();
    s->mutable_finish()->set_type_name("ENIG");
    s->mutable_impedance()->set_is_controlled(true);
    auto* cu = s->add_layers();
    cu->mutable_thickness()->set_value_nm(35000);
    cu->set_layer(bt::BL_F_Cu);
    cu->set_enabled(true);
    cu->set_type(kiapi::board::BSLT_COPPER);
    auto* core = s->add_layers();
    core->set_type(kiapi::board::BSLT_DIELECTRIC);
    core->set_material_name("FR4");
    core->set_user_name("Core");
    const std::string stackup = "kiapi.board.commands.GetBoardStackup";
    run_cases({
        {"stackup", "ipc_get_board_stackup", nullptr, [&](auto& f) { f.on(stackup, FakeReply::ok(full)); },
         ok(R"~({"finish_type":"ENIG","impedance_controlled":true,"layers":[)~"
            R"~({"enabled":true,"layer_id":3,"layer_name":"BL_F_Cu","layer_type":"Copper","material_name":"","thickness_nm":35000,"user_name":""},)~"
            R"~({"enabled":false,"layer_id":0,"layer_name":"BL_UNKNOWN","layer_type":"Dielectric","material_name":"FR4","thickness_nm":null,"user_name":"Core"}]})~",
            "Board stackup: 2 layer(s)"),
         {"GetOpenDocuments", "GetBoardStackup"},
         [&](const FakeKicad& f) {
             EXPECT_EQ(last<bc::GetBoardStackup>(f, stackup).board().board_filename(), board_file);
         }},
        {"no stackup", "ipc_get_board_stackup", nullptr,
         [&](auto& f) { f.on(stackup, FakeReply::ok(bc::BoardStackupResponse{})); },
         ok(R"~({"finish_type":"","impedance_controlled":false,"layers":[]})~", "Board stackup: 0 layer(s)"),
         {"GetOpenDocuments", "GetBoardStackup"}},
    });
}

}  // namespace
// The quit's disconnect, queued while a command is still connecting, waits for that command: the
// command holds the client slot from the health check through its request, so the slot cannot be
// emptied in between.
TEST_F(KicadCommands, DisconnectWaitsForTheCommandThatConnected) {
    start_board();
    boost::asio::io_context io;
    std::optional<json> record;
    bool answered_before_disconnect = false;
    boost::asio::co_spawn(io, kicad_ipc::handle_ipc_command("ipc_ping", nullptr),
                          [&](std::exception_ptr, json r) { record = std::move(r); });
    boost::asio::co_spawn(io, kicad_ipc::disconnect(),
                          [&](std::exception_ptr) { answered_before_disconnect = record.has_value(); });
    io.run();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->dump(), ok(R"~({"connected":true})~", "KiCad IPC: pong"));
    EXPECT_TRUE(answered_before_disconnect);
}

}  // namespace vorn::test
