// The "kicad_ipc" app end to end: a real WebSocket server sends the command through the link and
// the dispatcher to the fake KiCad and gets one command_result; and KiCad's own reply bytes,
// served by the fake, give the records every board command is expected to build.
#include "kicad_fixture.hpp"

#include "commands/commands.hpp"
#include "kicad/watch_commands.hpp"
#include "link/link_harness.hpp"

#include "kiapi/board/board_commands.pb.h"
#include "kiapi/common/commands/base_commands.pb.h"
#include "kiapi/common/commands/editor_commands.pb.h"

#include <fstream>
#include <map>
#include <sstream>

namespace vorn::test {
namespace {

namespace cc = kiapi::common::commands;
namespace bc = kiapi::board::commands;

std::string read_bytes(const std::string& name) {
    std::ifstream in(std::string(VORN_KICAD_REPLIES_DIR) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// COMMAND -> the record's JSON text.
std::map<std::string, std::string> expected_records() {
    std::map<std::string, std::string> out;
    std::istringstream lines(read_bytes("expected-records.txt"));
    for (std::string line; std::getline(lines, line);) {
        auto space = line.find(' ');
        if (space == std::string::npos) continue;
        out[line.substr(0, space)] = line.substr(space + 1);
    }
    return out;
}

template <class Response>
FakeReply golden(const std::string& file) {
    return FakeReply::payload("type.googleapis.com/" + Response::descriptor()->full_name(), read_bytes(file));
}

// Every request of the board commands answered with KiCad's own bytes.
void serve_goldens(FakeKicad& f) {
    f.on("kiapi.common.commands.GetOpenDocuments", golden<cc::GetOpenDocumentsResponse>("docs.bin"));
    f.on("kiapi.common.commands.GetVersion", golden<cc::GetVersionResponse>("version.bin"));
    f.on("kiapi.board.commands.GetNets", golden<bc::NetsResponse>("nets.bin"));
    f.on("kiapi.common.commands.GetSelection", golden<cc::SelectionResponse>("selection.bin"));
    f.on("kiapi.board.commands.GetBoardEnabledLayers", golden<bc::BoardEnabledLayersResponse>("layers.bin"));
    f.on("kiapi.board.commands.GetActiveLayer", golden<bc::BoardLayerResponse>("active.bin"));
    f.on("kiapi.common.commands.DeleteItems", golden<cc::DeleteItemsResponse>("deleted.bin"));
    f.on("kiapi.board.commands.GetBoardStackup", golden<bc::BoardStackupResponse>("stackup.bin"));
    f.on("kiapi.board.commands.GetItemsByNet", golden<cc::GetItemsResponse>("bynet.bin"));
}

using KicadReplies = KicadTest;

TEST_F(KicadReplies, KicadsOwnReplyBytesGiveTheExpectedRecords) {
    const auto expected = expected_records();
    ASSERT_EQ(expected.size(), 8u);
    const std::map<std::string, json> args = {
        {"ipc_delete_items", json{{"itemIds", {"id-2", "id-1"}}}},
        {"ipc_get_items_by_net", json{{"netCodes", {1}}}},
    };
    serve_goldens(start_fake());
    for (const auto& [command, record] : expected) {
        SCOPED_TRACE(command);
        auto it = args.find(command);
        EXPECT_EQ(run(command, it == args.end() ? json(nullptr) : it->second).dump(), record);
    }
}

class KicadIpcEndToEnd : public LinkHarness {
protected:
    void SetUp() override {
        dir_ = make_temp_dir();
        env_vars_.set("KICAD_API_SOCKET", "ipc://" + (dir_ / "api.sock").string());
        env_vars_.unset("KICAD_API_TOKEN");
        timings_.kicad_request_timeout = std::chrono::seconds(2);
        LinkHarness::SetUp();
        commands::Services services;
        kicad::add_services(services, state_);
        dispatcher_ = std::make_shared<commands::Dispatcher>(state_, services);
        link::RequestHandlers h;
        h.command = [d = dispatcher_](core::AppHandlePtr app, core::AppStatePtr, core::WsContext ctx,
                                      core::WsMessage msg) { return d->handle_command(app, ctx, msg); };
        set_handlers(h);
        peer_.answer_json_pings();
    }
    void TearDown() override {
        on_runtime(kicad_ipc::disconnect());
        LinkHarness::TearDown();
        fake_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::vector<std::string> frames_for(const std::string& id) {
        std::vector<std::string> out;
        for (auto& t : peer_.texts(0))
            if (t.find("\"id\":\"" + id + "\"") != std::string::npos) out.push_back(t);
        return out;
    }

    std::string ask(const std::string& id, const std::string& command) {
        peer_.send_text(0, R"({"type":"command","id":")" + id + R"(","payload":{"app":"kicad_ipc","command":")" +
                               command + R"("}})");
        EXPECT_TRUE(peer_.wait_until([&] { return !frames_for(id).empty(); }));
        auto frames = frames_for(id);
        EXPECT_EQ(frames.size(), 1u);
        return frames.empty() ? "" : frames[0];
    }

    ScopedEnv env_vars_;
    std::filesystem::path dir_;
    std::unique_ptr<FakeKicad> fake_;
    WsPeer peer_;
    std::shared_ptr<commands::Dispatcher> dispatcher_;
};

TEST_F(KicadIpcEndToEnd, ServerCommandIsAnsweredThroughKicadWithOneCommandResult) {
    fake_ = std::make_unique<FakeKicad>(dir_ / "api.sock");
    serve_goldens(*fake_);
    start_loop(server(peer_.url()));
    ASSERT_TRUE(peer_.wait_connections(1));
    ASSERT_TRUE(peer_.wait_texts(0, 1));

    EXPECT_EQ(ask("k-1", "ipc_get_version"),
              R"({"type":"command_result","id":"k-1","payload":{"error":"","output":)"
              R"("{\"data\":{\"full_version\":\"9.0.7-1\",\"major\":9,\"minor\":0,\"patch\":7},)"
              R"(\"message\":\"KiCad 9.0.7-1\"}","success":true}})");
    EXPECT_TRUE(logs_.contains("[Lab] KiCad IPC command: ipc_get_version → direct IPC"));

    // A Windows path in the data reaches the server with slashes; the record itself keeps it.
    auto selection = json::parse(ask("k-2", "ipc_get_selection"));
    auto output = json::parse(selection["payload"]["output"].get<std::string>());
    EXPECT_EQ(output["message"], "13 item(s) selected");
    bool rewritten = false;
    for (auto& item : output["data"]["items"])
        if (item.value("id", "") == "txt") rewritten = item["text"] == "C:/boards/x";
    EXPECT_TRUE(rewritten) << output.dump();

    EXPECT_EQ(ask("k-3", "kicad_nope"), R"({"type":"command_result","id":"k-3","payload":{"error":)"
                                        R"("Unknown IPC command: kicad_nope","output":"","success":false}})");

    auto entries = app_->events_named("activity-log");
    std::vector<std::string> kicad_details;
    for (auto& e : entries)
        if (e.payload["event"] == "kicad" && e.payload["detail"].get<std::string>().ends_with(" → IPC")) {
            EXPECT_EQ(e.payload["server"], "Lab");
            kicad_details.push_back(e.payload["detail"]);
        }
    EXPECT_EQ(kicad_details, (std::vector<std::string>{"ipc_get_version → IPC", "ipc_get_selection → IPC",
                                                       "nope → IPC"}));
}

}  // namespace
}  // namespace vorn::test
