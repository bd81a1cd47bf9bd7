#include "commands/commands.hpp"
#include "core/oneshot.hpp"
#include "core/payloads.hpp"
#include "link/reply.hpp"
#include "shell_fixture.hpp"

using namespace vorn;
using namespace vorn::test;
using nlohmann::json;

namespace {

// What a fake operation was handed.
struct Call {
    std::string route;
    std::string command;  // the payload's command, or the name given to the desktop operation
    json args;
};

class Dispatch : public ShellFixture {
protected:
    void SetUp() override {
        ShellFixture::SetUp();
        dispatcher_ = std::make_unique<commands::Dispatcher>(state_, fakes());
    }

    // Every fake records its call and answers with its route's name as output.
    commands::Services fakes() {
        auto calls = calls_;
        auto slow = &slow_;
        auto answer = [](const core::WsContext& ctx, const core::WsMessage& msg, std::string route) {
            return link::send_ws_message_ctx(ctx, core::WsMessage::command_result(msg.id, true, route, ""));
        };
        auto by_payload = [calls, slow, answer](std::string route) -> commands::PayloadHandler {
            return [=](core::AppHandlePtr, const core::WsContext& ctx, const core::WsMessage& msg,
                       const core::CommandPayload& p) -> core::Task<void> {
                calls->record({route, p.command, p.args});
                if (route == "kicad" && *slow) co_await (*slow)->wait();
                co_await answer(ctx, msg, route);
            };
        };
        auto by_args = [calls, answer](std::string route) -> commands::ArgsHandler {
            return [=](core::AppHandlePtr, const core::WsContext& ctx, const core::WsMessage& msg,
                       const json& args) -> core::Task<void> {
                calls->record({route, "", args});
                co_await answer(ctx, msg, route);
            };
        };
        commands::Services s;
        s.handle_kicad_command = by_payload("kicad");
        s.handle_kicad_ipc_command = by_payload("kicad_ipc");
        s.handle_fusion_command = by_payload("fusion");
        s.handle_browser_command = by_payload("browser");
        s.handle_caption = by_args("caption");
        s.handle_set_project_watch = by_args("set_project_watch");
        s.handle_trigger_watch = [=](core::AppHandlePtr, const core::WsContext& ctx,
                                     const core::WsMessage& msg) -> core::Task<void> {
            calls->record({"trigger_watch", "", nullptr});
            co_await answer(ctx, msg, "trigger_watch");
        };
        s.handle_desktop_command = [=](core::AppHandlePtr, const core::WsContext& ctx, const core::WsMessage& msg,
                                       const std::string& command, const json& args) -> core::Task<void> {
            calls->record({"desktop", command, args});
            co_await answer(ctx, msg, "desktop");
        };
        return s;
    }

    static core::Task<void> dispatch(const commands::Dispatcher* d, core::AppHandlePtr app, core::WsContext ctx,
                                     core::WsMessage msg) {
        co_await d->handle_command(app, ctx, msg);
    }
    std::future<void> send(const std::string& id, json payload) {
        return start(dispatch(dispatcher_.get(), app_, lab_.first, core::WsMessage::with_id("command", id, payload)));
    }
    std::vector<json> results() { return payloads(*lab_.second, "command_result"); }

    struct Calls {
        void record(Call c) {
            std::lock_guard lk(m);
            list.push_back(std::move(c));
        }
        std::vector<Call> all() {
            std::lock_guard lk(m);
            return list;
        }
        std::mutex m;
        std::vector<Call> list;
    };

    std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
    std::shared_ptr<core::OneshotReceiver<core::Unit>> slow_;
    std::pair<core::WsContext, std::shared_ptr<RecordingWriter>> lab_ = RecordingWriter::context("Lab");
    std::unique_ptr<commands::Dispatcher> dispatcher_;
};

struct RouteCase {
    const char* name;
    json payload;
    std::string route;
    std::string handed_command;
    std::optional<std::string> kind;  // none: no activity entry
    std::string detail;
};

class Routes : public Dispatch, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(Routes, ReachTheirOperation) {
    const auto& c = GetParam();
    send("req-1", c.payload).get();

    auto calls = calls_->all();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].route, c.route);
    EXPECT_EQ(calls[0].command, c.handed_command);
    EXPECT_EQ(calls[0].args, c.payload.value("args", json()));
    auto r = results();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["output"], c.route);

    auto log = app_->events_named("activity-log");
    if (c.kind) {
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].payload["event"], *c.kind);
        EXPECT_EQ(log[0].payload["detail"], c.detail);
        EXPECT_EQ(log[0].payload["server"], "Lab");
    } else {
        EXPECT_TRUE(log.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Routes,
    ::testing::Values(
        RouteCase{"kicad", json::parse(R"({"app":"kicad","command":"kicad_get_board","args":[1,2]})"), "kicad",
                  "kicad_get_board", "kicad", "get_board [1,2]"},
        RouteCase{"kicad_ipc", json::parse(R"({"app":"kicad_ipc","command":"ipc_get_board"})"), "kicad_ipc",
                  "ipc_get_board", "kicad", "ipc_get_board null"},
        RouteCase{"fusion", json::parse(R"({"app":"fusion360","command":"fusion_launch","args":{}})"), "fusion",
                  "fusion_launch", "fusion", "launch {}"},
        RouteCase{"browser", json::parse(R"({"app":"browser","command":"navigate","args":{"url":"x"}})"), "browser",
                  "navigate", std::nullopt, ""},
        RouteCase{"caption", json::parse(R"({"app":"desktop","command":"caption","args":{"text":"hi"}})"), "caption",
                  "", "desktop", R"(caption {"text":"hi"})"},
        RouteCase{"caption_other_case", json::parse(R"({"app":"desktop","command":"Caption"})"), "desktop", "Caption",
                  "desktop", "Caption null"},
        RouteCase{"set_project_watch",
                  json::parse(R"({"app":"desktop","command":"set_project_watch","args":{"enabled":true}})"),
                  "set_project_watch", "", "desktop", R"(set_project_watch {"enabled":true})"},
        RouteCase{"trigger_project_watch", json::parse(R"({"app":"desktop","command":"trigger_project_watch"})"),
                  "trigger_watch", "", "desktop", "trigger_project_watch null"},
        RouteCase{"desktop_other", json::parse(R"({"app":"desktop","command":"desktop_list_windows","extra":1})"),
                  "desktop", "desktop_list_windows", "desktop", "list_windows null"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Dispatch, LogsTheRequestInFull) {
    send("req-1", json::parse(R"({"app":"kicad","command":"kicad_x","args":{"b":[1,"é"],"a":null}})")).get();
    EXPECT_TRUE(logs_.contains(spdlog::level::info,
                               R"([Lab] Command received: app=kicad, command=kicad_x, args={"a":null,"b":[1,"é"]})"));
}

TEST_F(Dispatch, ShellGoesToTheGate) {
    send("req-1", json::parse(R"({"app":"shell","command":"shell_exec","args":{"command":""}})")).get();
    EXPECT_EQ(results(), (std::vector<json>{
                             {{"success", false}, {"exitCode", -1}, {"stdout", ""}, {"stderr", "No command specified"}}}));
    EXPECT_EQ(activity("shell"), (std::vector<std::string>{R"(exec {"command":""})"}));
    EXPECT_TRUE(calls_->all().empty());
}

TEST_F(Dispatch, RevokeApprovalsIsAnsweredHere) {
    send("req-1", json::parse(R"({"app":"desktop","command":"revoke_approvals"})")).get();
    auto r = results();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["output"],
              R"x({"data":{"autoApproveCleared":true,"deniedPendingApprovals":[],"revokedCount":0},"message":"Revoked 0 approval(s)"})x");
    EXPECT_TRUE(calls_->all().empty());
}

TEST_F(Dispatch, UnknownAppIsAnsweredAfterItsActivity) {
    send("req-1", json::parse(R"({"app":"Shell","command":"shell_run"})")).get();
    EXPECT_EQ(results(), (std::vector<json>{{{"success", false}, {"output", ""}, {"error", "Unknown app: Shell"}}}));
    EXPECT_EQ(activity("command"), (std::vector<std::string>{"shell_run null"}));
    EXPECT_TRUE(logs_.contains(spdlog::level::warn, "Unknown command app: Shell"));
    EXPECT_TRUE(calls_->all().empty());
}

TEST_F(Dispatch, UnreadablePayloadIsAnsweredWithoutActivity) {
    for (auto payload : {json::parse(R"({"app":"shell"})"), json::parse(R"("text")"), json()}) {
        app_->clear();
        lab_ = RecordingWriter::context("Lab");
        const std::string reader_text = core::read_command_payload(payload).error();
        send("req-1", payload).get();
        EXPECT_EQ(results(), (std::vector<json>{
                                 {{"success", false}, {"output", ""}, {"error", "Invalid payload: " + reader_text}}}));
        EXPECT_TRUE(app_->events_named("activity-log").empty());
        EXPECT_TRUE(logs_.contains(spdlog::level::err, "Failed to parse command payload: " + reader_text));
    }
    EXPECT_TRUE(calls_->all().empty());
}

TEST_F(Dispatch, OperationLeftUnsetIsAnUnknownApp) {
    commands::Services none;
    commands::Dispatcher bare(state_, none);
    on_runtime(dispatch(&bare, app_, lab_.first,
                        core::WsMessage::with_id("command", "req-1", json::parse(R"({"app":"kicad","command":"x"})"))));
    EXPECT_EQ(results(), (std::vector<json>{{{"success", false}, {"output", ""}, {"error", "Unknown app: kicad"}}}));
}

TEST_F(Dispatch, SlowRequestDoesNotHoldBackAnother) {
    auto [release, wait] = core::make_oneshot<core::Unit>();
    slow_ = std::make_shared<core::OneshotReceiver<core::Unit>>(std::move(wait));
    auto slow = send("slow", json::parse(R"({"app":"kicad","command":"k"})"));
    ASSERT_TRUE(eventually([&] { return calls_->all().size() == 1; }));
    send("fast", json::parse(R"({"app":"fusion360","command":"f"})")).get();
    auto msgs = lab_.second->text_messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0]["id"], "fast");
    release.send(core::Unit{});
    slow.get();
    EXPECT_EQ(lab_.second->text_messages().back()["id"], "slow");
}

}  // namespace
