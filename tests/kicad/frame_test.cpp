// The command frame around the client slot: connecting, the health ping and reconnect, one command
// at a time across callers, unknown names, and dropping the client at quit.
#include "kicad_fixture.hpp"

#include "support/log_capture.hpp"

#include "kiapi/board/board_commands.pb.h"
#include "kiapi/common/commands/base_commands.pb.h"
#include "kiapi/common/commands/editor_commands.pb.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace vorn::test {
namespace {

namespace cc = kiapi::common::commands;
namespace bc = kiapi::board::commands;

using KicadFrame = KicadTest;

const json pong = json::parse(R"~({"data":{"connected":true},"output":"KiCad IPC: pong","success":true})~");

TEST_F(KicadFrame, ConnectsOnceAndPingsTheHeldClientBeforeEachCommand) {
    LogCapture logs;
    auto& fake = start_fake();
    EXPECT_EQ(run("ipc_ping"), pong);
    EXPECT_EQ(run("ipc_ping"), pong);
    EXPECT_EQ(fake.names(), (std::vector<std::string>{"kiapi.common.commands.Ping", "kiapi.common.commands.Ping",
                                                     "kiapi.common.commands.Ping"}));
    EXPECT_EQ(logs.matching("[KiCad IPC]"),
              (std::vector<std::string>{"[KiCad IPC] Connecting to KiCad...", "[KiCad IPC] Connected successfully"}));
}

TEST_F(KicadFrame, UnknownNamesAreAnsweredAfterConnecting) {
    auto& fake = start_fake();
    for (const std::string name : {"ipc_PING", "ipc_ping ", "ipc_unknown", "get_nets"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(run(name, json{{"itemIds", {"a"}}}), failed("Unknown IPC command: " + name));
    }
    // Only the health pings of the later commands reached KiCad.
    EXPECT_EQ(fake.requests().size(), 3u);
}

TEST_F(KicadFrame, KicadWithANewTokenIsReconnected) {
    LogCapture logs;
    start_fake("tok-A");
    EXPECT_EQ(run("ipc_ping"), pong);
    EXPECT_EQ(run("ipc_ping"), pong);  // adopts tok-A on the way

    stop_fake();
    auto& second = start_fake("tok-B");
    // The held client's link redials by itself; its ping must reach the new KiCad.
    ASSERT_TRUE(second.wait_for_connections(1, std::chrono::seconds(5)));
    logs.clear();
    EXPECT_EQ(run("ipc_ping"), pong);

    auto reqs = second.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].token, "tok-A");  // the stale client's ping, refused with a token mismatch
    EXPECT_EQ(reqs[1].token, "");       // the new client starts without a token
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
    EXPECT_EQ(lines[0].text, "[KiCad IPC] Existing connection stale, reconnecting...");
    EXPECT_EQ(lines[1].text, "[KiCad IPC] Connecting to KiCad...");
    EXPECT_EQ(lines[2].text, "[KiCad IPC] Connected successfully");
}

TEST_F(KicadFrame, KicadGoneForGoodLeavesTheSlotEmpty) {
    LogCapture logs;
    start_fake();
    EXPECT_EQ(run("ipc_ping"), pong);
    stop_fake();
    logs.clear();

    const auto gone = failed(connect_failure("KiCad IPC socket not available at " + address() +
                                             ". Is KiCad pcbnew running?"));
    EXPECT_EQ(run("ipc_get_nets"), gone);
    EXPECT_EQ(logs.texts(), (std::vector<std::string>{"[KiCad IPC] Existing connection stale, reconnecting...",
                                                      "[KiCad IPC] Connecting to KiCad..."}));
    logs.clear();
    EXPECT_EQ(run("ipc_get_nets"), gone);
    EXPECT_EQ(logs.texts(), (std::vector<std::string>{"[KiCad IPC] Connecting to KiCad..."}));
}

TEST_F(KicadFrame, CommandsOfTwoCallersNeverInterleave) {
    auto& fake = start_board();
    const auto slow = std::chrono::milliseconds(30);
    kiapi::common::commands::GetOpenDocumentsResponse docs;
    docs.add_documents()->set_board_filename(board_file);
    fake.on("kiapi.common.commands.GetOpenDocuments", FakeReply::ok(docs).after(slow));
    fake.on("kiapi.board.commands.GetNets", FakeReply::ok(bc::NetsResponse{}).after(slow));
    fake.on("kiapi.board.commands.GetBoardEnabledLayers", FakeReply::ok(bc::BoardEnabledLayersResponse{}).after(slow));
    fake.on("kiapi.common.commands.Ping", FakeReply::ok_empty().after(slow));
    ASSERT_EQ(run("ipc_ping"), pong);  // a held client, so both callers also ping first
    fake.clear_requests();

    boost::asio::io_context io;
    std::vector<json> results(4);
    const std::vector<std::string> commands = {"ipc_get_nets", "ipc_get_board_layers", "ipc_get_nets",
                                               "ipc_get_board_layers"};
    int done = 0;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        boost::asio::co_spawn(io, kicad_ipc::handle_ipc_command(commands[i], nullptr),
                              [&, i](std::exception_ptr e, json r) {
                                  if (!e) results[i] = std::move(r);
                                  ++done;
                              });
    }
    while (done < 4) io.run_one_for(std::chrono::milliseconds(50));

    for (const auto& r : results) EXPECT_EQ(r["success"], true) << r.dump();
    // Without the pings, every board request directly follows its own GetOpenDocuments.
    std::vector<std::string> bodies;
    for (auto& name : fake.names())
        if (name != "kiapi.common.commands.Ping") bodies.push_back(name);
    ASSERT_EQ(bodies.size(), 8u);
    int nets = 0, layers = 0;
    for (std::size_t i = 0; i < bodies.size(); i += 2) {
        EXPECT_EQ(bodies[i], "kiapi.common.commands.GetOpenDocuments");
        nets += bodies[i + 1] == "kiapi.board.commands.GetNets";
        layers += bodies[i + 1] == "kiapi.board.commands.GetBoardEnabledLayers";
    }
    EXPECT_EQ(nets, 2);
    EXPECT_EQ(layers, 2);
    EXPECT_EQ(fake.requests_named("kiapi.common.commands.Ping").size(), 4u);
}

TEST_F(KicadFrame, DisconnectDropsTheClientAndSaysSoOnlyWhenThereWasOne) {
    LogCapture logs;
    run_async(kicad_ipc::disconnect());
    EXPECT_TRUE(logs.texts().empty());

    auto& fake = start_fake();
    EXPECT_EQ(run("ipc_ping"), pong);
    logs.clear();
    run_async(kicad_ipc::disconnect());
    EXPECT_EQ(logs.texts(), (std::vector<std::string>{"[KiCad IPC] Disconnecting"}));

    // The next command connects afresh: no health ping first.
    fake.clear_requests();
    EXPECT_EQ(run("ipc_ping"), pong);
    EXPECT_EQ(fake.requests().size(), 1u);
}

// A reply KiCad's library cannot read makes Protocol Buffers complain; that goes to our log, not
// to standard error, and once per reply however often the library complains.
TEST_F(KicadFrame, ProtobufComplaintsGoToTheLogOncePerReply) {
    auto& fake = start_fake();
    fake.open_board("demo.kicad_pcb");
    bc::NetsResponse nets;
    for (int i = 0; i < 3; ++i) nets.add_nets()->set_name("n!");
    std::string bytes = nets.SerializeAsString();
    for (auto at = bytes.find("n!"); at != std::string::npos; at = bytes.find("n!", at)) bytes.replace(at, 2, "\xff\xfe");
    fake.on("kiapi.board.commands.GetNets",
            FakeReply::payload("type.googleapis.com/kiapi.board.commands.NetsResponse", bytes));

    LogCapture logs;
    ::testing::internal::CaptureStderr();
    auto first = run("ipc_get_nets");
    auto second = run("ipc_get_nets");
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(first["success"], false);
    EXPECT_EQ(second["success"], false);
    EXPECT_EQ(err.find("libprotobuf"), std::string::npos) << err;
    const auto lines = logs.matching("[KiCad IPC] protobuf: ");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("kiapi.board.types.Net.name"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace vorn::test
