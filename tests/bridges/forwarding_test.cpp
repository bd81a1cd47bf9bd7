// Commands carried to the bridges: the request, its failure texts and time-outs, and the KiCad
// and Fusion 360 app handlers on the real forwarding, answering through a recording link.
#include "bridge_fixture.hpp"
#include "bridges/forwarding.hpp"
#include "bridges/kicad_bridge.hpp"
#include "commands/bridge_apps.hpp"
#include "core/payloads.hpp"
#include "core/port_owner.hpp"
#include "peers/http_peer.hpp"

using namespace vorn;
using namespace vorn::test;
using nlohmann::json;

namespace {

class Forwarding : public BridgeFixture {
protected:
    static core::WsMessage command_message(const std::string& id, const std::string& app, const std::string& command,
                                           const json& args) {
        return core::WsMessage::with_id("command", id, {{"app", app}, {"command", command}, {"args", args}});
    }

    static core::Task<void> run_handler(commands::PayloadHandler handler, core::AppHandlePtr app, core::WsContext ctx,
                                        core::WsMessage msg) {
        auto payload = core::read_command_payload(msg.payload);
        EXPECT_TRUE(payload.ok());
        co_await handler(app, ctx, msg, *payload);
    }

    // Runs one command through the handler the program installs, answering on a recording link;
    // returns the frames the server got.
    std::vector<std::string> send(const std::string& app, const std::string& command, const json& args,
                                  const std::string& id = "req-1") {
        commands::Services services;
        bridges::add_services(services, state_);
        auto handler = app == "kicad" ? services.handle_kicad_command : services.handle_fusion_command;
        auto [ctx, writer] = RecordingWriter::context("Lab");
        on_runtime(run_handler(handler, app_, ctx, command_message(id, app, command, args)));
        std::vector<std::string> out;
        for (auto& f : writer->frames()) out.push_back(f.text);
        return out;
    }

    std::vector<std::string> activity() {
        std::vector<std::string> out;
        for (auto& e : app_->events_named("activity-log")) out.push_back(e.payload["event"].get<std::string>() + ": " +
                                                                          e.payload["detail"].get<std::string>());
        return out;
    }
};

TEST_F(Forwarding, NothingListeningIsNotRunning) {
    const std::vector<std::pair<std::string, core::Result<json>>> cases = {
        {"KiCad bridge server not running. Start it with: python plugins/kicad/server.py",
         on_runtime(bridges::kicad_bridge_request("x", nullptr))},
        {"Fusion 360 bridge server not running. Start it with: python plugins/fusion360/server.py",
         on_runtime(bridges::fusion_bridge_request("x", nullptr))},
        {"Browser bridge server not running", on_runtime(bridges::browser_bridge_request("x", nullptr))},
    };
    for (const auto& [text, r] : cases) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), text);
    }
}

TEST_F(Forwarding, PostsArgsAndCommandAndReadsJsonWhateverTheStatus) {
    HttpPeer peer({500, R"({"success":false,"error":"boom"})"}, 8772);
    auto r = on_runtime(bridges::kicad_bridge_request("kicad_get_board", json{{"b", 1}, {"a", {1, "C:\\x"}}}));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, json::parse(R"({"success":false,"error":"boom"})"));
    EXPECT_EQ(peer.requests(), std::vector<std::string>{"POST /command"});
    EXPECT_EQ(peer.bodies(), std::vector<std::string>{R"({"args":{"a":[1,"C:\\x"],"b":1},"command":"kicad_get_board"})"});

    peer.set_reply({200, "<html>oops</html>", "text/html"});
    auto bad = on_runtime(bridges::kicad_bridge_request("x", nullptr));
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.error().starts_with("Failed to parse bridge response: ")) << bad.error();
}

TEST_F(Forwarding, FusionTimeoutTable) {
    const std::vector<std::pair<std::string, std::uint64_t>> cases = {
        {"export_stl", 360},       {"fusion_export_stl", 360}, {"Export_stl", 60},      {"fusion_", 60},
        {"export_usdz", 360},      {"export_dwg", 150},        {"export_board_image", 90},
        {"close_all_documents", 90}, {"export_gerbers", 210},  {"walk_cloud_tree", 620},
        {"fusion_search_cloud_files", 200}, {"fusion_fusion_export_stl", 60}, {"launch", 60},
    };
    for (const auto& [command, secs] : cases) EXPECT_EQ(bridges::fusion_bridge_timeout_secs(command), secs) << command;
}

TEST_F(Forwarding, RequestTimeOutsScaleWithTheTable) {
    // One "second" is 4 ms: 60 s → 240 ms, 360 s → 1.44 s, KiCad's 130 s → 520 ms.
    retime([](core::Timings& t) { t.bridge_request_second = 4ms; });
    auto script = install_fusion_in_home({{"command_delay_ms", 800}});
    run_stand_in_by_hand(script, 8773);
    ASSERT_TRUE(eventually([] { return core::loopback_listener_owner(8773) == core::ListenerOwner::own; }));

    auto slow = on_runtime(bridges::fusion_bridge_request("fusion_export_stl", nullptr));
    EXPECT_TRUE(slow.ok()) << slow.error();
    auto quick = on_runtime(bridges::fusion_bridge_request("Export_stl", nullptr));
    ASSERT_FALSE(quick.ok());
    EXPECT_TRUE(quick.error().starts_with("Fusion 360 bridge request failed: ")) << quick.error();

    HttpPeer silent({200, "", "application/json", true}, 8772);
    auto kicad = on_runtime(bridges::kicad_bridge_request("x", nullptr));
    ASSERT_FALSE(kicad.ok());
    EXPECT_TRUE(kicad.error().starts_with("KiCad bridge request failed: ")) << kicad.error();
}

TEST_F(Forwarding, KicadAutoStartsItsBridgeAndResends) {
    auto script = install_kicad_in_home({{"command_body", {{"success", true}, {"output", "ok"}, {"errorCode", "E1"}}}});
    auto frames = send("kicad", "kicad_get_board", json{{"x", 1}});
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], R"({"type":"command_pending","id":"req-1","payload":{"command":"kicad_get_board",)"
                         R"("message":"KiCad bridge not running — auto-starting (~5-10s)...","status":"bridge_starting"}})");
    EXPECT_EQ(frames[1], R"({"type":"command_result","id":"req-1","payload":{"error":"","errorCode":"E1","output":"ok","success":true}})");
    EXPECT_EQ(activity(), (std::vector<std::string>{"kicad: get_board → bridge server",
                                                    "kicad: Bridge not running, auto-starting..."}));
    EXPECT_TRUE(logs_.contains(spdlog::level::info, "[Lab] KiCad command: kicad_get_board → bridge server"));
    EXPECT_TRUE(logs_.contains(spdlog::level::info, "KiCad bridge not running — attempting auto-start..."));
    EXPECT_EQ(bridge_statuses("kicad"), std::vector<std::string>{"running"});
    auto posts = records(script, "requests.log");
    ASSERT_FALSE(posts.empty());
    EXPECT_EQ(posts.back()["body"], R"({"args":{"x":1},"command":"kicad_get_board"})");
}

TEST_F(Forwarding, KicadBridgeThatCannotStartEndsInTheSecondFailure) {
    auto frames = send("kicad", "get_board", nullptr);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(json::parse(frames[0])["type"], "command_pending");
    EXPECT_EQ(frames[1], R"({"type":"command_result","id":"req-1","payload":{"error":"KiCad bridge server not running. )"
                         R"(Start it with: python plugins/kicad/server.py","output":"","success":false}})");
    EXPECT_TRUE(logs_.contains(spdlog::level::err,
                               "KiCad bridge error: KiCad bridge server not running. Start it with: python plugins/kicad/server.py"));
}

TEST_F(Forwarding, KicadRunningBridgeAnswersWithTheResultRule) {
    HttpPeer peer({200, R"({"success":true,"output":"board","data":{"file":"C:\\b\\x.kicad_pcb"},"busyCommand":"y"})"}, 8772);
    auto frames = send("kicad", "get_board", nullptr);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], R"({"type":"command_result","id":"req-1","payload":{"busyCommand":"y","error":"",)"
                         R"("output":"{\"data\":{\"file\":\"C:/b/x.kicad_pcb\"},\"message\":\"board\"}","success":true}})");
}

TEST_F(Forwarding, TwoKicadRequestsThatFindTheBridgeDownStartItOnce) {
    auto script = install_kicad_in_home();
    commands::Services services;
    bridges::add_services(services, state_);
    auto [ctx, writer] = RecordingWriter::context("Lab");
    auto a = start(run_handler(services.handle_kicad_command, app_, ctx, command_message("a", "kicad", "x", nullptr)));
    auto b = start(run_handler(services.handle_kicad_command, app_, ctx, command_message("b", "kicad", "x", nullptr)));
    a.get();
    b.get();
    EXPECT_EQ(records(script, "starts.log").size(), 1u);
    int results = 0;
    for (auto& m : writer->text_messages())
        if (m["type"] == "command_result") {
            ++results;
            EXPECT_EQ(m["payload"]["success"], true) << m.dump();
        }
    EXPECT_EQ(results, 2);
}

TEST_F(Forwarding, FusionFastFailsWithoutContactingTheBridge) {
    HttpPeer peer({200, R"({"success":true})"}, 8773);
    for (const char* command : {"export_stl", "Launch", "fusion_launch"}) {
        auto frames = send("fusion360", command, nullptr);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0],
                  R"({"type":"command_result","id":"req-1","payload":{"_hint":"Fusion 360 cannot be installed programmatically. )"
                  R"(Report this to the user and ask them to install it from https://www.autodesk.com/products/fusion-360/overview, )"
                  R"(then retry.","error":"Fusion 360 is not installed on this machine.","errorCode":"fusion_not_installed",)"
                  R"("output":"","success":false}})");
    }
    EXPECT_TRUE(peer.requests().empty());
    EXPECT_TRUE(activity().empty());
    EXPECT_TRUE(logs_.contains(spdlog::level::info, "[Lab] Fusion 360 not running — fast-fail for export_stl"));
}

TEST_F(Forwarding, FusionLaunchWithTheBridgeDownSaysNotInstalled) {
    auto frames = send("fusion360", "launch", json::object());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], R"({"type":"command_result","id":"req-1","payload":{"error":"Fusion 360 is not installed. )"
                         R"(Download it from https://www.autodesk.com/products/fusion-360/overview (free for personal/hobby use).",)"
                         R"("output":"","success":false}})");
    EXPECT_EQ(activity(), std::vector<std::string>{"fusion: launch → bridge server"});
    EXPECT_TRUE(bridge_events().empty());
}

TEST_F(Forwarding, FusionDialogConditions) {
    struct Case {
        json answer;
        std::optional<std::string> title;  // of the notification, when one is raised
        std::string reply;
    };
    const std::vector<Case> cases = {
        {{{"success", false}, {"error", "addin_timeout_after_launch"}, {"_hint", "h"}},
         "Fusion 360: Dialog Blocking Startup",
         R"({"type":"command_result","id":"req-1","payload":{"error":"Fusion 360's main thread is blocked, likely by a modal dialog.","output":"","success":false}})"},
        {{{"success", true}, {"error", "addin_main_thread_blocked"}, {"message", "Close the dialog"}, {"output", "x"}},
         "Fusion 360: Main Thread Blocked",
         R"({"type":"command_result","id":"req-1","payload":{"error":"Close the dialog","output":"","success":false}})"},
        {{{"success", false}, {"error", "addin_main_thread_blocked"}, {"errorCode", "main_thread_busy"}},
         std::nullopt,
         R"({"type":"command_result","id":"req-1","payload":{"error":"addin_main_thread_blocked","errorCode":"main_thread_busy","output":"","success":false}})"},
        {{{"success", false}, {"error", "other"}, {"errorCode", "addin_main_thread_blocked"}},
         std::nullopt,
         R"({"type":"command_result","id":"req-1","payload":{"error":"other","errorCode":"addin_main_thread_blocked","output":"","success":false}})"},
    };
    HttpPeer peer({200, "{}"}, 8773);
    for (const auto& c : cases) {
        peer.set_reply({200, c.answer.dump()});
        app_->clear();
        commands::Services services;
        bridges::add_services(services, state_);
        auto [ctx, writer] = RecordingWriter::context("Lab");
        on_runtime(run_handler(services.handle_fusion_command, app_, ctx, command_message("req-1", "fusion360", "launch", nullptr)));
        auto notes = app_->events_named("activity-log");
        std::vector<std::string> notified;
        for (auto& e : notes)
            if (e.payload["event"] == "notification") notified.push_back(e.payload["detail"]);
        std::vector<std::string> texts;
        if (c.title) {
            // The notification's own notify_result arrives from its thread, with a new id.
            ASSERT_TRUE(eventually([&] { return writer->frames().size() == 2; })) << c.answer.dump();
            ASSERT_EQ(notified.size(), 1u);
            EXPECT_TRUE(notified[0].starts_with(*c.title + ": ")) << notified[0];
        } else {
            EXPECT_TRUE(notified.empty()) << c.answer.dump();
        }
        for (auto& f : writer->frames()) texts.push_back(f.text);
        ASSERT_FALSE(texts.empty());
        EXPECT_NE(std::find(texts.begin(), texts.end(), c.reply), texts.end()) << c.answer.dump();
        for (auto& t : texts) {
            auto m = json::parse(t);
            if (m["type"] == "notify_result") {
                EXPECT_NE(m["id"], "req-1");
                EXPECT_EQ(m["payload"], (json{{"action", "displayed"}}));
            }
        }
    }
    EXPECT_TRUE(logs_.contains(spdlog::level::warn, "Fusion 360 addin_timeout_after_launch — notifying user"));
}

}  // namespace
