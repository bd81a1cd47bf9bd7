// Requests beside hanging bridge commands: a server's `list_files` and a small `pull_files`
// through the real link while 32 KiCad bridge commands hang (a stand-in bridge on the KiCad port
// reads each /command and never answers), against the same requests on the idle agent, in one
// run with the rounds interleaved; and the agent's thread count idle and while they hang.
//
//   slow_peers_bench [rounds]
//
// Each round: the idle requests, then the 32 hanging commands, the loaded requests while all 32
// are held, then the stand-in goes away (the held commands end with their failure replies).
#include "bridges/services.hpp"
#include "commands/commands.hpp"
#include "commands/request_handlers.hpp"
#include "core/state.hpp"
#include "core/timings.hpp"
#include "desktop/services.hpp"
#include "link/loop.hpp"
#include "peers/http_peer.hpp"
#include "peers/ws_peer.hpp"
#include "support/recording_app.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <unistd.h>

using namespace vorn;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
    constexpr int kHanging = 32;
    spdlog::set_level(spdlog::level::err);

    char tmpl[] = "/tmp/vorn-slow-peers-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path home(tmpl);
    const fs::path drop = home / "drop";
    fs::create_directories(drop);
    for (int i = 0; i < 50; ++i) std::ofstream(drop / ("file-" + std::to_string(i) + ".txt")) << std::string(100, 'x');
    const fs::path small = home / "small.bin";
    std::ofstream(small) << std::string(4096, 's');
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("USERPROFILE");

    boost::asio::io_context io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};
    auto app = std::make_shared<test::RecordingApp>();
    auto state = std::make_shared<core::AppState>(core::AppConfig{});
    std::thread runtime([&] { io.run(); });

    commands::Services services;
    bridges::add_services(services, state);
    desktop::add_services(services);
    auto env = std::make_shared<link::LinkEnv>(link::LinkEnv{app, state, commands::request_handlers(state, services)});

    test::WsPeer peer;
    peer.answer_json_pings();
    std::mutex m;
    std::condition_variable cv;
    std::set<std::string> answered;
    peer.on_text([&](test::WsPeer&, std::size_t, const std::string& text) {
        auto doc = nlohmann::json::parse(text, nullptr, false);
        if (!doc.is_object() || !doc.contains("id") || !doc["id"].is_string()) return;
        const std::string type = doc.value("type", "");
        if (type != "command_result" && type != "pull_files_result") return;
        std::lock_guard lk(m);
        answered.insert(doc["id"].get<std::string>());
        cv.notify_all();
    });
    link::spawn_ws_loop(io.get_executor(), env, core::ServerEntry{"b", "Bench", peer.url(), "tok", true, true});
    if (!peer.wait_connections(1) || !peer.wait_texts(0, 1)) {
        std::fprintf(stderr, "no link\n");
        return 1;
    }

    int next_id = 0;
    auto wait_for = [&](const std::string& id, seconds limit) {
        std::unique_lock lk(m);
        return cv.wait_for(lk, limit, [&] { return answered.count(id) > 0; });
    };
    auto timed = [&](const std::string& frame_head, const std::string& frame_tail) {
        std::string id = "r-" + std::to_string(next_id++);
        auto t0 = steady_clock::now();
        peer.send_text(0, frame_head + id + frame_tail);
        if (!wait_for(id, 120s)) std::fprintf(stderr, "no answer to %s\n", id.c_str());
        return duration<double, std::milli>(steady_clock::now() - t0).count();
    };
    auto list_files = [&] {
        return timed(R"({"type":"command","id":")",
                     R"(","payload":{"app":"desktop","command":"list_files","args":{"path":"~/drop"}}})");
    };
    auto pull_files = [&] {
        return timed(R"({"type":"pull_files","id":")", R"(","payload":{"files":[")" + small.string() + R"("]}})");
    };

    std::vector<double> idle_ls, idle_pull, busy_ls, busy_pull;
    std::size_t idle_threads = 0, busy_threads = 0, held_min = kHanging;
    for (int i = 0; i < 3; ++i) {
        list_files();
        pull_files();
    }
    for (int r = 0; r < rounds; ++r) {
        idle_ls.push_back(list_files());
        idle_pull.push_back(pull_files());
        idle_threads = std::max(idle_threads, thread_count());

        std::vector<std::string> hanging;
        {
            test::HttpPeer::Reply hold{200, R"({"status":"ok"})"};
            hold.hold_posts = true;
            test::HttpPeer bridge(hold, core::timings().kicad_bridge_port);
            for (int i = 0; i < kHanging; ++i) {
                hanging.push_back("hang-" + std::to_string(next_id++));
                peer.send_text(0, R"({"type":"command","id":")" + hanging.back() +
                                      R"(","payload":{"app":"kicad","command":"kicad_list_footprints"}})");
            }
            auto until = steady_clock::now() + 30s;
            while (bridge.held() < kHanging && steady_clock::now() < until) std::this_thread::sleep_for(1ms);
            held_min = std::min(held_min, bridge.held());
            // The stand-in runs in this process on a thread of its own, which is not the agent's.
            busy_threads = std::max(busy_threads, thread_count() - 1);
            busy_ls.push_back(list_files());
            busy_pull.push_back(pull_files());
            busy_threads = std::max(busy_threads, thread_count() - 1);
        }
        for (auto& id : hanging) wait_for(id, 200s);
    }

    const double il = median(idle_ls), ip = median(idle_pull), bl = median(busy_ls), bp = median(busy_pull);
    std::printf("rounds %d, %d bridge commands hanging (fewest held at once: %zu), load average %s\n", rounds,
                kHanging, held_min, load_average().c_str());
    std::printf("list_files  idle %.2f ms, beside hanging commands %.2f ms, ratio %.2f\n", il, bl, bl / il);
    std::printf("pull_files  idle %.2f ms, beside hanging commands %.2f ms, ratio %.2f\n", ip, bp, bp / ip);
    std::printf("threads     idle %zu, while they hang %zu (the stand-in's own thread not counted)\n", idle_threads,
                busy_threads);

    work.reset();
    io.stop();
    runtime.join();
    std::error_code ec;
    fs::remove_all(home, ec);
    std::fflush(stdout);
    std::_Exit(0);
}
