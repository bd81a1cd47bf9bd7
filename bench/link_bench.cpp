// Server-link figures: ping -> pong round trips through one link on loopback beside a tuned minimal
// Beast client (TCP_NODELAY, a write buffer sized to the frame) answering the same pings from the same
// kind of peer, one that keeps no copy of what it receives (the library's own limit; an untuned
// minimal client is shown too, and the tuned one on Beast's asynchronous operations, as a runtime
// shared by many links must use them), with the CPU time the answering thread (the client's own, the agent's
// runtime) spends per message, and the resident memory an extra idle link costs, in a fresh process
// (in a process whose heap has already grown, new links fit in freed memory and seem to cost none).
#include "core/state.hpp"
#include "core/timings.hpp"
#include "link/dispatch.hpp"
#include "link/loop.hpp"
#include "peers/ws_peer.hpp"
#include "core/app_handle.hpp"
#include "core/event_backlog.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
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
#include <thread>

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vorn;
using namespace std::chrono;
using nlohmann::json;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::asio::ip::tcp;

namespace {

long rss_kib() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// The window's handle as the link sees it: events wait merged in the backlog, as in the window's
// handle, and a page thread takes and counts them at the window's pace (a recording fixture would
// keep every event and count as the links' memory).
struct BenchApp : core::AppHandle {
    BenchApp() : page([this](std::stop_token stop) {
                     while (!stop.stop_requested()) {
                         std::this_thread::sleep_for(milliseconds(250));
                         std::vector<core::QueuedEvent> batch;
                         {
                             std::lock_guard g(m);
                             batch = backlog.take();
                         }
                         for (auto& e : batch) sink += e.payload.size();
                     }
                 }) {}
    void emit(const std::string& event, const nlohmann::json& payload) override {
        std::lock_guard g(m);
        backlog.push(event, payload);
    }
    void emit_keepalive_line(core::KeepaliveLine line) override {
        std::lock_guard g(m);
        backlog.push_keepalive(std::move(line));
    }
    void show_main_window() override {}
    void set_tray_tooltip(const std::string&) override {}
    void request_exit(int) override {}
    std::mutex m;
    core::EventBacklog backlog;  // guarded by m
    std::atomic<std::size_t> sink{0};
    std::jthread page;
};

// CPU time a thread of this process has run, from its scheduler statistics (nanoseconds).
double thread_cpu_ns(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    double ns = 0;
    in >> ns;
    return ns;
}

struct Agent {
    boost::asio::io_context io{1};  // as the agent's runtime
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};
    std::shared_ptr<BenchApp> app = std::make_shared<BenchApp>();
    core::AppStatePtr state = std::make_shared<core::AppState>(core::AppConfig{});
    link::LinkEnvPtr env = std::make_shared<link::LinkEnv>(link::LinkEnv{app, state, {}});
    std::atomic<pid_t> tid{0};
    std::thread thread{[this] {
        tid = ::gettid();
        ::pthread_setname_np(::pthread_self(), "agent-runtime");  // for a profiler
        io.run();
    }};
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

// Connects a minimal client and sends its first message; tuned: Nagle off and a write buffer sized
// to the pong frame, so each pong goes out in one write without waiting.
void open_client(websocket::stream<beast::tcp_stream>& ws, unsigned short port, bool tuned) {
    beast::get_lowest_layer(ws).connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    if (tuned) {
        beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
        ws.write_buffer_bytes(256);
    }
    ws.handshake("127.0.0.1", "/ws");
    ws.auto_fragment(false);
    ws.text(true);
    ws.write(boost::asio::buffer(std::string(R"({"type":"auth","id":"0","payload":{}})")));
}

// A minimal client's answer to a message: a "pong" of the same id to a JSON "ping", else nothing.
std::optional<std::string> pong_for(const std::string& in) {
    auto j = json::parse(in, nullptr, false);
    if (!j.is_object() || j.value("type", "") != "ping") return std::nullopt;
    return json{{"type", "pong"}, {"id", j["id"]}, {"payload", {{"timestamp", 0}}}}.dump();
}

// A minimal client on Beast alone: sends a first message, then answers each JSON "ping" with a
// "pong" of the same id, as the agent's link does.
struct BeastClient {
    boost::asio::io_context io;
    websocket::stream<beast::tcp_stream> ws{io};
    std::thread thread;
    std::atomic<pid_t> tid{0};
    BeastClient(unsigned short port, bool tuned) {
        open_client(ws, port, tuned);
        thread = std::thread([this] {
            tid = ::gettid();
            for (;;) {
                std::string in;
                auto buf = boost::asio::dynamic_buffer(in);
                boost::system::error_code ec;
                ws.read(buf, ec);
                if (ec) return;
                const auto out = pong_for(in);
                if (!out) continue;
                ws.write(boost::asio::buffer(*out), ec);
                if (ec) return;
            }
        });
    }
    ~BeastClient() {
        boost::system::error_code ec;
        beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
        thread.join();
    }
};

// The tuned client on Beast's asynchronous operations, as a coroutine on an io_context of its own:
// what the library costs used the way a runtime shared by many links must use it.
struct AsyncBeastClient {
    boost::asio::io_context io{1};
    websocket::stream<beast::tcp_stream> ws{io};
    std::thread thread;
    std::atomic<pid_t> tid{0};
    explicit AsyncBeastClient(unsigned short port) {
        open_client(ws, port, true);
        boost::asio::co_spawn(io, answer(), boost::asio::detached);
        thread = std::thread([this] {
            tid = ::gettid();
            io.run();
        });
    }
    boost::asio::awaitable<void> answer() {
        using boost::asio::as_tuple;
        using boost::asio::use_awaitable;
        for (;;) {
            std::string in;
            auto buf = boost::asio::dynamic_buffer(in);
            auto [ec, n] = co_await ws.async_read(buf, as_tuple(use_awaitable));
            if (ec) co_return;
            const auto out = pong_for(in);
            if (!out) continue;
            auto [wec, wn] = co_await ws.async_write(boost::asio::buffer(*out), as_tuple(use_awaitable));
            if (wec) co_return;
        }
    }
    ~AsyncBeastClient() {
        boost::asio::post(io, [this] {
            boost::system::error_code ec;
            beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
        });
        thread.join();
    }
};

struct Rates {
    double serial = 0, pipelined = 0;
    double serial_cpu_us = 0, pipelined_cpu_us = 0;  // the answering thread's CPU per message
};

enum class Client { minimal, tuned, async, agent };

Rates round_trips(int count, Client kind, const char* who) {
    test::WsPeer::Options o;
    o.keep_binary = false;
    o.keep_text = false;
    test::WsPeer peer(o);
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
    std::optional<Agent> agent;
    std::optional<BeastClient> client;
    std::optional<AsyncBeastClient> async_client;
    if (kind == Client::async) {
        async_client.emplace(peer.port());
    } else if (kind != Client::agent) {
        client.emplace(peer.port(), kind == Client::tuned);
    } else {
        agent.emplace();
        link::spawn_ws_loop(agent->io.get_executor(), agent->env, core::ServerEntry{"b", "Bench", peer.url(), "t", true, true});
    }
    peer.wait_texts(0, 1);
    // The thread that answers: the client's own, or the agent's runtime.
    std::atomic<pid_t>& tid_of = kind == Client::agent ? agent->tid : kind == Client::async ? async_client->tid : client->tid;
    while (tid_of.load() == 0) std::this_thread::yield();
    const pid_t tid = tid_of.load();
    double cpu0 = thread_cpu_ns(tid);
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
    Rates rates;
    rates.serial = count / took;
    rates.serial_cpu_us = (thread_cpu_ns(tid) - cpu0) / 1e3 / count;
    std::printf("%-6s ping->pong, one at a time: %d round trips, %.0f msg/s, median RTT %.1f us, p99 %.1f us, "
                "%.1f us CPU each\n",
                who, count, count / took, rtt_us[rtt_us.size() / 2], rtt_us[rtt_us.size() * 99 / 100],
                rates.serial_cpu_us);

    // Pipelined: all pings in flight at once.
    {
        std::lock_guard lk(m);
        pongs = 0;
    }
    cpu0 = thread_cpu_ns(tid);
    start = steady_clock::now();
    for (int i = 0; i < count; ++i) peer.send_text(0, json{{"type", "ping"}, {"id", std::to_string(i)}}.dump());
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return pongs >= count; });
    took = duration<double>(steady_clock::now() - start).count();
    rates.pipelined = count / took;
    rates.pipelined_cpu_us = (thread_cpu_ns(tid) - cpu0) / 1e3 / count;
    std::printf("%-6s ping->pong, pipelined: %d messages in %.3f s, %.0f msg/s, %.1f us CPU each (%.0f %% busy)\n", who,
                count, took, count / took, rates.pipelined_cpu_us, rates.pipelined_cpu_us * count / 1e6 / took * 100);
    return rates;
}

// The peer runs in a child process so that only the agent's memory is measured.
struct PeerProcess {
    pid_t pid = -1;
    std::string url;
    explicit PeerProcess(const std::string& given) : url(given) {
        if (!url.empty()) return;  // a peer of the parent's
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
        if (pid < 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

// What an extra idle link costs: one link is opened first, so the first link's one-off costs (pool
// threads, their arenas, code paged in) are not counted, then `n` more: one after the other as the
// Beast streams below are, or all at once as at start-up, where the handshakes' passing buffers
// leave the heap larger too.
void idle_links(int n, const std::string& url, bool at_once) {
    PeerProcess peer(url);
    Agent agent;
    auto open = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            link::spawn_ws_loop(agent.io.get_executor(), agent.env,
                                core::ServerEntry{"s" + std::to_string(i), "S" + std::to_string(i), peer.url, "t", true, true});
            auto until = steady_clock::now() + seconds(30);
            while (!at_once && agent.live() < static_cast<std::size_t>(i + 1) && steady_clock::now() < until)
                std::this_thread::sleep_for(milliseconds(1));
        }
        auto until = steady_clock::now() + seconds(30);
        while (agent.live() < static_cast<std::size_t>(to) && steady_clock::now() < until)
            std::this_thread::sleep_for(milliseconds(10));
        std::this_thread::sleep_for(milliseconds(500));
    };
    std::this_thread::sleep_for(milliseconds(200));
    const long base = rss_kib();
    open(0, 1);
    const long one = rss_kib();
    const auto heap_one = ::mallinfo2().uordblks;
    open(1, n + 1);
    const long after = rss_kib();
    // The heap's bytes in use beside the resident figure: what the links hold, without the holes
    // their passing buffers leave.
    const double heap_per_link = double(::mallinfo2().uordblks - heap_one) / n / 1024;
    std::printf("agent: first link %ld KiB; %d more idle links %s %ld KiB: %.1f KiB per extra link (%zu connected; "
                "heap in use %.1f KiB per extra link)\n",
                one - base, n, at_once ? "opened at once" : "opened one after the other", after - one,
                double(after - one) / n, agent.live(), heap_per_link);
}

// The same for bare Beast streams: connected, handshaken, each with a read waiting, as a link is.
void idle_beast_streams(int n, const std::string& url) {
    const auto port = static_cast<unsigned short>(std::stoi(url.substr(url.rfind(':') + 1)));
    boost::asio::io_context io;
    struct Idle {
        websocket::stream<beast::tcp_stream> ws;
        beast::flat_buffer buf;
        explicit Idle(boost::asio::io_context& c) : ws(c) {}
    };
    std::vector<std::unique_ptr<Idle>> streams;
    auto open = [&](int count) {
        for (int i = 0; i < count; ++i) {
            auto s = std::make_unique<Idle>(io);
            beast::get_lowest_layer(s->ws).connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
            s->ws.handshake("127.0.0.1", "/ws");
            s->ws.async_read(s->buf, [](boost::system::error_code, std::size_t) {});
            streams.push_back(std::move(s));
        }
        io.poll();
        std::this_thread::sleep_for(milliseconds(500));
    };
    std::this_thread::sleep_for(milliseconds(200));
    const long base = rss_kib();
    open(1);
    const long one = rss_kib();
    open(n);
    const long after = rss_kib();
    std::printf("Beast: first stream %ld KiB; %d more idle streams %ld KiB: %.1f KiB per extra stream\n", one - base, n,
                after - one, double(after - one) / n);
}

// Runs the idle-link figure for `n` links in a fresh process of this program.
void idle_links_fresh(const char* mode, int n, const std::string& url) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        const std::string count = std::to_string(n);
        ::execl(self.c_str(), self.c_str(), mode, count.c_str(), url.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::waitpid(pid, nullptr, 0);
}

void set_bench_timings() {
    core::Timings t;
    t.kicad_bridge_port = t.fusion_bridge_port = t.browser_bridge_port = 1;
    core::set_timings(t);
}

}  // namespace

int main(int argc, char** argv) {
    spdlog::set_level(spdlog::level::warn);
    set_bench_timings();
    if (argc == 4 && (std::string(argv[1]) == "--idle" || std::string(argv[1]) == "--idle-at-once")) {
        idle_links(std::atoi(argv[2]), argv[3], std::string(argv[1]) == "--idle-at-once");
        return 0;
    }
    if (argc == 4 && std::string(argv[1]) == "--idle-beast") {
        idle_beast_streams(std::atoi(argv[2]), argv[3]);
        return 0;
    }
    int runs = 5;
    // For a profiler: the agent's rounds alone, or the asynchronous client's.
    if (argc >= 2 && (std::string(argv[1]) == "--agent-only" || std::string(argv[1]) == "--async-only")) {
        const bool async = std::string(argv[1]) == "--async-only";
        for (int r = 0; r < 3; ++r) round_trips(20000, async ? Client::async : Client::agent, async ? "async" : "agent");
        return 0;
    }
    for (int i = 1; i + 1 < argc; i += 2)
        if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<double> serial, pipelined, serial_min, pipelined_min, serial_async, pipelined_async, cpu_pipelined_async;
    std::vector<double> async_serial, async_pipelined;
    std::vector<double> cpu_serial_tuned, cpu_serial_agent, cpu_pipelined_tuned, cpu_pipelined_agent;
    for (int r = 0; r < runs; ++r) {
        const Rates m = round_trips(20000, Client::minimal, "beast");
        const Rates t = round_trips(20000, Client::tuned, "tuned");
        const Rates as = round_trips(20000, Client::async, "async");
        const Rates a = round_trips(20000, Client::agent, "agent");
        async_serial.push_back(as.serial / t.serial);
        async_pipelined.push_back(as.pipelined / t.pipelined);
        serial_async.push_back(a.serial / as.serial);
        pipelined_async.push_back(a.pipelined / as.pipelined);
        cpu_pipelined_async.push_back(as.pipelined_cpu_us);
        serial.push_back(a.serial / t.serial);
        pipelined.push_back(a.pipelined / t.pipelined);
        serial_min.push_back(a.serial / m.serial);
        pipelined_min.push_back(a.pipelined / m.pipelined);
        cpu_serial_tuned.push_back(t.serial_cpu_us);
        cpu_serial_agent.push_back(a.serial_cpu_us);
        cpu_pipelined_tuned.push_back(t.pipelined_cpu_us);
        cpu_pipelined_agent.push_back(a.pipelined_cpu_us);
    }
    auto med = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("agent / tuned Beast client (median of %d rounds): one at a time %.2fx, pipelined %.2fx\n", runs,
                med(serial), med(pipelined));
    std::printf("agent / untuned Beast client (same rounds): one at a time %.2fx, pipelined %.2fx\n", med(serial_min),
                med(pipelined_min));
    std::printf("agent / asynchronous tuned Beast client (same rounds): one at a time %.2fx, pipelined %.2fx\n",
                med(serial_async), med(pipelined_async));
    std::printf("asynchronous tuned Beast client / tuned Beast client (same rounds): one at a time %.2fx, pipelined %.2fx\n",
                med(async_serial), med(async_pipelined));
    std::printf("CPU of the answering thread per message (medians): one at a time: agent %.1f us, tuned client %.1f us; "
                "pipelined: agent %.1f us, tuned client %.1f us, asynchronous client %.1f us\n",
                med(cpu_serial_agent), med(cpu_serial_tuned), med(cpu_pipelined_agent), med(cpu_pipelined_tuned),
                med(cpu_pipelined_async));

    // Against one peer process, each figure in a fresh process.
    PeerProcess peer("");
    idle_links_fresh("--idle-beast", 100, peer.url);
    idle_links_fresh("--idle", 100, peer.url);
    idle_links_fresh("--idle-at-once", 100, peer.url);
}
