// The real vorn-desktop forwarding a server's "kicad" command to the stand-in bridge it starts from
// HOME's search path, and stopping that bridge when the user quits. The bridges' ports are fixed,
// so these cases hold the bridge-port lock (their own test program).
#include "agent_binary.hpp"
#include "peers/ws_peer.hpp"

#include <fstream>

namespace vorn::test {
namespace {

using nlohmann::json;

class AgentBridge : public AgentBinary {
protected:
    fs::path install_kicad_stand_in(const json& settings) {
        fs::path script = home_ / "Vorn/vorn-desktop/plugins/kicad/server.py";
        fs::create_directories(script.parent_path());
        fs::copy_file(fs::path(VORN_PEERS_DIR) / "fake_bridge.py", script, fs::copy_options::overwrite_existing);
        fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
        spit(script.parent_path() / "stand-in.json", settings.dump());
        return script;
    }
    static std::vector<json> records(const fs::path& script, const std::string& log) {
        std::vector<json> out;
        std::ifstream in(script.parent_path() / log);
        std::string line;
        while (std::getline(in, line))
            if (!line.empty()) out.push_back(json::parse(line));
        return out;
    }
    // Not ended: a zombie (a child nobody has reaped yet) has ended too.
    static bool alive(pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string s((std::istreambuf_iterator<char>(stat)), {});
        auto close = s.rfind(')');
        return close != std::string::npos && close + 2 < s.size() && s[close + 2] != 'Z';
    }
    void TearDown() override {
        // A stand-in (or its child) left by a failed case must not hold the port for the next one.
        if (!script_.empty())
            for (auto& s : records(script_, "starts.log"))
                for (const char* key : {"pid", "child"})
                    if (s.contains(key)) ::kill(s[key].get<pid_t>(), SIGKILL);
        AgentBinary::TearDown();
    }
    fs::path script_;
};

TEST_F(AgentBridge, KicadCommandIsAnsweredThroughTheBridgeTheProgramStartsAndStopsAtQuit) {
    gui_or_skip();
    script_ = install_kicad_stand_in({{"command_body", {{"success", true}, {"output", "3 footprints"},
                                                        {"data", {{"board", "C:\\work\\demo.kicad_pcb"}}}}}});
    WsPeer peer;
    peer.answer_json_pings();
    configure_one_server(peer.url(), "tok");
    start();
    ASSERT_TRUE(peer.wait_connections(1, 30s)) << slurp(home_ / "stdout.txt");
    ASSERT_TRUE(peer.wait_texts(0, 1));

    auto frames_for = [&](const std::string& id) {
        std::vector<std::string> out;
        for (auto& t : peer.texts(0))
            if (t.find("\"id\":\"" + id + "\"") != std::string::npos) out.push_back(t);
        return out;
    };
    auto result_for = [&](const std::string& id) -> std::optional<std::string> {
        for (auto& t : frames_for(id))
            if (json::parse(t)["type"] == "command_result") return t;
        return std::nullopt;
    };
    peer.send_text(0, R"({"type":"command","id":"k-1","payload":{"app":"kicad","command":"kicad_list_footprints","args":{"side":"top"}}})");
    ASSERT_TRUE(peer.wait_until([&] { return result_for("k-1").has_value(); }, 30s)) << slurp(home_ / "stdout.txt");
    EXPECT_EQ(*result_for("k-1"),
              R"({"type":"command_result","id":"k-1","payload":{"error":"",)"
              R"("output":"{\"data\":{\"board\":\"C:/work/demo.kicad_pcb\"},\"message\":\"3 footprints\"}","success":true}})");
    // The bridge saw the command as the server sent it.
    bool forwarded = false;
    for (auto& r : records(script_, "requests.log"))
        if (r["method"] == "POST" && r["body"].get<std::string>().find("kicad_list_footprints") != std::string::npos)
            forwarded = true;
    EXPECT_TRUE(forwarded);

    // Quitting from the tray stops the bridge the program started.
    auto starts = records(script_, "starts.log");
    ASSERT_FALSE(starts.empty());
    const pid_t bridge = starts.back()["pid"].get<pid_t>();
    EXPECT_TRUE(alive(bridge));
    TrayPeer tray;
    ASSERT_TRUE(tray);
    ASSERT_TRUE(eventually([&] { return tray.find(pid_); }, 10s));
    auto items = tray.layout_when_exported();
    ASSERT_FALSE(items.empty());
    ASSERT_TRUE(tray.click(items.back()["id"].get<int>()));
    ASSERT_EQ(wait_exit(15s), std::optional<int>(0));
    EXPECT_TRUE(eventually([&] { return !alive(bridge); }, 5s));
}

// What a logout or `systemctl --user stop` sends: the same quit as the tray's, so the bridge the
// program started ends with the child it started itself, and the shutdown record is written.
TEST_F(AgentBridge, SigtermQuitsEndingTheBridgeAndItsChild) {
    gui_or_skip();
    const fs::path runtime = home_ / "run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    env_.set("XDG_RUNTIME_DIR", runtime.string());
    script_ = install_kicad_stand_in({{"child", "plain"}});
    start();
    json started;
    ASSERT_TRUE(eventually([&] {
        auto starts = records(script_, "starts.log");
        if (!starts.empty()) started = starts.back();
        return !starts.empty();
    }, 30s)) << slurp(home_ / "stdout.txt");
    const pid_t bridge = started["pid"].get<pid_t>(), child = started["child"].get<pid_t>();
    // Up and answering, so the program has stored it before the signal.
    ASSERT_TRUE(eventually([&] { return !records(script_, "requests.log").empty(); }, 30s));
    const fs::path images = runtime / ("vorn-desktop-" + std::to_string(pid_));
    ASSERT_TRUE(eventually([&] { return fs::exists(images); }, 30s));
    EXPECT_TRUE(alive(bridge));
    EXPECT_TRUE(alive(child));

    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    ASSERT_EQ(wait_exit(15s), std::optional<int>(0));
    EXPECT_TRUE(eventually([&] { return !alive(bridge) && !alive(child); }, 5s));
    auto log = startup_log();
    auto shut = log.find("\n=== SHUTDOWN ===\n");
    ASSERT_NE(shut, std::string::npos) << log;
    EXPECT_NE(log.find("=== END SHUTDOWN ===\n", shut), std::string::npos);
    EXPECT_FALSE(fs::exists(images));
    EXPECT_NE(slurp(home_ / "stdout.txt").find("[KiCad Bridge] Server stopped"), std::string::npos);
}

}  // namespace
}  // namespace vorn::test
