// Requests beside slow peers: a server's `list_files` and a small `pull_files` through the real
// link while 32 KiCad bridge commands hang (a stand-in bridge on the KiCad port reads each
// /command and never answers) and 16 `screenshot_screen` commands wait on a stand-in screen tool
// that hangs, against the same requests on the idle agent, in one run with the rounds
// interleaved; and the process's thread count idle and while they hang.
//
//   slow_peers_bench [--rounds N] [--samples N] [--bridge N] [--tools N] [--quiet-ms N]
//
// Each round: the stand-in bridge comes up, a quiet spell, `samples` idle requests of each kind,
// then the hanging commands; once every bridge command is held and every tool is asleep, another
// quiet spell (it takes in libcurl's leftover start-up timers, one short wake-up per transfer
// about 200 ms after its start) and `samples` requests of each kind beside them; then the stand-in goes away and the tools are ended (the held commands end
// with their failure replies). The stand-in lives through both phases of a round, so its one
// thread is in both thread counts. Times run from the frame's send to the answer's arrival.
#include "hanging_tools.hpp"
#include "bridges/services.hpp"
#include "commands/commands.hpp"
#include "commands/request_handlers.hpp"
#include "core/log.hpp"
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

#include <fcntl.h>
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

// Wake-ups (voluntary context switches), time on a CPU and time runnable but waiting for one, over
// every thread of this process so far.
struct Activity {
    long long wakeups = 0;
    double run_us = 0;   // on a CPU (schedstat), all threads
    double queue_us = 0; // runnable, waiting for a CPU
};
Activity activity() {
    Activity a;
    for (auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream st(task.path() / "status");
        for (std::string line; std::getline(st, line);)
            if (line.starts_with("voluntary_ctxt_switches:")) a.wakeups += std::atoll(line.c_str() + 24);
        std::ifstream sched(task.path() / "schedstat");
        double run_ns = 0, queue_ns = 0;
        if (sched >> run_ns >> queue_ns) {
            a.run_us += run_ns / 1e3;
            a.queue_us += queue_ns / 1e3;
        }
    }
    return a;
}

std::vector<std::string> lines_of(const fs::path& p) {
    std::ifstream f(p);
    std::vector<std::string> out;
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 20, samples = 5, quiet_ms = 200;
    std::size_t bridge_hangs = 32, tool_hangs = 16;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const int v = std::max(0, std::atoi(argv[i + 1]));
        if (a == "--rounds") rounds = std::max(1, v);
        if (a == "--samples") samples = std::max(1, v);
        if (a == "--bridge") bridge_hangs = static_cast<std::size_t>(v);
        if (a == "--quiet-ms") quiet_ms = v;
        if (a == "--tools") tool_hangs = static_cast<std::size_t>(v);
    }
    // The agent's own log, as the program sets it up: standard output (here /dev/null; the
    // figures go to the original standard output) and the rotated file in the bench's folder.
    std::FILE* report = ::fdopen(::dup(STDOUT_FILENO), "w");
    if (int null = ::open("/dev/null", O_WRONLY); null >= 0) ::dup2(null, STDOUT_FILENO);

    char tmpl[] = "/tmp/vorn-slow-peers-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path home(tmpl), bin = home / "bin", drop = home / "drop";
    fs::create_directories(bin);
    fs::create_directories(drop);
    for (int i = 0; i < 50; ++i) std::ofstream(drop / ("file-" + std::to_string(i) + ".txt")) << std::string(100, 'x');
    const fs::path small = home / "small.bin";
    std::ofstream(small) << std::string(4096, 's');
    const fs::path started = home / "started";
    bench::write_hanging_screen_tools(bin, started);
    ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("TMPDIR", home.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("USERPROFILE");
    const fs::path log_file = home / "logs" / "vorn-desktop.log";
    core::init_logging(home / "logs", std::size_t{1} << 30);
    core::Timings timings = core::timings();
    timings.desktop_tool_limit = 600s;
    core::set_timings(timings);

    boost::asio::io_context io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};
    auto app = std::make_shared<test::RecordingApp>();
    auto state = std::make_shared<core::AppState>(core::AppConfig{});

    commands::Services services;
    bridges::add_services(services, state);
    desktop::add_services(services);
    auto env = std::make_shared<link::LinkEnv>(link::LinkEnv{app, state, commands::request_handlers(state, services)});

    test::WsPeer peer;
    peer.answer_json_pings();
    std::mutex m;
    std::condition_variable cv;
    std::map<std::string, steady_clock::time_point> answered;
    peer.on_text([&](test::WsPeer&, std::size_t, const std::string& text) {
        const auto at = steady_clock::now();
        auto doc = json::parse(text, nullptr, false);
        if (!doc.is_object() || !doc.contains("id") || !doc["id"].is_string()) return;
        const std::string type = doc.value("type", "");
        if (type != "command_result" && type != "pull_files_result") return;
        std::lock_guard lk(m);
        answered.emplace(doc["id"].get<std::string>(), at);
        cv.notify_all();
    });
    link::spawn_ws_loop(io.get_executor(), env, core::ServerEntry{"b", "Bench", peer.url(), "tok", true, true});
    std::thread runtime([&] { io.run(); });
    if (!peer.wait_connections(1) || !peer.wait_texts(0, 1)) {
        std::fprintf(stderr, "no link\n");
        return 1;
    }

    int next_id = 0;
    auto wait_all = [&](const std::vector<std::string>& ids, seconds limit) {
        std::unique_lock lk(m);
        return cv.wait_for(lk, limit, [&] {
            return std::all_of(ids.begin(), ids.end(), [&](auto& id) { return answered.count(id) > 0; });
        });
    };
    auto timed = [&](const std::string& type, json payload) -> double {
        const std::string id = "r-" + std::to_string(next_id++);
        json msg = {{"type", type}, {"id", id}, {"payload", std::move(payload)}};
        const auto t0 = steady_clock::now();
        peer.send_text(0, msg.dump());
        if (!wait_all({id}, 120s)) {
            std::fprintf(stderr, "no answer to %s\n", id.c_str());
            std::_Exit(1);
        }
        std::lock_guard lk(m);
        return duration<double, std::milli>(answered[id] - t0).count();
    };
    auto list_files = [&] {
        return timed("command", {{"app", "desktop"}, {"command", "list_files"}, {"args", {{"path", drop.string()}}}});
    };
    auto pull_files = [&] { return timed("pull_files", {{"files", {small.string()}}}); };

    std::vector<double> idle_ls, idle_pull, busy_ls, busy_pull;
    int idle_threads = 0, busy_threads = 0;
    Activity idle_quiet, busy_quiet, idle_req, busy_req;
    std::size_t hang_lines = 0;
    std::size_t held_min = bridge_hangs;
    for (int i = 0; i < 3; ++i) {
        (void)list_files();
        (void)pull_files();
    }
    for (int r = 0; r < rounds; ++r) {
        test::HttpPeer::Reply hold{200, R"({"status":"ok"})"};
        hold.hold_posts = true;
        auto bridge = std::make_unique<test::HttpPeer>(hold, core::timings().kicad_bridge_port);

        auto a0 = activity();
        std::this_thread::sleep_for(milliseconds(quiet_ms));
        auto a1 = activity();
        idle_quiet.wakeups += a1.wakeups - a0.wakeups;
        idle_quiet.run_us += a1.run_us - a0.run_us;

        auto p0 = activity();
        for (int s = 0; s < samples; ++s) {
            idle_ls.push_back(list_files());
            idle_pull.push_back(pull_files());
        }
        auto p1 = activity();
        idle_req.run_us += p1.run_us - p0.run_us;
        idle_req.queue_us += p1.queue_us - p0.queue_us;
        idle_threads = std::max(idle_threads, thread_count());

        spdlog::default_logger()->flush();
        const std::size_t lines_before = lines_of(log_file).size();
        fs::remove(started);
        std::vector<std::string> hanging;
        for (std::size_t i = 0; i < bridge_hangs; ++i) {
            hanging.push_back("hang-" + std::to_string(next_id++));
            peer.send_text(0, json{{"type", "command"}, {"id", hanging.back()},
                                   {"payload", {{"app", "kicad"}, {"command", "kicad_list_footprints"}}}}
                                  .dump());
        }
        for (std::size_t i = 0; i < tool_hangs; ++i) {
            hanging.push_back("shot-" + std::to_string(next_id++));
            peer.send_text(0, json{{"type", "command"}, {"id", hanging.back()},
                                   {"payload", {{"app", "desktop"}, {"command", "screenshot_screen"}, {"args", json::object()}}}}
                                  .dump());
        }
        // Measured once every bridge command is held and every stand-in tool has become the idle
        // `sleep` it hangs in.
        auto all_asleep = [&] {
            auto pids = lines_of(started);
            if (pids.size() < tool_hangs) return false;
            for (auto& pid : pids) {
                std::ifstream comm("/proc/" + pid + "/comm");
                std::string name;
                std::getline(comm, name);
                if (name != "sleep") return false;
            }
            return true;
        };
        const auto until = steady_clock::now() + 60s;
        while ((bridge->held() < bridge_hangs || !all_asleep()) && steady_clock::now() < until)
            std::this_thread::sleep_for(2ms);
        held_min = std::min(held_min, bridge->held());
        spdlog::default_logger()->flush();
        hang_lines += lines_of(log_file).size() - lines_before;
        {
            std::lock_guard lk(m);
            for (auto& id : hanging)
                if (answered.count(id)) std::fprintf(stderr, "a hanging command answered early: %s\n", id.c_str());
        }
        busy_threads = std::max(busy_threads, thread_count());
        a0 = activity();
        std::this_thread::sleep_for(milliseconds(quiet_ms));
        a1 = activity();
        busy_quiet.wakeups += a1.wakeups - a0.wakeups;
        busy_quiet.run_us += a1.run_us - a0.run_us;
        p0 = activity();
        for (int s = 0; s < samples; ++s) {
            busy_ls.push_back(list_files());
            busy_pull.push_back(pull_files());
        }
        p1 = activity();
        busy_req.run_us += p1.run_us - p0.run_us;
        busy_req.queue_us += p1.queue_us - p0.queue_us;
        busy_threads = std::max(busy_threads, thread_count());

        bridge.reset();
        for (auto& pid : lines_of(started)) ::kill(std::stoi(pid), SIGTERM);
        if (!wait_all(hanging, 200s)) std::fprintf(stderr, "some hanging commands never ended\n");
    }

    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);
    const double il = median(idle_ls), ip = median(idle_pull), bl = median(busy_ls), bp = median(busy_pull);
    std::fprintf(report, "rounds %d x %d samples; hanging: %zu bridge commands (fewest held at once %zu), %zu desktop tools; "
                "load average %.2f %.2f %.2f\n",
                rounds, samples, bridge_hangs, held_min, tool_hangs, load[0], load[1], load[2]);
    std::fprintf(report, "%-11s %9s %9s %7s\n", "median ms", "idle", "loaded", "ratio");
    std::fprintf(report, "%-11s %9.3f %9.3f %7.2f\n", "list_files", il, bl, il > 0 ? bl / il : 0);
    std::fprintf(report, "%-11s %9.3f %9.3f %7.2f\n", "pull_files", ip, bp, ip > 0 ? bp / ip : 0);
    std::fprintf(report, "threads     idle %d, loaded %d\n", idle_threads, busy_threads);

    const double per = 2.0 * rounds * samples;
    // These two include the bench's own threads (the stand-in server, the /proc reads).
    std::fprintf(report, "per request, all threads: on a CPU idle %.0f us, loaded %.0f us; waiting for a CPU idle %.0f us, loaded %.0f us\n",
                 idle_req.run_us / per, busy_req.run_us / per, idle_req.queue_us / per, busy_req.queue_us / per);
    std::fprintf(report, "log lines while starting the hanging commands: %.1f per command\n",
                 static_cast<double>(hang_lines) / rounds / static_cast<double>(std::max<std::size_t>(1, bridge_hangs + tool_hangs)));
    const double quiet_s = rounds * quiet_ms / 1000.0;
    if (quiet_s > 0)
        std::fprintf(report, "between requests (%.1f s of each): wake-ups/s idle %.0f, loaded %.0f; CPU ms/s idle %.1f, loaded %.1f\n",
                    quiet_s, idle_quiet.wakeups / quiet_s, busy_quiet.wakeups / quiet_s, idle_quiet.run_us / 1e3 / quiet_s,
                    busy_quiet.run_us / 1e3 / quiet_s);

    work.reset();
    io.stop();
    runtime.join();
    std::error_code ec;
    fs::remove_all(home, ec);
    std::fflush(report);
    std::_Exit(0);
}
