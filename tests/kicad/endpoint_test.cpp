// The client's wire form, address resolution, socket checks, status mapping, payload checks and
// token handling, against the fake KiCad.
#include "kicad_fixture.hpp"

#include "kicad/ipc_endpoint.hpp"

#include "kiapi/board/board_commands.pb.h"
#include "kiapi/common/commands/base_commands.pb.h"
#include "kiapi/common/commands/editor_commands.pb.h"
#include "kiapi/common/envelope.pb.h"

#include <google/protobuf/empty.pb.h>
#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace vorn::test {
namespace {

namespace cc = kiapi::common::commands;
namespace ct = kiapi::common::types;
namespace bc = kiapi::board::commands;
namespace bt = kiapi::board::types;

using KicadEndpoint = KicadTest;

cc::GetVersionResponse version_reply() {
    cc::GetVersionResponse v;
    v.mutable_version()->set_major(10);
    v.mutable_version()->set_minor(0);
    v.mutable_version()->set_patch(1);
    v.mutable_version()->set_full_version("10.0.1");
    return v;
}

// ---- golden encodings ------------------------------------------------------------------------

TEST_F(KicadEndpoint, RequestsCarryTheGoldenEncodings) {
    auto& fake = start_board("demo.kicad_pcb");
    fake.on("kiapi.common.commands.GetItems", [](const FakeRequest&) {
        cc::GetItemsResponse r;
        r.set_status(ct::IRS_OK);
        return FakeReply::ok(r);
    });

    ASSERT_EQ(run("ipc_ping")["success"], true);
    auto pings = fake.requests_named("kiapi.common.commands.Ping");
    ASSERT_EQ(pings.size(), 1u);
    EXPECT_EQ(to_hex(pings[0].raw),
              "0a0e120c566f726e204465736b746f7012300a2e747970652e676f6f676c65617069732e636f6d2f6b696170692e636f6d6d6f6e"
              "2e636f6d6d616e64732e50696e67");

    ASSERT_EQ(run("ipc_get_all_items")["success"], true);
    auto docs = fake.requests_named("kiapi.common.commands.GetOpenDocuments");
    ASSERT_FALSE(docs.empty());
    EXPECT_EQ(to_hex(docs[0].value), "0803");
    auto items = fake.requests_named("kiapi.common.commands.GetItems");
    ASSERT_EQ(items.size(), 18u);
    EXPECT_EQ(to_hex(items.back().value), "0a140a120803220e64656d6f2e6b696361645f706362120134");

    fake.open_board("a.kicad_pcb");
    fake.on("kiapi.board.commands.SetActiveLayer", FakeReply::ok_empty());
    ASSERT_EQ(run("ipc_set_active_layer", json{{"layerId", 3}})["success"], true);
    auto set = fake.requests_named("kiapi.board.commands.SetActiveLayer");
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(to_hex(set[0].value), "0a0f0803220b612e6b696361645f7063621003");
}

TEST_F(KicadEndpoint, ItemsByNetCarriesTheGoldenCodesAndTheResolvedNets) {
    auto& fake = start_board("a.kicad_pcb");
    cc::GetItemsResponse none;
    none.set_status(ct::IRS_OK);
    fake.on("kiapi.board.commands.GetItemsByNet", FakeReply::ok(none));
    const json args{{"netCodes", {1, -1}}, {"typeCodes", {11, 12}}};
    const std::string golden = "0a110a0f0803220b612e6b696361645f70636212020b0c1a0208011a0b08ffffffffffffffffff01";

    // No net of the board carries these codes: exactly the 10.0.0 form.
    fake.on("kiapi.board.commands.GetNets", FakeReply::ok(bc::NetsResponse{}));
    ASSERT_EQ(run("ipc_get_items_by_net", args)["success"], true);
    EXPECT_EQ(to_hex(fake.requests_named("kiapi.board.commands.GetItemsByNet").back().value), golden);

    // Net 1 exists: it follows as field 4, matched by name in newer KiCad.
    bc::NetsResponse nets;
    auto* gnd = nets.add_nets();
    gnd->mutable_code()->set_value(1);
    gnd->set_name("GND");
    fake.on("kiapi.board.commands.GetNets", FakeReply::ok(nets));
    ASSERT_EQ(run("ipc_get_items_by_net", args)["success"], true);
    EXPECT_EQ(to_hex(fake.requests_named("kiapi.board.commands.GetItemsByNet").back().value),
              golden + "22090a0208011203474e44");
}

TEST_F(KicadEndpoint, RepliesInTheGoldenEncodingsAreUnderstood) {
    kiapi::common::ApiResponse empty_ok;
    empty_ok.mutable_header()->set_kicad_token("tok");
    empty_ok.mutable_status()->set_status(kiapi::common::AS_OK);
    empty_ok.mutable_message()->PackFrom(google::protobuf::Empty{});
    const std::string golden_ok =
        "0a050a03746f6b120208011a2b0a29747970652e676f6f676c65617069732e636f6d2f676f6f676c652e70726f746f6275662e456d707479";
    EXPECT_EQ(to_hex(empty_ok.SerializeAsString()), golden_ok);

    kiapi::common::ApiResponse unhandled;
    unhandled.mutable_status()->set_status(kiapi::common::AS_UNHANDLED);
    unhandled.mutable_status()->set_error_message(
        "no handler available for request of type kiapi.common.commands.RefreshEditor");
    const std::string golden_unhandled =
        "12500805124c6e6f2068616e646c657220617661696c61626c6520666f722072657175657374206f662074797065206b696170692e636f"
        "6d6d6f6e2e636f6d6d616e64732e52656672657368456469746f72";
    EXPECT_EQ(to_hex(unhandled.SerializeAsString()), golden_unhandled);

    auto& fake = start_fake("tok");
    fake.on("kiapi.common.commands.Ping", FakeReply::bytes(from_hex(golden_ok)));
    fake.on("kiapi.common.commands.RefreshEditor", FakeReply::bytes(from_hex(golden_unhandled)));
    EXPECT_EQ(run("ipc_ping"), json::parse(R"~({"data":{"connected":true},"output":"KiCad IPC: pong","success":true})~"));
    EXPECT_EQ(run("ipc_refresh"),
              failed("refresh failed: API error [AS_UNHANDLED]: no handler available for request of type "
                     "kiapi.common.commands.RefreshEditor"));
    // The token of the first golden reply was adopted.
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].token, "");
    EXPECT_EQ(reqs[1].token, "tok");
    EXPECT_EQ(reqs[2].token, "tok");
    EXPECT_EQ(reqs[2].name, "kiapi.common.commands.RefreshEditor");
    EXPECT_EQ(reqs[2].client_name, "Vorn Desktop");
    EXPECT_EQ(reqs[2].decode<cc::RefreshEditor>().frame(), ct::FT_PCB_EDITOR);
}

// ---- address ---------------------------------------------------------------------------------

TEST(KicadEndpointAddress, ResolvesFromConfigurationEnvironmentFlatpakAndDefault) {
    const auto home = make_temp_dir();
    const auto flatpak_home = make_temp_dir();
    const auto flatpak = flatpak_home / ".var/app/org.kicad.KiCad/cache/tmp/kicad/api.sock";
    std::filesystem::create_directories(flatpak.parent_path());
    std::ofstream(flatpak).put('x');

    struct Row {
        const char* name;
        std::optional<std::string> configured;
        std::optional<std::string> socket_env;
        std::optional<std::string> home_env;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"env with scheme", {}, "ipc:///run/k/api.sock", home.string(), "ipc:///run/k/api.sock"},
        {"env other scheme", {}, "tcp://127.0.0.1:5555", home.string(), "tcp://127.0.0.1:5555"},
        {"env bare path", {}, "/run/k/api.sock", home.string(), "ipc:///run/k/api.sock"},
        {"env empty", {}, "", home.string(), "ipc:///tmp/kicad/api.sock"},
        {"env not UTF-8", {}, "/run/\xff/api.sock", home.string(), "ipc:///tmp/kicad/api.sock"},
        {"env beats flatpak", {}, "/run/k/api.sock", flatpak_home.string(), "ipc:///run/k/api.sock"},
        {"flatpak socket present", {}, {}, flatpak_home.string(), "ipc://" + flatpak.string()},
        {"flatpak socket absent", {}, {}, home.string(), "ipc:///tmp/kicad/api.sock"},
        {"no home", {}, {}, {}, "ipc:///tmp/kicad/api.sock"},
        {"configured first", "own.sock", "/run/k/api.sock", flatpak_home.string(), "ipc://own.sock"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScopedEnv env;
        row.socket_env ? env.set("KICAD_API_SOCKET", *row.socket_env) : env.unset("KICAD_API_SOCKET");
        row.home_env ? env.set("HOME", *row.home_env) : env.unset("HOME");
        EXPECT_EQ(kicad_ipc::resolve_address(row.configured), row.expected);
    }
    std::filesystem::remove_all(home);
    std::filesystem::remove_all(flatpak_home);
}

TEST_F(KicadEndpoint, MissingSocketFileIsReportedWithoutDialling) {
    // Also without the scheme: the address is completed before it is reported.
    for (const std::string& value : {address(), socket_.string()}) {
        SCOPED_TRACE(value);
        env_.set("KICAD_API_SOCKET", value);
        const auto expected = failed(connect_failure("KiCad IPC socket not available at " + address() +
                                                     ". Is KiCad pcbnew running?"));
        EXPECT_EQ(run("ipc_ping"), expected);
        EXPECT_EQ(run("ipc_nope"), expected);  // the name is checked only once connected
        EXPECT_EQ(run("ipc_delete_items"), expected);
    }
}

TEST_F(KicadEndpoint, FileWithoutListenerFailsTheDial) {
    std::ofstream(socket_).put('x');
    EXPECT_EQ(run("ipc_ping"), failed(connect_failure("Connection failed: Connection refused")));
}

TEST_F(KicadEndpoint, DanglingLinkAtTheSocketPathIsNoSocket) {
    std::filesystem::create_symlink(dir_ / "gone.sock", socket_);
    EXPECT_EQ(run("ipc_ping"), failed(connect_failure("KiCad IPC socket not available at " + address() +
                                                      ". Is KiCad pcbnew running?")));
}

TEST_F(KicadEndpoint, SocketInAFolderOthersMayWriteIsNotDialled) {
    auto& fake = start_fake();
    const auto refused = failed(
        connect_failure("KiCad IPC socket not available at " + address() + ". Is KiCad pcbnew running?"));
    for (mode_t mode : {0770, 0757, 01777}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(dir_.c_str(), mode), 0);
        EXPECT_EQ(run("ipc_ping"), refused);
    }
    EXPECT_TRUE(fake.requests().empty());
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    EXPECT_EQ(run("ipc_ping")["success"], true);
}

TEST_F(KicadEndpoint, SocketOfAnotherUserIsNotDialled) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    constexpr uid_t other = 65534;
    auto& fake = start_fake();
    const auto refused = failed(
        connect_failure("KiCad IPC socket not available at " + address() + ". Is KiCad pcbnew running?"));

    ASSERT_EQ(::chown(socket_.c_str(), other, other), 0);
    EXPECT_EQ(run("ipc_ping"), refused);
    ASSERT_EQ(::chown(socket_.c_str(), 0, 0), 0);

    ASSERT_EQ(::chown(dir_.c_str(), other, other), 0);
    EXPECT_EQ(run("ipc_ping"), refused);
    ASSERT_EQ(::chown(dir_.c_str(), 0, 0), 0);

    EXPECT_TRUE(fake.requests().empty());
    EXPECT_EQ(run("ipc_ping")["success"], true);
}

// ---- envelope --------------------------------------------------------------------------------

TEST_F(KicadEndpoint, StatusCodesMapToTheirNames) {
    auto& fake = start_fake();
    struct Row {
        int code;
        std::string name;
    };
    const std::vector<Row> rows = {{0, "AS_UNKNOWN"},       {2, "AS_TIMEOUT"}, {3, "AS_BAD_REQUEST"},
                                   {4, "AS_NOT_READY"},     {5, "AS_UNHANDLED"}, {6, "AS_TOKEN_MISMATCH"},
                                   {7, "AS_BUSY"},          {8, "AS_UNIMPLEMENTED"}, {9, "AS_UNKNOWN"},
                                   {-3, "AS_UNKNOWN"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.code);
        fake.on("kiapi.common.commands.GetVersion", FakeReply::error(row.code, "boom"));
        EXPECT_EQ(run("ipc_get_version"), failed("get_version failed: API error [" + row.name + "]: boom"));
    }

    auto ok = FakeReply::ok(version_reply());
    fake.on("kiapi.common.commands.GetVersion", ok);
    const auto expected = json::parse(
        R"~({"data":{"full_version":"10.0.1","major":10,"minor":0,"patch":1},"output":"KiCad 10.0.1","success":true})~");
    EXPECT_EQ(run("ipc_get_version"), expected);
    ok.with_status = false;  // a reply without a status succeeds too
    fake.on("kiapi.common.commands.GetVersion", ok);
    EXPECT_EQ(run("ipc_get_version"), expected);
}

TEST_F(KicadEndpoint, PayloadIsCheckedBeforeUse) {
    auto& fake = start_fake();
    const std::string url = "type.googleapis.com/kiapi.common.commands.GetVersionResponse";
    struct Row {
        const char* name;
        FakeReply reply;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"missing", FakeReply::ok_without_payload(), "API response missing payload for `" + url + "`"},
        {"other type", FakeReply::ok_empty(),
         "unexpected payload type; expected `" + url + "`, got `type.googleapis.com/google.protobuf.Empty`"},
        {"bare name", FakeReply::payload("kiapi.common.commands.GetVersionResponse", ""),
         "unexpected payload type; expected `" + url + "`, got `kiapi.common.commands.GetVersionResponse`"},
        {"undecodable", FakeReply::payload(url, "\x0a\x05\x08"),
         "protobuf decode failed: failed to decode kiapi.common.commands.GetVersionResponse"},
        {"undecodable envelope", FakeReply::bytes("\x1a\x7f\x0a"),
         "protobuf decode failed: failed to decode kiapi.common.ApiResponse"},
        {"no version", FakeReply::ok(cc::GetVersionResponse{}),
         "API response missing payload for `kiapi.common.types.KiCadVersion`"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fake.on("kiapi.common.commands.GetVersion", row.reply);
        EXPECT_EQ(run("ipc_get_version"), failed("get_version failed: " + row.error));
    }
}

TEST_F(KicadEndpoint, UnansweredRequestTimesOut) {
    auto& fake = start_fake();
    fake.on("kiapi.common.commands.GetVersion", FakeReply::no_answer());
    EXPECT_EQ(run("ipc_get_version"), failed("get_version failed: Request timed out after 1s"));
    EXPECT_EQ(fake.requests_named("kiapi.common.commands.GetVersion").size(), 1u);
    // The link itself still works for the next command.
    fake.on("kiapi.common.commands.GetVersion", FakeReply::ok(version_reply()));
    EXPECT_EQ(run("ipc_get_version")["success"], true);
}

// ---- token -----------------------------------------------------------------------------------

TEST_F(KicadEndpoint, TokenIsAdoptedFromTheFirstGoodReplyOnly) {
    auto& fake = start_fake("tok-A");
    fake.on("kiapi.common.commands.GetVersion", FakeReply::error(kiapi::common::AS_BUSY, "busy"));
    EXPECT_EQ(run("ipc_get_version")["success"], false);
    fake.on("kiapi.common.commands.GetVersion", FakeReply::ok(version_reply()));
    EXPECT_EQ(run("ipc_get_version")["success"], true);
    EXPECT_EQ(run("ipc_ping")["success"], true);

    std::vector<std::string> tokens;
    for (auto& r : fake.requests()) tokens.push_back(r.name.substr(r.name.rfind('.') + 1) + ":" + r.token);
    // The failed GetVersion taught nothing; the health ping of the second command brought the token.
    EXPECT_EQ(tokens, (std::vector<std::string>{"GetVersion:", "Ping:", "GetVersion:tok-A", "Ping:tok-A",
                                                "Ping:tok-A"}));
}

TEST_F(KicadEndpoint, TokenFromTheEnvironmentIsSentFromTheStart) {
    env_.set("KICAD_API_TOKEN", "tok-env");
    auto& fake = start_fake("tok-env");
    EXPECT_EQ(run("ipc_ping")["success"], true);
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].token, "tok-env");
}

}  // namespace
}  // namespace vorn::test
