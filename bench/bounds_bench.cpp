// What a hostile server costs the agent: one huge `command` and one text frame near the 1 GiB limit
// (another link's slowest and median pong meanwhile, peak memory against the message, beside a bare
// Beast client receiving the same message; the largest log line and window event), and a server that
// closes every link cleanly right after it came up (reconnects and memory over the storm).
//   bounds_bench [--command MiB] [--rounds N] [--only command|frame] [--storm seconds] [--mixed rounds of 10,000 requests]
#include "commands/request_handlers.hpp"
#include "core/app_handle.hpp"
#include "core/state.hpp"
#include "core/timings.hpp"
#include "link/dispatch.hpp"
#include "link/loop.hpp"
#include "peers/raw_ws_peer.hpp"
#include "peers/ws_peer.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <malloc.h>
#include <stdlib.h>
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
    boost::asio::io_context io{1};  // as the agent's runtime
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

// ---- large messages ------------------------------------------------------------------------------
//
// One link receives a large message (a `command` whose args are one long string, or one text frame
// near the 1 GiB limit of a type nobody handles) while another link's server sends a JSON ping every
// 10 ms: the other link's slowest and median pong and the client's peak memory. The client is either
// the agent or a bare Beast client (one thread, both links, each message read whole into a flat
// buffer), each in a fresh process of its own so its peak memory is its own; the servers stay in
// this process. Rounds interleave the clients, so load on the machine hits them alike.

// The client process: connects both links, runs until its stdin closes, then prints
// "peak_kib base_kib largest_log largest_event".
int client_main(const std::string& kind, const std::string& big_url, const std::string& ping_url) {
    auto sink = std::make_shared<LongestLine>();
    spdlog::default_logger()->sinks().push_back(sink);
    long base = 0;
    std::size_t largest_event = 0;
    if (kind == "agent") {
        Agent agent;
        link::spawn_ws_loop(agent.io.get_executor(), agent.env, core::ServerEntry{"a", "Large", big_url, "t", true, true});
        link::spawn_ws_loop(agent.io.get_executor(), agent.env, core::ServerEntry{"b", "Other", ping_url, "t", true, true});
        std::this_thread::sleep_for(milliseconds(100));
        base = status_kib("VmRSS");
        char c;
        while (::read(0, &c, 1) > 0) {
        }
        largest_event = agent.app->largest.load();
    } else {
        namespace beast = boost::beast;
        namespace websocket = beast::websocket;
        using tcp = boost::asio::ip::tcp;
        boost::asio::io_context io;
        auto open = [&io](const std::string& url) {
            const auto port = static_cast<unsigned short>(std::stoi(url.substr(url.rfind(':') + 1)));
            auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(io);
            beast::get_lowest_layer(*ws).connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
            beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true));
            ws->handshake("127.0.0.1", "/");
            ws->read_message_max(1ull << 30);
            ws->auto_fragment(false);
            ws->text(true);
            ws->write(boost::asio::buffer(std::string(R"({"type":"auth","id":"0","payload":{}})")));
            return ws;
        };
        // Answers JSON pings (the only small messages the servers send) with pongs of the same id.
        auto serve = [](std::shared_ptr<websocket::stream<beast::tcp_stream>> ws) -> core::Task<void> {
            for (;;) {
                beast::flat_buffer in;
                auto [ec, n] = co_await ws->async_read(in, boost::asio::as_tuple(boost::asio::use_awaitable));
                if (ec) co_return;
                if (n > 4096) continue;
                auto j = json::parse(beast::buffers_to_string(in.data()), nullptr, false);
                if (!j.is_object() || j.value("type", "") != "ping") continue;
                const std::string out = json{{"type", "pong"}, {"id", j["id"]}, {"payload", {{"timestamp", 0}}}}.dump();
                auto [wec, wn] = co_await ws->async_write(boost::asio::buffer(out), boost::asio::as_tuple(boost::asio::use_awaitable));
                if (wec) co_return;
            }
        };
        // Reads each message in pieces into one buffer of 1 MiB and keeps nothing: the least a
        // client on Beast can do while a large message arrives.
        auto stream = [](std::shared_ptr<websocket::stream<beast::tcp_stream>> ws) -> core::Task<void> {
            std::vector<char> room(1u << 20);
            for (;;) {
                std::string small;
                for (;;) {
                    auto [ec, n] = co_await ws->async_read_some(boost::asio::buffer(room),
                                                                boost::asio::as_tuple(boost::asio::use_awaitable));
                    if (ec) co_return;
                    if (small.size() + n <= 4096) small.append(room.data(), n);
                    if (ws->is_message_done()) break;
                }
                auto j = json::parse(small, nullptr, false);
                if (!j.is_object() || j.value("type", "") != "ping") continue;
                const std::string out = json{{"type", "pong"}, {"id", j["id"]}, {"payload", {{"timestamp", 0}}}}.dump();
                auto [wec, wn] = co_await ws->async_write(boost::asio::buffer(out), boost::asio::as_tuple(boost::asio::use_awaitable));
                if (wec) co_return;
            }
        };
        auto big = open(big_url);
        auto other = open(ping_url);
        if (kind == "beast-stream") {
            boost::asio::co_spawn(io, stream(big), boost::asio::detached);
        } else {
            boost::asio::co_spawn(io, serve(big), boost::asio::detached);
        }
        boost::asio::co_spawn(io, serve(other), boost::asio::detached);
        std::thread t([&io] { io.run(); });
        std::this_thread::sleep_for(milliseconds(100));
        base = status_kib("VmRSS");
        char c;
        while (::read(0, &c, 1) > 0) {
        }
        boost::system::error_code ec;
        beast::get_lowest_layer(*big).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(*other).socket().shutdown(tcp::socket::shutdown_both, ec);
        io.stop();
        t.join();
    }
    std::printf("%ld %ld %zu %zu\n", status_kib("VmHWM"), base, sink->largest, largest_event);
    std::fflush(stdout);
    return 0;
}

struct LargeRound {
    double slowest_ms = 0, median_ms = 0;
    double slowest_at = 0;  // when the slowest ping was sent, in seconds from the message's first byte
    double peak_mib = 0;  // over the client's memory before the message
    double seconds = 0;   // from the message's first byte sent to the link's next answer
    std::size_t largest_log = 0, largest_event = 0;
    bool ok = false;
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

LargeRound large_round(const std::string& self_exe, const std::string& client, const std::string& message,
                       const std::string& reply_id) {
    test::WsPeer::Options o;
    o.keep_binary = false;
    o.keep_text = false;
    test::WsPeer big(o), pinger(o);
    std::mutex m;
    std::map<int, steady_clock::time_point> sent;
    std::vector<double> latencies;
    std::vector<steady_clock::time_point> sent_at;  // of each latency
    std::atomic<bool> replied{reply_id.empty()}, after{false};
    big.on_text([&](test::WsPeer&, std::size_t, const std::string& t) {
        auto j = json::parse(t, nullptr, false);
        if (!j.is_object()) return;
        if (!reply_id.empty() && j.value("id", "") == reply_id) replied = true;
        if (j.value("type", "") == "pong" && j.value("id", "") == "after") after = true;
    });
    pinger.on_text([&](test::WsPeer&, std::size_t, const std::string& t) {
        auto j = json::parse(t, nullptr, false);
        if (!j.is_object() || j.value("type", "") != "pong") return;
        const auto now = steady_clock::now();
        std::lock_guard lk(m);
        auto it = sent.find(std::atoi(j.value("id", "-1").c_str()));
        if (it == sent.end()) return;
        latencies.push_back(duration<double, std::milli>(now - it->second).count());
        sent_at.push_back(it->second);
        sent.erase(it);
    });
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(to_child[0], 0);
        ::dup2(from_child[1], 1);
        ::close(to_child[1]);
        ::close(from_child[0]);
        const std::string b = big.url(), p = pinger.url();
        ::execl(self_exe.c_str(), self_exe.c_str(), "--client", client.c_str(), b.c_str(), p.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    LargeRound r;
    if (!big.wait_texts(0, 1, seconds(20)) || !pinger.wait_texts(0, 1, seconds(20))) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return r;
    }
    std::this_thread::sleep_for(milliseconds(300));  // the client measures its memory before
    std::atomic<bool> stop{false};
    std::thread ping_thread([&] {
        for (int i = 0; !stop; ++i) {
            {
                std::lock_guard lk(m);
                sent[i] = steady_clock::now();
            }
            pinger.send_text(0, json{{"type", "ping"}, {"id", std::to_string(i)}}.dump());
            std::this_thread::sleep_for(milliseconds(10));
        }
    });
    std::this_thread::sleep_for(milliseconds(100));
    const auto t0 = steady_clock::now();
    big.send_text(0, message);
    big.send_text(0, R"({"type":"ping","id":"after"})");
    r.ok = big.wait_until([&] { return replied.load() && after.load(); }, seconds(300));
    r.seconds = duration<double>(steady_clock::now() - t0).count();
    std::this_thread::sleep_for(milliseconds(200));
    stop = true;
    ping_thread.join();
    std::this_thread::sleep_for(milliseconds(100));
    {
        // A ping never answered counts from when it was sent.
        std::lock_guard lk(m);
        for (auto& [id, at] : sent) {
            latencies.push_back(duration<double, std::milli>(steady_clock::now() - at).count());
            sent_at.push_back(at);
        }
        if (!latencies.empty()) {
            const auto slowest = std::max_element(latencies.begin(), latencies.end());
            r.slowest_ms = *slowest;
            r.slowest_at = duration<double>(sent_at[slowest - latencies.begin()] - t0).count();
        }
        r.median_ms = median(latencies);
    }
    ::close(to_child[1]);
    long peak = 0, base = 0;
    FILE* f = ::fdopen(from_child[0], "r");
    if (!f || std::fscanf(f, "%ld %ld %zu %zu", &peak, &base, &r.largest_log, &r.largest_event) != 4) r.ok = false;
    if (f) std::fclose(f);
    ::waitpid(pid, nullptr, 0);
    r.peak_mib = (peak - base) / 1024.0;
    return r;
}

void large_messages(int rounds, std::size_t command_mib, const std::string& only, std::string clients) {
    if (!clients.empty()) clients += ",";
    char self_exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self_exe, sizeof self_exe - 1);
    if (n <= 0) std::abort();
    self_exe[n] = 0;
    struct Kind {
        std::string name;
        std::size_t bytes;
        std::string reply_id;
    };
    const Kind kinds[] = {
        {std::to_string(command_mib) + " MiB command", command_mib << 20, "big"},
        {"1 GiB text frame", (1ull << 30) - 4096, ""},
    };
    double load[3] = {0, 0, 0};
    for (const auto& kind : kinds) {
        if (only == "command" && kind.reply_id.empty()) continue;
        if (only == "frame" && !kind.reply_id.empty()) continue;
        std::string message;
        if (kind.reply_id.empty()) {
            const std::string head = R"({"type":"bench_unhandled","id":"big","payload":{"blob":")";
            message = head + std::string(kind.bytes - head.size() - 4, 'Q') + R"("}})";
        } else {
            message = R"({"type":"command","id":"big","payload":{"app":"bench","command":"run","args":{"data":")";
            message.append(kind.bytes, 'x');
            message += R"("}}})";
        }
        const double message_mib = double(message.size()) / (1 << 20);
        std::map<std::string, std::vector<LargeRound>> by_client;
        for (int round = 0; round < rounds; ++round)
            for (const std::string client : {"agent", "beast", "beast-stream"}) {
                if (!clients.empty() && clients.find(client + ",") == std::string::npos) continue;
                LargeRound r = large_round(self_exe, client, message, client == "agent" ? kind.reply_id : "");
                std::printf("  %s, round %d, %-5s: other link's pong slowest %7.1f ms (sent at %.2f s), median %5.2f ms; "
                            "peak %+6.0f MiB (%.2fx); %.2f s%s\n",
                            kind.name.c_str(), round + 1, client.c_str(), r.slowest_ms, r.slowest_at, r.median_ms, r.peak_mib,
                            r.peak_mib / message_mib, r.seconds, r.ok ? "" : " (INCOMPLETE)");
                by_client[client].push_back(r);
            }
        ::getloadavg(load, 3);
        auto med = [](const std::vector<LargeRound>& v, double LargeRound::*f) {
            std::vector<double> x;
            for (auto& r : v) x.push_back(r.*f);
            return median(x);
        };
        const auto& a = by_client["agent"];
        const auto& b = by_client["beast"];
        const auto& c = by_client["beast-stream"];
        std::size_t log = 0, ev = 0;
        for (auto& r : a) log = std::max(log, r.largest_log), ev = std::max(ev, r.largest_event);
        std::printf("%s (%.0f MiB), median of %d rounds, load average %.2f %.2f %.2f:\n", kind.name.c_str(), message_mib,
                    rounds, load[0], load[1], load[2]);
        std::printf("  agent: other link's pong slowest %.1f ms, median %.2f ms; peak %.0f MiB over before (%.2fx the "
                    "message); %.2f s; largest log line %zu bytes, largest event %zu bytes\n",
                    med(a, &LargeRound::slowest_ms), med(a, &LargeRound::median_ms), med(a, &LargeRound::peak_mib),
                    med(a, &LargeRound::peak_mib) / message_mib, med(a, &LargeRound::seconds), log, ev);
        std::printf("  beast: other link's pong slowest %.1f ms, median %.2f ms; peak %.0f MiB over before (%.2fx the "
                    "message); %.2f s\n",
                    med(b, &LargeRound::slowest_ms), med(b, &LargeRound::median_ms), med(b, &LargeRound::peak_mib),
                    med(b, &LargeRound::peak_mib) / message_mib, med(b, &LargeRound::seconds));
        std::printf("  beast-stream: other link's pong slowest %.1f ms, median %.2f ms; peak %.0f MiB over before; %.2f s\n",
                    med(c, &LargeRound::slowest_ms), med(c, &LargeRound::median_ms), med(c, &LargeRound::peak_mib),
                    med(c, &LargeRound::seconds));
        std::printf("  agent / beast: slowest pong %.2fx, median pong %.2fx; agent / beast-stream: slowest pong %.2fx, "
                    "median pong %.2fx\n",
                    med(a, &LargeRound::slowest_ms) / std::max(1e-9, med(b, &LargeRound::slowest_ms)),
                    med(a, &LargeRound::median_ms) / std::max(1e-9, med(b, &LargeRound::median_ms)),
                    med(a, &LargeRound::slowest_ms) / std::max(1e-9, med(c, &LargeRound::slowest_ms)),
                    med(a, &LargeRound::median_ms) / std::max(1e-9, med(c, &LargeRound::median_ms)));
    }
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
    if (argc == 5 && std::string(argv[1]) == "--client") {
        spdlog::set_level(spdlog::level::info);
        spdlog::default_logger()->sinks().clear();
        core::Timings t;
        t.kicad_bridge_port = t.fusion_bridge_port = t.browser_bridge_port = 1;
        core::set_timings(t);
        return client_main(argv[2], argv[3], argv[4]);
    }
    spdlog::set_level(spdlog::level::info);
    spdlog::default_logger()->sinks().clear();  // figures only; the sizes are still measured
    core::Timings t;
    t.kicad_bridge_port = t.fusion_bridge_port = t.browser_bridge_port = 1;
    core::set_timings(t);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::size_t mib = 512;
    int rounds = 3;
    std::string only;  // "command" or "frame": one kind of large message only
    std::string clients;  // the clients to measure, all when empty
    int storm = 60;
    int mixed = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--command") mib = std::stoul(argv[i + 1]);
        if (std::string(argv[i]) == "--rounds") rounds = std::stoi(argv[i + 1]);
        if (std::string(argv[i]) == "--only") only = argv[i + 1];
        if (std::string(argv[i]) == "--clients") clients = argv[i + 1];  // e.g. "agent,beast-stream"
        if (std::string(argv[i]) == "--storm") storm = std::stoi(argv[i + 1]);
        if (std::string(argv[i]) == "--mixed") mixed = std::stoi(argv[i + 1]);
    }
    if (mib > 0 && rounds > 0) large_messages(rounds, mib, only, clients);
    if (storm > 0) close_storm(storm);
    if (mixed > 0) mixed_traffic(mixed);
}
