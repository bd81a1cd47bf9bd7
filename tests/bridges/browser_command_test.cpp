// The "browser" app's handler on the real forwarding: answers from a bridge on 8851, the auto-start
// of the Node.js stand-in with its pending notice, the Node.js-missing answer, and the texts added
// to the bridge's errors. Window entries and frames are recorded in one sequence.
#include "browser_fixture.hpp"
#include "commands/browser_app.hpp"
#include "core/payloads.hpp"
#include "peers/http_peer.hpp"

#include <mutex>

using namespace vorn;
using namespace vorn::test;
using nlohmann::json;

namespace {

// What the window and the server got, in the order they got it.
struct Sequence {
    void add(std::string s) {
        std::lock_guard lk(m);
        items.push_back(std::move(s));
    }
    std::vector<std::string> get() {
        std::lock_guard lk(m);
        return items;
    }
    std::mutex m;
    std::vector<std::string> items;
};

class SequencedApp : public BridgeApp {
public:
    explicit SequencedApp(std::shared_ptr<Sequence> s) : seq(std::move(s)) {}
    void emit(const std::string& event, const nlohmann::json& payload) override {
        if (event == "activity-log")
            seq->add("activity " + payload["event"].get<std::string>() + ": " + payload["detail"].get<std::string>() +
                     " [" + payload.value("server", "-") + "]");
        if (event == "bridge-status") seq->add("bridge " + payload["name"].get<std::string>() + ": " +
                                               payload["status"].get<std::string>());
        BridgeApp::emit(event, payload);
    }
    std::shared_ptr<Sequence> seq;
};

class SequencedWriter : public RecordingWriter {
public:
    explicit SequencedWriter(std::shared_ptr<Sequence> s) : seq(std::move(s)) {}
    core::Task<core::Status> write_text(std::string text, boost::asio::cancellation_slot stop) override {
        seq->add("frame " + text);
        co_return co_await RecordingWriter::write_text(std::move(text), stop);
    }
    std::shared_ptr<Sequence> seq;
};

constexpr const char* kStaysDown =
    ". The Puppeteer bridge failed to start — check that Node.js is installed on the desktop and the "
    "plugins/puppeteer/ directory exists. No browser commands will work until the bridge is running.";
constexpr const char* kOpenWindowFirst =
    " — You must call browser_open_window with sessionId, profile, and url before using any other browser commands "
    "(screenshot, eval, navigate, etc). No Chrome window is currently open on the user's desktop.";
constexpr const char* kNoWindow =
    " — No browser window is open. Call browser_open_window first to launch Chrome on the desktop, then retry this "
    "command.";

class BrowserCommand : public BrowserFixture {
protected:
    void SetUp() override {
        BrowserFixture::SetUp();
        app_ = std::make_shared<SequencedApp>(seq_);
    }

    static core::Task<void> run(core::AppHandlePtr app, core::WsContext ctx, core::WsMessage msg,
                                commands::BridgeForwarding bridges) {
        auto payload = core::read_command_payload(msg.payload);
        EXPECT_TRUE(payload.ok());
        co_await commands::handle_browser_command(app, ctx, msg, *payload, std::move(bridges));
    }

    // One command through the handler on the program's forwarding (changed by `adjust`); the
    // frames the server got, as text.
    std::vector<std::string> send(const std::string& command, const json& args,
                                  const std::function<void(commands::BridgeForwarding&)>& adjust = {}) {
        auto forwarding = bridges::forwarding(state_);
        if (adjust) adjust(forwarding);
        auto writer = std::make_shared<SequencedWriter>(seq_);
        auto ctx = core::WsContext::detached("srv-1", "Lab");
        ctx.write_half->attach_blocking(writer);
        json payload = {{"app", "browser"}, {"command", command}};
        if (!args.is_null()) payload["args"] = args;
        on_runtime(run(app_, ctx, core::WsMessage::with_id("command", "req-1", payload), forwarding));
        std::vector<std::string> out;
        for (auto& f : writer->frames()) out.push_back(f.text);
        return out;
    }

    // A command_result frame: type, id, then the payload with its keys in byte order.
    static std::string result_frame(const json& payload) {
        return R"({"type":"command_result","id":"req-1","payload":)" + payload.dump() + "}";
    }
    static std::string failure(const std::string& error) {
        return result_frame({{"error", error}, {"output", ""}, {"success", false}});
    }

    std::shared_ptr<Sequence> seq_ = std::make_shared<Sequence>();
};

TEST_F(BrowserCommand, AnswersFromTheRunningBridgeWithItsActivityEntry) {
    HttpPeer bridge({200, R"({"success":true,"output":"ok","data":{"file":"C:\\shots\\a.png","n":[1,"D:/x"]},)"
                          R"("_hint":"look","lastKnownUrl":"https://example.org/","other":1})"},
                    8851);
    const std::vector<std::pair<std::pair<std::string, json>, std::string>> details = {
        {{"browser_open_window", json::object()}, "activity browser: open_window {} [Lab]"},
        {{"browser_screenshot", nullptr}, "activity browser: screenshot null [Lab]"},
        {{"tabs_browser_list", {{"b", 1}, {"a", "x"}}}, R"(activity browser: tabs_browser_list {"a":"x","b":1} [Lab])"},
    };
    for (const auto& [call, entry] : details) {
        seq_->items.clear();
        auto frames = send(call.first, call.second);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0], R"({"type":"command_result","id":"req-1","payload":{"_hint":"look","error":"",)"
                             R"("lastKnownUrl":"https://example.org/",)"
                             R"("output":"{\"data\":{\"file\":\"C:/shots/a.png\",\"n\":[1,\"D:/x\"]},\"message\":\"ok\"}",)"
                             R"("success":true}})");
        EXPECT_EQ(seq_->get().front(), entry);
    }
    // The bridge got the command and its args unchanged.
    EXPECT_EQ(bridge.bodies().back(), R"({"args":{"a":"x","b":1},"command":"tabs_browser_list"})");
    EXPECT_TRUE(bridge_events().empty()) << "no start for a running bridge";
}

TEST_F(BrowserCommand, NodeMissingAnswersWithTheInstallAdviceAndStartsNothing) {
    int starts = 0;
    auto frames = send("browser_open_window", json::object(), [&](commands::BridgeForwarding& f) {
        f.find_node = []() -> core::Task<std::optional<std::string>> { co_return std::nullopt; };
        f.start_browser = [&starts](core::AppHandlePtr) -> core::Task<void> {
            ++starts;
            co_return;
        };
    });
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0],
              R"({"type":"command_result","id":"req-1","payload":{"_hint":"Trigger an unattended install with )"
              R"(`vorn-desktop desktop_install_node '{}'` (uses winget on Windows). After install, retry your )"
              R"(browser_* command — the bridge auto-spawns. Manual install URL: https://nodejs.org/.",)"
              R"("error":"Node.js is required for the puppeteer bridge but isn't installed on this desktop.",)"
              R"("errorCode":"node_not_found","output":"","success":false}})");
    EXPECT_EQ(starts, 0);
    EXPECT_TRUE(logs_.contains(spdlog::level::warn, "[Browser Bridge] Cannot auto-start — Node.js is not installed"));
    EXPECT_EQ(seq_->get().size(), 2u) << "the command's entry and the reply only";
}

TEST_F(BrowserCommand, AutoStartsTheBridgeWithThePendingNoticeFirstThenRetriesOnce) {
    auto script = install_browser_stand_in();
    prepare(script);
    auto frames = send("browser_open_window", json::object());

    const std::string pending =
        R"({"type":"command_pending","id":"req-1","payload":{"command":"browser_open_window",)"
        R"("message":"Browser bridge not running — auto-starting Puppeteer + Chrome (~10-15s cold start)...",)"
        R"("status":"bridge_starting"}})";
    const std::string result =
        R"({"type":"command_result","id":"req-1","payload":{"error":"","output":"{\"data\":{\"received\":)"
        R"({\"args\":{},\"command\":\"browser_open_window\"}},\"message\":\"echo\"}","success":true}})";
    EXPECT_EQ(seq_->get(), (std::vector<std::string>{
                               "activity browser: open_window {} [Lab]",
                               "activity browser: Bridge not running, auto-starting Puppeteer + Chrome (~10-15s)... [Lab]",
                               "activity status: [→ Docker] Sent: bridge_starting (browser_open_window) [Lab]",
                               "frame " + pending,
                               "bridge browser: running",
                               "frame " + result,
                           }));
    EXPECT_TRUE(logs_.contains(spdlog::level::info, "Browser bridge not running — attempting auto-start..."));
    EXPECT_EQ(bridge_statuses("browser"), std::vector<std::string>{"running"});
    EXPECT_EQ(records(script, "requests.log").back()["body"], R"({"args":{},"command":"browser_open_window"})");
}

TEST_F(BrowserCommand, ABridgeThatStaysDownGetsTheExplanation) {
    // No script anywhere: the start fails and the retried request finds nothing either.
    auto frames = send("browser_navigate", {{"url", "https://example.org/"}});
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(json::parse(frames[0])["type"], "command_pending");
    EXPECT_EQ(frames[1], failure(std::string("Browser bridge server not running") + kStaysDown));
    EXPECT_TRUE(logs_.contains(spdlog::level::err,
                               std::string("Browser bridge error: Browser bridge server not running") + kStaysDown));
    EXPECT_EQ(bridge_statuses("browser"), std::vector<std::string>{"error"});
}

TEST_F(BrowserCommand, ExplanationsAddedToTheBridgesErrors) {
    HttpPeer bridge({200, "{}"}, 8851);
    const std::vector<std::pair<json, std::string>> cases = {
        {{{"success", false}, {"error", "Session s1 not found"}}, failure("Session s1 not found")},
        {{{"success", false}, {"error", "Tab not found: call browser_open_window. No session"}},
         failure(std::string("Tab not found: call browser_open_window. No session") + kOpenWindowFirst)},
        {{{"success", false}, {"error", "Not Found: browser_open_window"}},
         failure(std::string("Not Found: browser_open_window"))},
        {{{"success", false}, {"error", "No session for s1"}}, failure(std::string("No session for s1") + kNoWindow)},
        {{{"success", "true"}, {"error", "no session"}}, failure("no session")},
        {{{"success", true}, {"error", "No session"}},
         R"({"type":"command_result","id":"req-1","payload":{"error":"No session","output":"","success":true}})"},
        {{{"success", false}, {"error", "No session"}, {"errorCode", "no_session"}, {"data", nullptr}},
         result_frame({{"error", std::string("No session") + kNoWindow},
                       {"errorCode", "no_session"},
                       {"output", R"({"data":null,"message":""})"},
                       {"success", false}})},
    };
    for (const auto& [answer, reply] : cases) {
        bridge.set_reply({200, answer.dump()});
        auto frames = send("browser_eval", json::object());
        ASSERT_EQ(frames.size(), 1u) << answer.dump();
        EXPECT_EQ(frames[0], reply) << answer.dump();
    }

    // An answer that is not JSON: its own text, no explanation and no start.
    bridge.set_reply({502, "<html>bad gateway</html>", "text/html"});
    auto frames = send("browser_eval", json::object());
    ASSERT_EQ(frames.size(), 1u);
    auto payload = json::parse(frames[0])["payload"];
    EXPECT_EQ(payload["error"].get<std::string>().rfind("Failed to parse bridge response: ", 0), 0u) << frames[0];
    EXPECT_EQ(payload["error"].get<std::string>().find(kStaysDown), std::string::npos);
    EXPECT_TRUE(bridge_events().empty());
}

}  // namespace
