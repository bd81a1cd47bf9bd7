// A "browser" command from a real WebSocket server answered by the real vorn-desktop program
// through the Node.js stand-in it prepares and starts for it. Needs a display and a session bus.
#include "browser_fixture.hpp"
#include "core/process.hpp"
#include "core/unique_fd.hpp"
#include "peers/ws_peer.hpp"

#include <fcntl.h>

#include <signal.h>

using namespace vorn;
using namespace vorn::test;
using nlohmann::json;

namespace {

class BrowserProgram : public BrowserFixture {
protected:
    void TearDown() override {
        for (auto& s : records(home_ / "vorn-puppeteer/server.js", "starts.log"))
            ::kill(s["pid"].get<pid_t>(), SIGKILL);
        std::error_code ec;
        if (!app_dir_.empty()) fs::remove_all(app_dir_, ec);
        BrowserFixture::TearDown();
    }

    std::vector<std::string> frames_for(WsPeer& peer, const std::string& id) {
        std::vector<std::string> out;
        for (auto& t : peer.texts(0))
            if (t.find("\"id\":\"" + id + "\"") != std::string::npos) out.push_back(t);
        return out;
    }

    fs::path app_dir_;
};

// Only in a tree that builds the program (the sanitizer tree does not): there the case is not
// registered at all rather than reported skipped.
#ifdef VORN_AGENT_BIN
TEST_F(BrowserProgram, BrowserCommandIsAnsweredThroughTheBridgeTheProgramPreparesAndStarts) {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "needs DISPLAY and a session bus";
    // The program in a folder of its own, so its log files are this test's.
    const char* bin_dir = std::getenv("VORN_TEST_BIN_DIR");
    app_dir_ = fs::path(bin_dir ? bin_dir : dir_.c_str()) / "agent-tests" / ("browser-" + dir_.filename().string());
    fs::create_directories(app_dir_);
    const fs::path exe = app_dir_ / "vorn-desktop";
    std::error_code ec;
    fs::create_hard_link(VORN_AGENT_BIN, exe, ec);
    if (ec) fs::copy_file(VORN_AGENT_BIN, exe);

    auto script = install_browser_stand_in({{"command_body", {{"success", true}, {"output", "opened"},
                                                              {"data", {{"download", "C:\\Users\\me\\a.png"}}}}}});
    WsPeer peer;
    peer.answer_json_pings();
    fs::create_directories(home_ / ".vorn");
    std::ofstream(home_ / ".vorn/config.json")
        << json({{"servers", json::array({{{"id", "srv-1"}, {"name", "Lab"}, {"url", peer.url()},
                                           {"auth_token", "tok"}, {"auto_connect", true}, {"enabled", true}}})},
                 {"kicad_library_paths", json::array()},
                 {"file_receive_directory", home_.string()}})
               .dump();
    // Not a first start: no background preparation, so the command's own auto-start prepares it.
    std::ofstream(home_ / ".vorn/autostart_version") << "11";

    core::UniqueFd out(::open((dir_ / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    core::SpawnOptions opts;
    opts.argv = {exe.string()};
    opts.extra_env = {{"PATH", bin_.string() + ":/usr/bin:/bin"}};
    opts.stdout_mode = core::Stdio::fd;
    opts.stdout_fd = out.get();
    opts.stderr_mode = core::Stdio::fd;
    opts.stderr_fd = out.get();
    auto child = core::spawn_process(opts);
    ASSERT_TRUE(child.ok()) << (child ? "" : child.error());
    hand_started_.push_back(std::move(*child));

    ASSERT_TRUE(peer.wait_connections(1, 60s)) << slurp_file(dir_ / "stdout.txt");
    ASSERT_TRUE(peer.wait_texts(0, 1, 10s));
    peer.send_text(0, R"({"type":"command","id":"b-1","payload":{"app":"browser","command":"browser_open_window",)"
                      R"("args":{"url":"https://example.org/"}}})");
    ASSERT_TRUE(peer.wait_until([&] { return frames_for(peer, "b-1").size() == 2; }, 60s))
        << slurp_file(dir_ / "stdout.txt");
    auto frames = frames_for(peer, "b-1");
    EXPECT_EQ(json::parse(frames[0])["type"], "command_pending");
    EXPECT_EQ(frames[1], R"({"type":"command_result","id":"b-1","payload":{"error":"","output":)"
                         R"("{\"data\":{\"download\":\"C:/Users/me/a.png\"},\"message\":\"opened\"}","success":true}})");

    // Prepared through the stand-ins, started once, its output beside the program.
    EXPECT_EQ(tool_runs().size(), 2u);
    EXPECT_EQ(records(script, "starts.log").size(), 1u);
    EXPECT_EQ(records(script, "requests.log").back()["body"],
              R"({"args":{"url":"https://example.org/"},"command":"browser_open_window"})");
    EXPECT_TRUE(eventually([&] { return slurp_file(app_dir_ / "bridge-stdout.log") == "browser stand-in listening on 8851\n"; }));

    // The next command goes straight through.
    peer.send_text(0, R"({"type":"command","id":"b-2","payload":{"app":"browser","command":"browser_tabs"}})");
    ASSERT_TRUE(peer.wait_until([&] { return frames_for(peer, "b-2").size() == 1; }, 30s));
    EXPECT_EQ(json::parse(frames_for(peer, "b-2")[0])["type"], "command_result");
}
#endif

}  // namespace
