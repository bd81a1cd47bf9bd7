// Server-link figures: ping -> pong round trips through one link on loopback, and the resident
// memory of the link layer with 1 and with 100 idle links.
#include "core/state.hpp"
#include "core/timings.hpp"
#include "link/dispatch.hpp"
#include "link/loop.hpp"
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
#include <fstream>
#include <mutex>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vorn;
using namespace std::chrono;
using nlohmann::json;

namespace {

long rss_kib() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

struct Agent {
    boost::asio::io_context io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};
    std::shared_ptr<test::RecordingApp> app = std::make_shared<test::RecordingApp>();
    core::AppStatePtr state = std::make_shared<core::AppState>(core::AppConfig{});
    link::LinkEnvPtr env = std::make_shared<link::LinkEnv>(link::LinkEnv{app, state, {}});
    std::thread thread{[this] { io.run(); }};
    ~Agent() {
        work.reset();
        io.stop();
        thread.join();
    }
    std::size_t live() {
        std::size_t n = 0;
        auto map = state->connections.read_blocking();
        for (auto& [id, c] : *map)
            if (c->status_rx.borrow() == core::ConnectionStatus::connected) ++n;
        return n;
    }
};

void round_trips(int count) {
    Agent agent;
    test::WsPeer peer;
    std::mutex m;
    std::condition_variable cv;
    int pongs = 0;
    steady_clock::time_point sent_at;
    std::vector<double> rtt_us;
    peer.on_text([&](test::WsPeer&, std::size_t, const std::string& t) {
        if (t.find("\"type\":\"pong\"") == std::string::npos) return;
        auto now = steady_clock::now();
        std::lock_guard lk(m);
        rtt_us.push_back(duration<double, std::micro>(now - sent_at).count());
        ++pongs;
        cv.notify_one();
    });
    link::spawn_ws_loop(agent.io.get_executor(), agent.env, core::ServerEntry{"b", "Bench", peer.url(), "t", true, true});
    peer.wait_texts(0, 1);
    auto start = steady_clock::now();
    for (int i = 0; i < count; ++i) {
        {
            std::lock_guard lk(m);
            sent_at = steady_clock::now();
        }
        peer.send_text(0, json{{"type", "ping"}, {"id", std::to_string(i)}}.dump());
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return pongs > i; });
    }
    auto took = duration<double>(steady_clock::now() - start).count();
    std::sort(rtt_us.begin(), rtt_us.end());
    std::printf("ping->pong, one at a time: %d round trips, %.0f msg/s, median RTT %.1f us, p99 %.1f us\n", count,
                count / took, rtt_us[rtt_us.size() / 2], rtt_us[rtt_us.size() * 99 / 100]);

    // Pipelined: all pings in flight at once.
    {
        std::lock_guard lk(m);
        pongs = 0;
    }
    start = steady_clock::now();
    for (int i = 0; i < count; ++i) peer.send_text(0, json{{"type", "ping"}, {"id", std::to_string(i)}}.dump());
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return pongs >= count; });
    took = duration<double>(steady_clock::now() - start).count();
    std::printf("ping->pong, pipelined: %d messages in %.3f s, %.0f msg/s\n", count, took, count / took);
}

// The peer runs in a child process so that only the agent's memory is measured.
struct PeerProcess {
    pid_t pid = -1;
    std::string url;
    PeerProcess() {
        int fds[2];
        if (::pipe(fds) != 0) std::abort();
        pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            test::WsPeer peer;
            peer.answer_json_pings();
            auto u = peer.url();
            if (::write(fds[1], u.data(), u.size()) < 0) _exit(1);
            ::close(fds[1]);
            for (;;) ::pause();
        }
        ::close(fds[1]);
        char buf[128] = {};
        auto n = ::read(fds[0], buf, sizeof buf - 1);
        ::close(fds[0]);
        url.assign(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    ~PeerProcess() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

void idle_links(int n) {
    PeerProcess peer;
    Agent agent;
    std::this_thread::sleep_for(milliseconds(200));
    long base = rss_kib();
    for (int i = 0; i < n; ++i) {
        link::spawn_ws_loop(agent.io.get_executor(), agent.env,
                            core::ServerEntry{"s" + std::to_string(i), "S" + std::to_string(i), peer.url, "t", true, true});
    }
    auto until = steady_clock::now() + seconds(30);
    while (agent.live() < static_cast<std::size_t>(n) && steady_clock::now() < until)
        std::this_thread::sleep_for(milliseconds(10));
    std::this_thread::sleep_for(milliseconds(500));
    long after = rss_kib();
    std::printf("%d idle link(s): agent RSS %ld KiB with the links, %ld KiB before them: %ld KiB for the links, "
                "%.1f KiB per link (%zu connected)\n",
                n, after, base, after - base, double(after - base) / n, agent.live());
}

}  // namespace

int main() {
    spdlog::set_level(spdlog::level::warn);
    core::Timings t;
    t.kicad_bridge_port = t.fusion_bridge_port = t.browser_bridge_port = 1;
    core::set_timings(t);
    round_trips(20000);
    idle_links(1);
    idle_links(100);
}
