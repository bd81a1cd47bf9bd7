// What a hostile server costs the agent: one huge `command` (peak memory against the message,
// another link's slowest pong meanwhile, the largest log line and window event), and a server that
// closes every link cleanly right after it came up (reconnects and memory over the storm). The
// server runs in a child process, so only the agent's memory is measured.
//   bounds_bench [--command MiB] [--storm seconds] [--mixed rounds of 10,000 requests]
#include "commands/request_handlers.hpp"
#include "core/app_handle.hpp"
#include "core/state.hpp"
#include "core/timings.hpp"
#include "link/dispatch.hpp"
#include "link/loop.hpp"
#include "peers/raw_ws_peer.hpp"
#include "peers/ws_peer.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vorn;
using namespace std::chrono;
using nlohmann::json;

namespace {

long status_kib(const char* key) {
    std::ifstream f("/proc/self/status");
    std::string line;
    const std::string k = std::string(key) + ":";
    while (std::getline(f, line))
        if (line.rfind(k, 0) == 0) return std::stol(line.substr(k.size()));
    return -1;
}

// Every event is written out as the window's handle writes it; only the largest size is kept.
struct BenchApp : core::AppHandle {
    void emit(const std::string&, const nlohmann::json& payload) override {
        const std::size_t n = payload.dump().size();
        std::size_t m = largest.load();
        while (n > m && !largest.compare_exchange_weak(m, n)) {
        }
        ++events;
    }
    void show_main_window() override {}
    void set_tray_tooltip(const std::string&) override {}
    void request_exit(int) override {}
    std::atomic<std::size_t> largest{0};
    std::atomic<std::size_t> events{0};
};

// Keeps the size of the largest message logged, nothing else.
struct LongestLine : spdlog::sinks::base_sink<std::mutex> {
    std::size_t largest = 0;
    void sink_it_(const spdlog::details::log_msg& msg) override { largest = std::max(largest, msg.payload.size()); }
    void flush_() override {}
};

struct Agent {
    boost::asio::io_context io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};
    std::shared_ptr<BenchApp> app = std::make_shared<BenchApp>();
    core::AppStatePtr state = std::make_shared<core::AppState>(core::AppConfig{});
    link::LinkEnvPtr env =
        std::make_shared<link::LinkEnv>(link::LinkEnv{app, state, commands::request_handlers(state, commands::Services{})});
    std::thread thread{[this] { io.run(); }};
    ~Agent() {
        work.reset();
        io.stop();
        thread.join();
    }
};

// Runs `serve(url_out)` in a child process; the child writes its URL, then its figures, to the
// pipe. Returns the child's pid and the read end.
template <class F>
std::pair<pid_t, int> start_peer(F serve) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        serve(fds[1]);
        ::_exit(0);
    }
    ::close(fds[1]);
    return {pid, fds[0]};
}

std::string read_line(int fd) {
    std::string s;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') s += c;
    return s;
}

void write_line(int fd, const std::string& s) {
    const std::string t = s + "\n";
    if (::write(fd, t.data(), t.size()) < 0) _exit(1);
}

void big_command(std::size_t mib) {
    auto [pid, fd] = start_peer([mib](int out) {
        test::WsPeer::Options o;
        o.keep_binary = false;
        test::WsPeer peer(o);
        std::mutex m;
        std::vector<std::pair<steady_clock::time_point, int>> sent;
        double slowest_ms = 0;
        std::atomic<bool> answered{false};
        peer.on_text([&](test::WsPeer&, std::size_t conn, const std::string& t) {
            auto j = json::parse(t, nullptr, false);
            if (!j.is_object()) return;
            if (conn == 0 && j.value("id", "") == "big") answered = true;
            if (conn != 1 || j.value("type", "") != "pong") return;
            const int id = std::stoi(j.value("id", "0"));
            std::lock_guard lk(m);
            for (auto& [at, n] : sent)
                if (n == id) slowest_ms = std::max(slowest_ms, duration<double, std::milli>(steady_clock::now() - at).count());
        });
        write_line(out, peer.url());
        peer.wait_connections(2, seconds(30));
        peer.wait_until([&] { return !peer.texts(0).empty() && !peer.texts(1).empty(); }, seconds(30));
        std::string args(mib << 20, 'x');
        std::string text = R"({"type":"command","id":"big","payload":{"app":"bench","command":"run","args":{"data":")" +
                           args + R"("}}})";
        std::string().swap(args);
        std::atomic<bool> stop{false};
        std::thread pinger([&] {
            for (int i = 0; !stop; ++i) {
                {
                    std::lock_guard lk(m);
                    sent.emplace_back(steady_clock::now(), i);
                }
                peer.send_text(1, json{{"type", "ping"}, {"id", std::to_string(i)}}.dump());
                std::this_thread::sleep_for(milliseconds(20));
            }
        });
        std::this_thread::sleep_for(milliseconds(300));
        const auto start = steady_clock::now();
        peer.send_text(0, text);
        std::string().swap(text);
        peer.wait_until([&] { return answered.load(); }, seconds(300));
        const double took = duration<double>(steady_clock::now() - start).count();
        std::this_thread::sleep_for(milliseconds(500));
        stop = true;
        pinger.join();
        char buf[256];
        std::snprintf(buf, sizeof buf, "answered in %.2f s; other link's slowest pong %.1f ms (%zu pings)", took, slowest_ms,
                      sent.size());
        write_line(out, buf);
    });
    auto sink = std::make_shared<LongestLine>();
    spdlog::default_logger()->sinks().push_back(sink);
    const std::string url = read_line(fd);
    Agent agent;
    link::spawn_ws_loop(agent.io.get_executor(), agent.env, core::ServerEntry{"a", "Hostile", url, "t", true, true});
    link::spawn_ws_loop(agent.io.get_executor(), agent.env, core::ServerEntry{"b", "Other", url, "t", true, true});
    std::this_thread::sleep_for(milliseconds(100));
    const long base = status_kib("VmRSS");
    const std::string peer_figures = read_line(fd);
    const long peak = status_kib("VmHWM");
    const double message_mib = double((mib << 20) + 80) / (1 << 20);
    std::printf("one %zu MiB command: agent peak %.0f MiB over %.0f MiB before it (%.2fx the message); %s; largest log "
                "line %zu bytes, largest event %zu bytes\n",
                mib, (peak - base) / 1024.0, base / 1024.0, (peak - base) / 1024.0 / message_mib, peer_figures.c_str(),
                sink->largest, agent.app->largest.load());
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

void close_storm(int secs) {
    auto [pid, fd] = start_peer([secs](int out) {
        test::RawWsPeer peer;
        write_line(out, peer.url());
        const auto end = steady_clock::now() + seconds(secs);
        std::size_t served = 0;
        while (steady_clock::now() < end) {
            if (!peer.wait_connections(served + 1, milliseconds(200))) continue;
            if (!peer.wait_until([&] { return !peer.texts(served).empty(); }, seconds(5))) break;
            peer.send_text(served, R"({"type":"auth_ok","id":"a","payload":{"clientId":"c"}})");
            peer.send_close(served);
            ++served;
        }
        write_line(out, std::to_string(served));
    });
    const std::string url = read_line(fd);
    Agent agent;
    const long before = status_kib("VmRSS");
    link::spawn_ws_loop(agent.io.get_executor(), agent.env, core::ServerEntry{"a", "Closer", url, "t", true, true});
    const std::string served = read_line(fd);
    const long after = status_kib("VmRSS");
    std::printf("close-after-auth storm, %d s: %s links (%.1f/s), %zu window events; agent RSS %.1f -> %.1f MiB\n", secs,
                served.c_str(), std::stod(served) / secs, agent.app->events.load(), before / 1024.0, after / 1024.0);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Heap in use after rounds of mixed requests on one link, each round answered in full: what stays
// per request once its answer is out.
void mixed_traffic(int rounds) {
    auto [pid, fd] = start_peer([rounds](int out) {
        test::WsPeer::Options o;
        o.keep_binary = false;
        test::WsPeer peer(o);
        std::atomic<int> answers{0};
        peer.on_text([&](test::WsPeer&, std::size_t, const std::string& t) {
            if (t.find("\"id\":\"r") != std::string::npos) ++answers;
        });
        write_line(out, peer.url());
        peer.wait_connections(1, seconds(30));
        peer.wait_until([&] { return !peer.texts(0).empty(); }, seconds(30));
        const char* kinds[] = {
            R"({"type":"ping","id":"r%d"})",
            R"({"type":"list_usb_devices","id":"r%d"})",
            R"({"type":"command","id":"r%d","payload":{"app":"bench","command":"x","args":{"a":1}}})",
            R"({"type":"pull_files","id":"r%d","payload":{"files":["/nonexistent/file"]}})",
            R"({"type":"mount_usb","id":"r%d","payload":{"deviceId":"d"}})",
        };
        int sent = 0;
        for (int r = 1; r <= rounds; ++r) {
            for (int i = 0; i < 10000; ++i) {
                char buf[256];
                std::snprintf(buf, sizeof buf, kinds[i % 5], sent++);
                peer.send_text(0, buf);
                if (i % 100 == 99) peer.wait_until([&] { return answers.load() >= sent; }, seconds(30));
            }
            peer.wait_until([&] { return answers.load() >= sent; }, seconds(30));
            write_line(out, std::to_string(sent));
            std::this_thread::sleep_for(milliseconds(500));  // the parent measures meanwhile
        }
    });
    (void)pid;
    const std::string url = read_line(fd);
    Agent agent;
    link::spawn_ws_loop(agent.io.get_executor(), agent.env, core::ServerEntry{"a", "Mixed", url, "t", true, true});
    const auto base = ::mallinfo2().uordblks;
    for (int r = 1; r <= rounds; ++r) {
        const std::string n = read_line(fd);
        std::this_thread::sleep_for(milliseconds(200));
        const auto now = ::mallinfo2().uordblks;
        std::printf("after %s mixed requests: heap in use %+.1f MiB (%.0f bytes per request)\n", n.c_str(),
                    (double(now) - double(base)) / (1 << 20), (double(now) - double(base)) / std::stod(n));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    spdlog::set_level(spdlog::level::info);
    spdlog::default_logger()->sinks().clear();  // figures only; the sizes are still measured
    core::Timings t;
    t.kicad_bridge_port = t.fusion_bridge_port = t.browser_bridge_port = 1;
    core::set_timings(t);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::size_t mib = 512;
    int storm = 60;
    int mixed = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--command") mib = std::stoul(argv[i + 1]);
        if (std::string(argv[i]) == "--storm") storm = std::stoi(argv[i + 1]);
        if (std::string(argv[i]) == "--mixed") mixed = std::stoi(argv[i + 1]);
    }
    if (mib > 0) big_command(mib);
    if (storm > 0) close_storm(storm);
    if (mixed > 0) mixed_traffic(mixed);
}
