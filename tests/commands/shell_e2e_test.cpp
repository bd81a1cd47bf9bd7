// A shell command from a real WebSocket server, through the link, the dispatcher and the gate, to
// its result after the user approves it.
#include "commands/approval_commands.hpp"
#include "commands/commands.hpp"
#include "commands/request_handlers.hpp"
#include "link/dispatch.hpp"
#include "link/link_harness.hpp"
#include "link/loop.hpp"
#include "peers/ws_peer.hpp"
#include "shell_fixture.hpp"

using namespace vorn;
using namespace vorn::test;
using nlohmann::json;

namespace {

class ShellEndToEnd : public ShellFixture {
protected:
    void SetUp() override {
        ShellFixture::SetUp();
        retime([](core::Timings& t) {
            auto shell = t;
            t = fast_timings();
            t.shell_approval_wait = shell.shell_approval_wait;
        });
        env_ = std::make_shared<link::LinkEnv>(
            link::LinkEnv{app_, state_, commands::request_handlers(state_, commands::Services{})});
        peer_.answer_json_pings();
    }

    // The frames of the peer's first connection whose id is `id`, as JSON.
    std::vector<json> frames_for(const std::string& id) {
        std::vector<json> out;
        for (auto& t : peer_.texts(0)) {
            auto j = json::parse(t, nullptr, false);
            if (j.is_object() && j.value("id", "") == id) out.push_back(j);
        }
        return out;
    }

    WsPeer peer_;
    link::LinkEnvPtr env_;
};

TEST_F(ShellEndToEnd, ApprovedCommandIsAnsweredOnTheSameLink) {
    link::spawn_ws_loop(io_.get_executor(), env_, core::ServerEntry{"srv-1", "Lab", peer_.url(), "tok", true, true});
    ASSERT_TRUE(peer_.wait_connections(1));
    ASSERT_TRUE(peer_.wait_texts(0, 1));  // the agent's auth message

    peer_.send_text(0, R"({"type":"command","id":"cmd-1","payload":{"app":"shell","command":"run",)"
                       R"("args":{"command":"echo hello; echo oops >&2","timeout_secs":30}}})");
    ASSERT_TRUE(wait_asked("cmd-1"));
    ASSERT_TRUE(peer_.wait_until([&] { return frames_for("cmd-1").size() == 1; }));
    EXPECT_EQ(frames_for("cmd-1")[0]["type"], "command_pending");

    ASSERT_TRUE(on_runtime(commands::approve_shell_command(state_, "cmd-1", true)).ok());
    ASSERT_TRUE(peer_.wait_until([&] { return frames_for("cmd-1").size() == 2; }));

    std::vector<std::string> raw;
    for (auto& t : peer_.texts(0))
        if (t.find(R"("id":"cmd-1")") != std::string::npos) raw.push_back(t);
    ASSERT_EQ(raw.size(), 2u);
    EXPECT_EQ(raw[0],
              R"({"type":"command_pending","id":"cmd-1","payload":{"command":"echo hello; echo oops >&2",)"
              R"("message":"Waiting for user to click approval button on desktop app...","status":"waiting_for_approval"}})");
    EXPECT_EQ(raw[1],
              R"({"type":"command_result","id":"cmd-1","payload":{"exitCode":0,"stderr":"oops\n","stdout":"hello\n","success":true}})");
}

}  // namespace
