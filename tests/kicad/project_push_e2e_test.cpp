// The project push over real links: two loopback servers receive the same update while a third
// link is down (its send fails and is logged; it counts as a server the push went to), and the watch thread itself pushes two quick saves once, after the debounce.
#include "commands/file_fixture.hpp"
#include "kicad/project_watch.hpp"
#include "kicad/watch_commands.hpp"
#include "link/link_harness.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <regex>
#include <stop_token>

namespace vorn::kicad {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::write_file;
namespace fs = std::filesystem;

// A port on 127.0.0.1 that refuses connections.
unsigned short refused_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

class ProjectPush : public test::LinkHarness {
protected:
    void SetUp() override {
        timings_.project_watch_second = 40ms;
        timings_.project_watch_idle = 40ms;
        LinkHarness::SetUp();
        char tmpl[] = "/tmp/vorn-push-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        dir_ = root_ / "amp";
        fs::create_directories(dir_);
        a_.answer_json_pings();
        b_.answer_json_pings();
    }
    void TearDown() override {
        if (watch_.joinable()) {
            watch_.request_stop();
            watch_.join();
        }
        LinkHarness::TearDown();
        core::set_timings(core::Timings{});
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    void connect_three() {
        start_loop({"srv-a", "A", a_.url(), "tok", true, true});
        start_loop({"srv-b", "B", b_.url(), "tok", true, true});
        start_loop({"srv-dead", "Dead", "ws://127.0.0.1:" + std::to_string(refused_port()), "tok", true, true});
        ASSERT_TRUE(eventually([&] {
            auto a = connection("srv-a"), b = connection("srv-b");
            return a && b && connection("srv-dead") &&
                   a->status_rx.borrow() == core::ConnectionStatus::connected &&
                   b->status_rx.borrow() == core::ConnectionStatus::connected;
        }));
    }

    // The runtime hand-off wants a result it can default-construct.
    static core::Task<std::optional<core::CommandAnswer>> answered(core::Task<core::CommandAnswer> t) {
        co_return co_await std::move(t);
    }

    // The raw texts of the project updates a peer has received.
    static std::vector<std::string> updates(const test::WsPeer& peer) {
        std::vector<std::string> out;
        for (auto& t : peer.texts(0))
            if (json::parse(t)["type"] == "project_watch_update") out.push_back(t);
        return out;
    }

    fs::path root_, dir_;
    test::WsPeer a_, b_;
    std::jthread watch_;
};

TEST_F(ProjectPush, ReachesEveryServerOfTheMapWithTheWholeProject) {
    write_file(dir_ / "amp.kicad_pcb", std::string("PCB\0\x01\xfe", 6));
    write_file(dir_ / "amp.kicad_sch", "");
    fs::create_directories(root_ / "secret");
    write_file(root_ / "secret" / "id_ed25519", "KEY");
    fs::create_symlink(root_ / "secret" / "id_ed25519", dir_ / "planted.kicad_pro");
    connect_three();
    state_->config.write_blocking()->project_watch = core::ProjectWatchConfig{true, dir_.string(), 2, 3};

    auto table = window_commands(state_);
    auto answer = on_runtime(answered(std::get<core::TaskCommand>(table.at(0).body)(json::object())));
    ASSERT_TRUE(*answer) << answer->error();
    EXPECT_EQ(**answer, json("Triggered project watch update (2 files)"));

    ASSERT_TRUE(eventually([&] { return updates(a_).size() == 1 && updates(b_).size() == 1; }));
    ASSERT_TRUE(eventually([&] { return logs_.contains("Project watch: sent update (2 files) to 3 server(s)"); }));
    const std::string text = updates(a_)[0];
    EXPECT_EQ(updates(b_)[0], text);  // one message, the same id for every server

    const auto msg = json::parse(text);
    const std::string id = msg["id"], ts = msg["payload"]["timestamp"];
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    EXPECT_TRUE(std::regex_match(ts, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)")))
        << ts;
    // Listing order is the file system's: either file may come first.
    const std::string pcb = R"({"data":"UENCAAH+","name":"amp.kicad_pcb","path":"amp.kicad_pcb","size":6})";
    const std::string sch = R"({"data":"","name":"amp.kicad_sch","path":"amp.kicad_sch","size":0})";
    const bool pcb_first = msg["payload"]["files"][0]["name"] == "amp.kicad_pcb";
    const std::string files = pcb_first ? pcb + "," + sch : sch + "," + pcb;
    const std::string names = pcb_first ? R"("amp.kicad_pcb","amp.kicad_sch")" : R"("amp.kicad_sch","amp.kicad_pcb")";
    EXPECT_EQ(text, R"({"type":"project_watch_update","id":")" + id + R"(","payload":{"changedFiles":[)" + names +
                        R"(],"files":[)" + files + R"(],"projectName":"amp","projectPath":")" + dir_.string() +
                        R"(","timestamp":")" + ts + R"(","trigger":"file_changed"}})");
    EXPECT_NE(connection("srv-dead")->status_rx.borrow(), core::ConnectionStatus::connected);
    EXPECT_TRUE(logs_.contains("[srv-a] WS message sent OK: type=project_watch_update, id=" + id));
    EXPECT_TRUE(logs_.contains("[srv-b] WS message sent OK: type=project_watch_update, id=" + id));
    EXPECT_TRUE(logs_.contains(spdlog::level::warn, "[srv-dead] Cannot send WS message: not connected"));
}

TEST_F(ProjectPush, TheWatchThreadPushesTwoQuickSavesOnceAfterTheDebounce) {
    write_file(dir_ / "amp.kicad_pcb", "v1");
    write_file(dir_ / "amp.kicad_pro", "{}");
    connect_three();
    // A poll of one unit (40 ms) and a debounce of fifteen (600 ms).
    state_->config.write_blocking()->project_watch = core::ProjectWatchConfig{true, dir_.string(), 1, 15};
    state_->project_watch_enabled = true;
    watch_ = std::jthread([this](std::stop_token stop) { run_project_watch_loop(io_.get_executor(), state_, stop); });

    // Let the first scan record the files (were it later, the first save is simply recorded).
    std::this_thread::sleep_for(120ms);
    write_file(dir_ / "amp.kicad_pcb", "v22");
    std::this_thread::sleep_for(80ms);
    write_file(dir_ / "amp.kicad_pcb", "v333");
    const auto second_save = std::chrono::steady_clock::now();

    ASSERT_TRUE(eventually([&] { return updates(a_).size() == 1; }, 5s));
    const auto arrived = std::chrono::steady_clock::now();
    EXPECT_GE(arrived - second_save, 600ms);
    // Nothing else follows: wait out another debounce and a few polls.
    std::this_thread::sleep_for(800ms);
    ASSERT_EQ(updates(a_).size(), 1u);
    ASSERT_EQ(updates(b_).size(), 1u);
    const auto p = json::parse(updates(a_)[0])["payload"];
    EXPECT_EQ(p["changedFiles"], json::array({"amp.kicad_pcb"}));
    EXPECT_EQ(p["files"].size(), 2u);
    for (auto& f : p["files"])
        if (f["name"] == "amp.kicad_pcb") {
            EXPECT_EQ(f["data"], "djMzMw==");  // "v333"
        }
    EXPECT_EQ(logs_.matching("file(s) changed"),
              (std::vector<std::string>{R"(Project watch: 1 file(s) changed: ["amp.kicad_pcb"])"}));
}

}  // namespace
}  // namespace vorn::kicad
