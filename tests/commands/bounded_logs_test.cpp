// A server that puts a huge text in any field gets log lines and window events of bounded size:
// one oversized field per kind of site, through the real link, dispatcher and handlers.
#include "commands/approval_commands.hpp"
#include "commands/request_handlers.hpp"
#include "core/log.hpp"
#include "link/dispatch.hpp"
#include "link/link_harness.hpp"
#include "link/loop.hpp"
#include "peers/ws_peer.hpp"
#include "shell_fixture.hpp"

using namespace vorn;
using namespace vorn::test;
using nlohmann::json;

namespace {

class BoundedLogs : public ShellFixture {
protected:
    void SetUp() override {
        ShellFixture::SetUp();
        retime([](core::Timings& t) {
            auto shell = t;
            t = fast_timings();
            t.shell_approval_wait = shell.shell_approval_wait;
        });
        {
            auto cfg = state_->config.write_blocking();
            cfg->file_receive_directory = (dir_ / "recv").string();
        }
        env_ = std::make_shared<link::LinkEnv>(
            link::LinkEnv{app_, state_, commands::request_handlers(state_, commands::Services{})});
        peer_.answer_json_pings();
    }

    bool answered(const std::string& id, std::size_t n = 1) {
        return peer_.wait_until([&] {
            std::size_t got = 0;
            for (auto& t : peer_.texts(0))
                if (auto j = json::parse(t, nullptr, false); j.is_object() && j.value("id", "") == id) ++got;
            return got >= n;
        });
    }

    WsPeer peer_;
    link::LinkEnvPtr env_;
};

TEST_F(BoundedLogs, AnOversizedFieldOfEachKindStaysUnderTheBound) {
    const std::string big(64 * 1024, 'X');
    const std::string huge_id = "id-" + big;
    link::spawn_ws_loop(io_.get_executor(), env_, core::ServerEntry{"srv-1", "Lab", peer_.url(), "tok", true, true});
    ASSERT_TRUE(peer_.wait_connections(1));
    ASSERT_TRUE(peer_.wait_texts(0, 1));

    // Auth texts, an unknown type, a device id, an id that comes back in a reply.
    peer_.send_text(0, json{{"type", "auth_ok"}, {"id", "a"}, {"payload", {{"clientId", big}}}}.dump());
    peer_.send_text(0, json{{"type", "auth_error"}, {"id", "b"}, {"payload", {{"message", big}}}}.dump());
    peer_.send_text(0, json{{"type", "auth_result"}, {"id", "c"}, {"payload", {{"success", false}, {"message", big}}}}.dump());
    peer_.send_text(0, json{{"type", "type-" + big}, {"id", "d"}, {"payload", {{"x", big}}}}.dump());
    peer_.send_text(0, json{{"type", "mount_usb"}, {"id", "e"}, {"payload", {{"deviceId", big}}}}.dump());
    peer_.send_text(0, json{{"type", "list_usb_devices"}, {"id", huge_id}, {"payload", nullptr}}.dump());
    ASSERT_TRUE(answered(huge_id));
    // Command args and names.
    peer_.send_text(0, json{{"type", "command"}, {"id", "f"},
                            {"payload", {{"app", "app-" + big}, {"command", "c-" + big}, {"args", {{"a", big}, {"b", big}}}}}}
                           .dump());
    peer_.send_text(0, json{{"type", "command"}, {"id", "g"},
                            {"payload", {{"app", "desktop"}, {"command", "desktop_" + big}, {"args", {{"a", big}}}}}}
                           .dump());
    ASSERT_TRUE(answered("f"));
    ASSERT_TRUE(answered("g"));
    // A shell command, waiting for approval and then denied.
    peer_.send_text(0, json{{"type", "command"}, {"id", "h"},
                            {"payload", {{"app", "shell"}, {"command", "run"}, {"args", {{"command", "echo " + big}, {"cwd", big}}}}}}
                           .dump());
    ASSERT_TRUE(wait_asked("h"));
    ASSERT_TRUE(on_runtime(commands::approve_shell_command(state_, "h", false)).ok());
    ASSERT_TRUE(answered("h", 2));
    // Paths and file names.
    peer_.send_text(0, json{{"type", "pull_files"}, {"id", "i"}, {"payload", {{"files", {big, "/" + big}}}}}.dump());
    peer_.send_text(0, json{{"type", "send_files"}, {"id", "j"},
                            {"payload", {{"files", {{{"name", big}, {"data", "aGk="}}, {{"name", "ok.txt"}, {"data", "*"}}}},
                                         {"destinationFolder", "/" + big}}}}
                           .dump());
    peer_.send_text(0, json{{"type", "send_files"}, {"id", "k"},
                            {"payload", {{"files", {{{"name", big}, {"data", "aGk="}}}}, {"destinationFolder", "sub"}}}}
                           .dump());
    ASSERT_TRUE(answered("i"));
    ASSERT_TRUE(answered("j"));
    ASSERT_TRUE(answered("k"));
    // A notification's texts.
    peer_.send_text(0, json{{"type", "notify"}, {"id", "l"}, {"payload", {{"title", big}, {"body", big}, {"level", big}}}}.dump());
    ASSERT_TRUE(answered("l"));
    ASSERT_TRUE(eventually([&] { return !logs_.matching("Linux notification dispatched").empty(); }));

    std::size_t longest_line = 0, longest_event = 0;
    for (const auto& l : logs_.texts()) {
        longest_line = std::max(longest_line, l.size());
        EXPECT_LE(l.size(), core::kLogLineBytes) << l.substr(0, 200);
    }
    for (const auto& e : app_->events()) {
        // The approval dialog shows the user the whole command they are asked to run.
        if (e.name == "shell-approval-request") continue;
        const std::string text = e.payload.dump();
        longest_event = std::max(longest_event, text.size());
        EXPECT_LE(text.size(), core::kLogLineBytes) << e.name << " " << text.substr(0, 200);
    }
    // Every site was reached: each kind left its line.
    for (const char* seen : {"Authenticated — clientId: XXXX", "Authentication failed: XXXX", "Unhandled message type: type-XXXX",
                             "Mount USB requested: XXXX", "Sending WS message: type=usb_devices, id=id-XXXX",
                             "Command received: app=app-XXXX", "Unknown command app: app-XXXX", "Command received: app=desktop, command=desktop_XXXX",
                             "Shell command requested: echo XXXX", "Shell command denied by user: echo XXXX",
                             "Rejected relative path 'XXXX", "Rejected absolute destinationFolder '/XXXX",
                             "Failed to write file ", "Pull complete: 0/2 files read, errors: Rejected relative path 'XXXX",
                             "Notification [XXXX"})
        EXPECT_FALSE(logs_.matching(seen).empty()) << seen;
    EXPECT_GT(longest_line, core::kLogExcerptBytes);
    std::cout << "longest log line " << longest_line << " bytes, longest event " << longest_event << " bytes\n";
}

}  // namespace
