// Requests beside hung desktop tools: a server's `list_files` and a small `pull_files`, through the
// real link from a loopback WebSocket server, answered while 16 `screenshot_screen` commands wait on
// a stand-in screen tool that hangs, beside the same requests on an idle agent. Rounds alternate
// idle and hung so load on the machine hits both alike. Prints medians (ms), their ratio, the load
// average, and the process's thread count idle and while the tools hang.
//
//   desktop_wait_bench [--runs N] [--hung N]
#include "hanging_tools.hpp"
#include "commands/request_handlers.hpp"
#include "commands/services.hpp"
#include "core/state.hpp"
#include "core/timings.hpp"
#include "desktop/services.hpp"
#include "link/loop.hpp"
#include "peers/ws_peer.hpp"
#include "support/recording_app.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

using namespace vorn;
using namespace std::chrono;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

int thread_count() {
    std::ifstream f("/proc/self/status");
    for (std::string line; std::getline(f, line);)
        if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
    return -1;
}

std::size_t lines_in(const fs::path& p) {
    std::ifstream f(p);
    std::size_t n = 0;
    for (std::string l; std::getline(f, l);) ++n;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 15;
    std::size_t hung = 16;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
        if (std::string(argv[i]) == "--hung") hung = static_cast<std::size_t>(std::max(1, std::atoi(argv[i + 1])));
    }
    spdlog::set_level(spdlog::level::warn);

    char tmpl[] = "/tmp/vorn-wait-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path dir = tmpl, bin = dir / "bin", files = dir / "files";
    fs::create_directories(bin);
    fs::create_directories(files);
    for (int i = 0; i < 50; ++i) std::ofstream(files / ("f" + std::to_string(i) + ".txt")) << "file " << i;
    std::ofstream(files / "small.txt") << std::string(4096, 'x');
    const fs::path started = dir / "started";
    bench::write_hanging_screen_tools(bin, started);
    ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("TMPDIR", dir.c_str(), 1);
    core::Timings t;
    t.desktop_tool_limit = 600s;
    core::set_timings(t);

    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    auto state = std::make_shared<core::AppState>(core::AppConfig{});
    commands::Services services;
    desktop::add_services(services);
    auto handlers = commands::request_handlers(state, services);
    auto env = std::make_shared<link::LinkEnv>(link::LinkEnv{std::make_shared<test::RecordingApp>(), state, handlers});

    std::mutex m;
    std::condition_variable cv;
    std::map<std::string, steady_clock::time_point> answered;
    test::WsPeer peer;
    peer.on_text([&](test::WsPeer&, std::size_t, const std::string& text) {
        const auto at = steady_clock::now();
        auto j = json::parse(text, nullptr, false);
        if (!j.is_object() || !j.contains("id") || !j["id"].is_string()) return;
        std::lock_guard lk(m);
        answered[j["id"].get<std::string>()] = at;
        cv.notify_all();
    });
    link::spawn_ws_loop(io.get_executor(), env, core::ServerEntry{"bench", "Bench", peer.url(), "tok", true, true});
    std::thread runtime([&] { io.run(); });
    if (!peer.wait_texts(0, 1)) {
        std::fprintf(stderr, "the agent did not connect\n");
        return 1;
    }

    int seq = 0;
    auto request = [&](const std::string& type, json payload) -> std::optional<double> {
        const std::string id = "r-" + std::to_string(++seq);
        json msg = {{"type", type}, {"id", id}, {"payload", std::move(payload)}};
        const auto t0 = steady_clock::now();
        peer.send_text(0, msg.dump());
        std::unique_lock lk(m);
        if (!cv.wait_for(lk, 120s, [&] { return answered.count(id) > 0; })) return std::nullopt;
        return duration<double, std::milli>(answered[id] - t0).count();
    };
    auto list_files = [&] {
        return request("command", {{"app", "desktop"}, {"command", "list_files"}, {"args", {{"path", files.string()}}}});
    };
    auto pull = [&] { return request("pull_files", {{"files", {(files / "small.txt").string()}}}); };

    std::vector<double> idle_list, idle_pull, hung_list, hung_pull;
    int idle_threads = 0, hung_threads = 0;
    for (int round = 0; round < runs + 1; ++round) {
        // Idle. In both phases one unmeasured request goes first, so neither measures a cold path.
        (void)pull();
        auto a = list_files();
        auto b = pull();
        if (!a || !b) {
            std::fprintf(stderr, "an idle request got no answer\n");
            return 1;
        }
        if (round > 0) {  // the first round warms up
            idle_list.push_back(*a);
            idle_pull.push_back(*b);
        }
        idle_threads = std::max(idle_threads, thread_count());

        // Hung: the captures are waiting on their tools before the requests go out.
        fs::remove(started);
        std::vector<std::string> shots;
        for (std::size_t i = 0; i < hung; ++i) {
            const std::string id = "shot-" + std::to_string(round) + "-" + std::to_string(i);
            shots.push_back(id);
            peer.send_text(0, json{{"type", "command"}, {"id", id},
                                   {"payload", {{"app", "desktop"}, {"command", "screenshot_screen"}, {"args", json::object()}}}}
                                  .dump());
        }
        const auto wait_end = steady_clock::now() + 60s;
        while (lines_in(started) < hung && steady_clock::now() < wait_end) std::this_thread::sleep_for(5ms);
        if (lines_in(started) < hung) {
            std::fprintf(stderr, "only %zu of %zu tools started\n", lines_in(started), hung);
            return 1;
        }
        // Measured once every stand-in has become the idle `sleep` it hangs in.
        auto all_asleep = [&] {
            std::ifstream f(started);
            for (std::string pid; std::getline(f, pid);) {
                std::ifstream comm("/proc/" + pid + "/comm");
                std::string name;
                std::getline(comm, name);
                if (name != "sleep") return false;
            }
            return true;
        };
        while (!all_asleep() && steady_clock::now() < wait_end) std::this_thread::sleep_for(5ms);
        hung_threads = std::max(hung_threads, thread_count());
        (void)pull();
        a = list_files();
        b = pull();
        hung_threads = std::max(hung_threads, thread_count());
        if (!a || !b) {
            std::fprintf(stderr, "a request beside the hung tools got no answer\n");
            return 1;
        }
        {
            std::lock_guard lk(m);
            for (auto& s : shots)
                if (answered.count(s)) std::fprintf(stderr, "a hung capture answered early\n");
        }
        if (round > 0) {
            hung_list.push_back(*a);
            hung_pull.push_back(*b);
        }
        {
            std::ifstream f(started);
            for (std::string pid; std::getline(f, pid);) ::kill(std::stoi(pid), SIGTERM);
        }
        std::unique_lock lk(m);
        cv.wait_for(lk, 120s, [&] {
            return std::all_of(shots.begin(), shots.end(), [&](auto& s) { return answered.count(s) > 0; });
        });
    }

    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);
    const double il = median(idle_list), ip = median(idle_pull), hl = median(hung_list), hp = median(hung_pull);
    std::printf("runs %d, %zu hung desktop tools, load average %.2f %.2f %.2f\n", runs, hung, load[0], load[1], load[2]);
    std::printf("%-12s %10s %10s %8s\n", "request", "idle ms", "hung ms", "ratio");
    std::printf("%-12s %10.3f %10.3f %8.2f\n", "list_files", il, hl, il > 0 ? hl / il : 0);
    std::printf("%-12s %10.3f %10.3f %8.2f\n", "pull_files", ip, hp, ip > 0 ? hp / ip : 0);
    std::printf("threads: idle %d, while the tools hang %d\n", idle_threads, hung_threads);

    work.reset();
    io.stop();
    runtime.join();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
