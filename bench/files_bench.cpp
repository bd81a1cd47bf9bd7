// File-transfer figures: a streamed pull of a 1 GiB file and a send_files of a 100 MiB file, each
// through the real link to a loopback WebSocket server (ws:// and wss://), with the agent in a
// child process of its own so its peak resident memory is its own; beside them, in the same rounds,
// `openssl dgst -sha256` and `cat` of the same file and the streamed pull's handler alone into a
// sink that discards frames. Rounds interleave the kinds so load on the machine hits them alike.
//
//   files_bench [--runs N] [--dir FOLDER] [--pull] [--large] [--other-agent FILES_BENCH]
//
// With --pull, only the streamed pull and its references (for profiling). With --other-agent, the
// streamed pulls also run, in the same rounds, with the agent of another build of this program
// (a change measured against the code before it).
//
// With --large, instead: one text frame near the 1 GiB limit to one link while another link's
// server sends a ping every 100 ms (peak memory, slowest pong).
#include "commands/file_handler.hpp"
#include "commands/request_handlers.hpp"
#include "core/base64.hpp"
#include "core/state.hpp"
#include "core/timings.hpp"
#include "link/dispatch.hpp"
#include "link/loop.hpp"
#include "peers/raw_ws_peer.hpp"
#include "peers/ws_peer.hpp"
#include "support/async_test.hpp"
#include "support/recording_app.hpp"

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vorn;
using namespace std::chrono;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kPullSize = 1ull << 30;
constexpr std::uint64_t kSendSize = 100ull << 20;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void make_file(const fs::path& p, std::uint64_t size) {
    if (fs::exists(p) && fs::file_size(p) == size) return;
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    std::vector<char> block(1 << 20);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t done = 0; done < size; done += block.size()) {
        for (auto& c : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            c = static_cast<char>(x);
        }
        f.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - done)));
    }
}

std::string run_capture(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
}

// ---- the agent child ---------------------------------------------------------------------------

// The program run as the agent: this one unless told otherwise.
std::string g_agent_program;

int agent_main(const std::string& url, const std::string& recv_dir, const std::string& url2 = {}) {
    spdlog::set_level(spdlog::level::warn);
    boost::asio::io_context io;
    core::AppConfig cfg;
    cfg.file_receive_directory = recv_dir;
    auto state = std::make_shared<core::AppState>(cfg);
    auto app = std::make_shared<test::RecordingApp>();
    auto env = std::make_shared<link::LinkEnv>(link::LinkEnv{app, state, commands::request_handlers(state, {})});
    link::spawn_ws_loop(io.get_executor(), env, core::ServerEntry{"bench", "Bench", url, "tok", true, true});
    if (!url2.empty())
        link::spawn_ws_loop(io.get_executor(), env, core::ServerEntry{"other", "Other", url2, "tok", true, true});
    io.run();
    return 0;
}

struct Child {
    pid_t pid = -1;
    static Child start(const std::string& url, const std::string& recv_dir, const std::string& url2 = {}) {
        Child c;
        c.pid = ::fork();
        if (c.pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the driver
            const std::string self = g_agent_program.empty() ? fs::read_symlink("/proc/self/exe").string() : g_agent_program;
            if (!url2.empty()) {
                // The agent's log of a refused or unhandled message quotes it: not on the terminal.
                const int null = ::open("/dev/null", O_WRONLY);
                ::dup2(null, 1);
                ::execl(self.c_str(), self.c_str(), "--agent", url.c_str(), recv_dir.c_str(), url2.c_str(),
                        static_cast<char*>(nullptr));
            }
            ::execl(self.c_str(), self.c_str(), "--agent", url.c_str(), recv_dir.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return c;
    }
    // Ends the child and returns its peak resident memory in MiB; its CPU time (all threads, user
    // and system) and its page faults since it started are kept. The peak is the agent program's
    // own (the high-water mark of the memory it has run in since its exec, read while it still
    // runs): the rusage figure also counts the copy of this process's memory that the child ran
    // in between the fork and the exec, which is as large as the messages this process holds.
    double cpu_seconds = 0;
    long minor_faults = 0;
    double stop() {
        long hwm_kib = -1;
        if (std::ifstream status("/proc/" + std::to_string(pid) + "/status"); status) {
            for (std::string line; std::getline(status, line);)
                if (line.rfind("VmHWM:", 0) == 0) hwm_kib = std::atol(line.c_str() + 6);
        }
        ::kill(pid, SIGTERM);
        int status = 0;
        rusage ru{};
        ::wait4(pid, &status, 0, &ru);
        cpu_seconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                      static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
        minor_faults = ru.ru_minflt;
        return static_cast<double>(hwm_kib) / 1024.0;
    }
};

// ---- one server-side run -----------------------------------------------------------------------

// The one CA of a run, which the agent's children trust.
const test::TestCa& bench_ca(const fs::path& dir) {
    static test::TestCa ca(dir / "ca");
    return ca;
}

struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    std::optional<json> answer;
    steady_clock::time_point at;
};

struct RunResult {
    double seconds = 0;
    double peak_mib = 0;
    double cpu_seconds = 0;  // the agent's, connecting and idling included
    double minor_faults = 0;
    bool ok = false;
    // The figures of the agent's child, which this ends.
    void end(Child& child) {
        peak_mib = child.stop();
        cpu_seconds = child.cpu_seconds;
        minor_faults = static_cast<double>(child.minor_faults);
    }
};

RunResult one_run(bool tls, const fs::path& dir, const std::string& request, const std::string& answer_type,
                  const std::function<bool(test::WsPeer&, const json&)>& check) {
    test::WsPeer::Options o;
    o.keep_binary = false;  // a copy of every chunk would make the peer, not the agent, the subject
    if (tls) {
        const auto& ca = bench_ca(dir);
        ::setenv("SSL_CERT_FILE", ca.ca_cert.c_str(), 1);
        o.tls = true;
        o.cert = ca.server_cert;
        o.key = ca.server_key;
    }
    test::WsPeer peer(o);
    Waiter w;
    peer.on_text([&](test::WsPeer& p, std::size_t c, const std::string& text) {
        auto j = json::parse(text, nullptr, false);
        if (!j.is_object()) return;
        if (j["type"] == "ping") {  // keepalive, as a real server answers it
            p.send_text(c, json{{"type", "pong"}, {"id", j["id"]}, {"payload", {{"timestamp", 0}}}}.dump());
            return;
        }
        if (j["type"] == answer_type || j["type"] == "pull_file_error") {
            std::lock_guard lk(w.m);
            w.answer = j;
            w.at = steady_clock::now();
            w.cv.notify_all();
        }
    });
    fs::create_directories(dir / "recv");
    auto child = Child::start(tls ? peer.url("localhost") : peer.url(), (dir / "recv").string());
    RunResult r;
    if (!peer.wait_texts(0, 1, seconds(20))) {
        r.peak_mib = child.stop();
        return r;
    }
    const auto t0 = steady_clock::now();
    peer.send_text(0, request);
    {
        std::unique_lock lk(w.m);
        w.cv.wait_for(lk, minutes(5), [&] { return w.answer.has_value(); });
    }
    r.end(child);
    if (!w.answer) return r;
    r.seconds = duration<double>(w.at - t0).count();
    r.ok = check(peer, *w.answer);
    return r;
}

// ---- a server that keeps nothing -------------------------------------------------------------

// The streamed pull's server for its figures: one thread on plain sockets, with OpenSSL straight on
// the socket for wss, that counts binary payloads as they arrive and never unmasks or keeps them.
// A Beast server takes about as long per GiB as the agent (asio's memory BIOs, a copy into its
// buffer, the unmasking), so with it the figure would be the server's as much as the agent's.
class SinkServer {
public:
    SinkServer(bool tls, const test::TestCa* ca, std::string request, std::string answer_type)
        : request_(std::move(request)), answer_type_(std::move(answer_type)) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 4) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("sink server: cannot listen");
        port_ = ntohs(a.sin_port);
        if (tls) {
            ctx_ = SSL_CTX_new(TLS_server_method());
            if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, ca->server_cert.c_str()) != 1 ||
                SSL_CTX_use_PrivateKey_file(ctx_, ca->server_key.c_str(), SSL_FILETYPE_PEM) != 1)
                throw std::runtime_error("sink server: cannot load the certificate");
            // Records read many at a time, not a header and then a body per read.
            SSL_CTX_set_read_ahead(ctx_, 1);
            SSL_CTX_set_default_read_buffer_len(ctx_, 256u << 10);
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~SinkServer() {
        stopping_ = true;
        ::shutdown(listen_, SHUT_RDWR);
        if (const int fd = conn_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
        thread_.join();
        ::close(listen_);
        if (ctx_) SSL_CTX_free(ctx_);
    }
    std::string url() const {
        return std::string(ctx_ ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(port_) + "/";
    }
    // The answer, and the time from the request to it.
    std::optional<std::pair<json, double>> wait_answer(std::chrono::seconds limit) {
        std::unique_lock lk(m_);
        cv_.wait_for(lk, limit, [&] { return answer_.has_value() || ended_; });
        if (!answer_) return std::nullopt;
        return std::pair{*answer_, duration<double>(answer_at_ - request_at_).count()};
    }
    std::uint64_t binary_bytes() const { return binary_.load(); }

private:
    void serve() {
        // A write to an agent that has gone fails instead of ending the bench (OpenSSL writes
        // without MSG_NOSIGNAL); the signal is this thread's, and stays blocked with it.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            conn_ = fd;
            if (stopping_) ::shutdown(fd, SHUT_RDWR);
            SSL* ssl = nullptr;
            if (ctx_) {
                ssl = SSL_new(ctx_);
                SSL_set_fd(ssl, fd);
                if (SSL_accept(ssl) != 1) {
                    SSL_free(ssl);
                    ssl = nullptr;
                    ::shutdown(fd, SHUT_RDWR);
                }
            }
            if (!ctx_ || ssl) talk(fd, ssl);
            if (ssl) SSL_free(ssl);
            conn_ = -1;
            ::close(fd);
        }
        std::lock_guard lk(m_);
        ended_ = true;
        cv_.notify_all();
    }

    void talk(int fd, SSL* ssl) {
        auto read_some = [&](char* p, std::size_t n) -> long {
            if (ssl) {
                std::size_t got = 0;
                return SSL_read_ex(ssl, p, n, &got) == 1 ? static_cast<long>(got) : -1;
            }
            for (;;) {
                const ssize_t r = ::recv(fd, p, n, 0);
                if (r < 0 && errno == EINTR) continue;
                return r > 0 ? r : -1;
            }
        };
        auto write_all = [&](const std::string& data) {
            if (ssl) {
                std::size_t done = 0;
                return SSL_write_ex(ssl, data.data(), data.size(), &done) == 1;
            }
            for (std::size_t off = 0; off < data.size();) {
                const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;
                off += static_cast<std::size_t>(n);
            }
            return true;
        };
        std::vector<char> buf(4u << 20);
        std::size_t have = 0, pos = 0;
        // The upgrade request.
        std::string head;
        for (;;) {
            const long n = read_some(buf.data() + have, buf.size() - have);
            if (n <= 0) return;
            have += static_cast<std::size_t>(n);
            head.assign(buf.data(), have);
            if (const auto end = head.find("\r\n\r\n"); end != std::string::npos) {
                pos = end + 4;
                break;
            }
        }
        if (!write_all(test::upgrade_answer(head))) return;

        bool requested = false, in_binary = false;
        std::uint64_t skip = 0;  // of a binary frame's payload, still to come
        std::string text;
        for (;;) {
            for (;;) {
                if (skip > 0) {
                    const std::uint64_t take = std::min<std::uint64_t>(skip, have - pos);
                    skip -= take;
                    pos += take;
                    binary_ += take;
                    if (skip > 0) break;
                    continue;
                }
                if (have - pos < 2) break;
                const auto b0 = static_cast<unsigned char>(buf[pos]), b1 = static_cast<unsigned char>(buf[pos + 1]);
                const unsigned len7 = b1 & 0x7f;
                const bool masked = b1 & 0x80;
                const std::size_t hdr = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (masked ? 4 : 0);
                if (have - pos < hdr) break;
                std::uint64_t len = len7;
                if (len7 == 126) len = (static_cast<unsigned char>(buf[pos + 2]) << 8) | static_cast<unsigned char>(buf[pos + 3]);
                if (len7 == 127) {
                    len = 0;
                    for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(buf[pos + 2 + i]);
                }
                const int op = b0 & 0x0f;
                const bool fin = b0 & 0x80;
                if (op == 2 || (op == 0 && in_binary)) {  // counted, never looked at
                    in_binary = !fin;
                    pos += hdr;
                    skip = len;
                    continue;
                }
                if (len > buf.size() - hdr) return;  // no message of the agent's but a chunk is this large
                if (have - pos < hdr + len) break;
                std::string payload(buf.data() + pos + hdr, len);
                if (masked)
                    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= buf[pos + hdr - 4 + i % 4];
                pos += hdr + len;
                if (op == 8) {
                    write_all(test::server_frame(8, payload.substr(0, 2)));
                    return;
                }
                if (op == 9) {
                    write_all(test::server_frame(10, payload));
                    continue;
                }
                if (op != 1 && op != 0) continue;
                text = op == 1 ? payload : text + payload;
                if (!fin) continue;
                auto j = json::parse(text, nullptr, false);
                if (!j.is_object()) continue;
                if (j["type"] == "ping") {  // keepalive, as a real server answers it
                    write_all(test::server_frame(1, json{{"type", "pong"}, {"id", j["id"]}, {"payload", {{"timestamp", 0}}}}.dump()));
                } else if (j["type"] == answer_type_ || j["type"] == "pull_file_error") {
                    std::lock_guard lk(m_);
                    answer_ = j;
                    answer_at_ = steady_clock::now();
                    cv_.notify_all();
                }
                if (!requested) {  // the agent is linked: its first message has come
                    requested = true;
                    request_at_ = steady_clock::now();
                    if (!write_all(test::server_frame(1, request_))) return;
                }
            }
            // What is left is part of a frame's head or of a small message.
            std::memmove(buf.data(), buf.data() + pos, have - pos);
            have -= pos;
            pos = 0;
            const long n = read_some(buf.data() + have, buf.size() - have);
            if (n <= 0) return;
            have += static_cast<std::size_t>(n);
        }
    }

    std::string request_, answer_type_;
    int listen_ = -1;
    unsigned short port_ = 0;
    SSL_CTX* ctx_ = nullptr;
    std::atomic<int> conn_{-1};
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> binary_{0};
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    std::optional<json> answer_;
    bool ended_ = false;
    steady_clock::time_point request_at_, answer_at_;
};

RunResult sink_run(bool tls, const fs::path& dir, const std::string& request, const std::string& answer_type,
                   const std::function<bool(std::uint64_t, const json&)>& check) {
    const auto& ca = bench_ca(dir);
    if (tls) ::setenv("SSL_CERT_FILE", ca.ca_cert.c_str(), 1);
    SinkServer server(tls, &ca, request, answer_type);
    fs::create_directories(dir / "recv");
    auto child = Child::start(server.url(), (dir / "recv").string());
    auto answer = server.wait_answer(minutes(5));
    RunResult r;
    r.end(child);
    if (!answer) return r;
    r.seconds = answer->second;
    r.ok = check(server.binary_bytes(), answer->first);
    return r;
}

// ---- one large message ------------------------------------------------------------------------

// A text frame near the 1 GiB limit to one link while another link's server sends a ping every
// 100 ms: the agent's peak memory, and the slowest pong on the other link.
struct LargeResult {
    double peak_mib = 0;
    double worst_pong_ms = 0;
    int pongs = 0, pings = 0;
};

LargeResult large_message_run(const fs::path& dir, const std::string& message) {
    test::WsPeer::Options o;
    o.keep_binary = false;
    test::WsPeer big_peer(o), ping_peer(o);
    std::mutex m;
    std::map<std::string, steady_clock::time_point> sent;
    LargeResult r;
    ping_peer.on_text([&](test::WsPeer&, std::size_t, const std::string& text) {
        auto j = json::parse(text, nullptr, false);
        if (!j.is_object() || j.value("type", "") != "pong") return;
        std::lock_guard lk(m);
        auto it = sent.find(j.value("id", ""));
        if (it == sent.end()) return;
        r.worst_pong_ms = std::max(r.worst_pong_ms, duration<double, std::milli>(steady_clock::now() - it->second).count());
        ++r.pongs;
        sent.erase(it);
    });
    fs::create_directories(dir / "recv");
    auto child = Child::start(big_peer.url(), (dir / "recv").string(), ping_peer.url());
    if (!big_peer.wait_texts(0, 1, seconds(20)) || !ping_peer.wait_texts(0, 1, seconds(20))) {
        r.peak_mib = child.stop();
        return r;
    }
    big_peer.send_text(0, message);
    for (int i = 0; i < 150; ++i) {  // 15 s
        const std::string id = "p" + std::to_string(i);
        {
            std::lock_guard lk(m);
            sent[id] = steady_clock::now();
        }
        ping_peer.send_text(0, json{{"type", "ping"}, {"id", id}}.dump());
        ++r.pings;
        std::this_thread::sleep_for(milliseconds(100));
    }
    std::this_thread::sleep_for(seconds(1));
    {
        // A ping never answered counts from when it was sent.
        std::lock_guard lk(m);
        for (auto& [id, at] : sent)
            r.worst_pong_ms = std::max(r.worst_pong_ms, duration<double, std::milli>(steady_clock::now() - at).count());
    }
    r.peak_mib = child.stop();
    return r;
}

// ---- the handler alone -------------------------------------------------------------------------

class DiscardWriter : public core::WsWriteHalf {
public:
    core::Task<core::Status> write_text(std::string, boost::asio::cancellation_slot) override { co_return core::Status{}; }
    core::Task<core::Status> write_binary(core::ByteView b) override {
        bytes += b.size();
        co_return core::Status{};
    }
    core::Task<core::Status> write_close() override { co_return core::Status{}; }
    void abandon(std::string) override {}
    std::uint64_t bytes = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--agent") return agent_main(argv[2], argv[3]);
    if (argc == 5 && std::string(argv[1]) == "--agent") return agent_main(argv[2], argv[3], argv[4]);
    bool large = false, pull_only = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--large") large = true;
        if (std::string(argv[i]) == "--pull") pull_only = true;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int runs = 3;
    fs::path dir = fs::temp_directory_path() / "vorn-files-bench";
    std::string other_agent;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
        if (std::string(argv[i]) == "--dir") dir = argv[i + 1];
        if (std::string(argv[i]) == "--other-agent") other_agent = argv[i + 1];
    }
    spdlog::set_level(spdlog::level::warn);
    fs::create_directories(dir);
    if (large) {
        // Near the 1 GiB limit: text that is not JSON, and JSON of a type the agent does not handle.
        constexpr std::size_t kLarge = (1ull << 30) - 4096;
        const std::string head = R"({"type":"bench_unhandled","id":"big","payload":{"blob":")";
        std::string as_json = head + std::string(kLarge - head.size() - 4, 'Q') + R"("}})";
        for (const bool json_form : {false, true}) {
            LargeResult r;
            if (json_form) {
                r = large_message_run(dir, as_json);
            } else {
                r = large_message_run(dir, std::string(kLarge, 'x'));
            }
            std::printf("one 1 GiB text frame (%s): agent peak RSS %.0f MiB (%.2fx the message), slowest pong on "
                        "another link %.0f ms (%d of %d answered)\n",
                        json_form ? "JSON, unhandled type" : "not JSON", r.peak_mib, r.peak_mib / 1024.0, r.worst_pong_ms,
                        r.pongs, r.pings);
        }
        return 0;
    }
    const fs::path big = dir / "pull-1GiB.bin";
    const fs::path medium = dir / "send-100MiB.bin";
    std::printf("preparing %s and %s ...\n", big.c_str(), medium.c_str());
    make_file(big, kPullSize);
    make_file(medium, kSendSize);
    const double mib = static_cast<double>(kPullSize) / (1 << 20);

    // The references: hashing the file at OpenSSL's speed, and only reading it.
    std::string reference;
    std::vector<double> dgst_times, cat_times, sink_times;
    // Indexed by agent * 2 + tls (agent 1: the other build's).
    std::vector<double> pull_times[4], pull_peaks[4], pull_cpu[4], pull_faults[4];
    // Per-round ratios against the same round's openssl dgst, so a load spike hits both sides of a pair.
    std::vector<double> sink_ratios, pull_ratios[4];
    int pull_bad[4] = {0, 0, 0, 0};
    std::vector<double> beast_ratios[2];
    int beast_bad[2] = {0, 0};
    for (int i = 0; i < runs; ++i) {
        auto t0 = steady_clock::now();
        reference = run_capture("openssl dgst -sha256 -r " + big.string()).substr(0, 64);
        dgst_times.push_back(duration<double>(steady_clock::now() - t0).count());
        t0 = steady_clock::now();
        run_capture("cat " + big.string() + " >/dev/null");
        cat_times.push_back(duration<double>(steady_clock::now() - t0).count());

        // The handler alone into a sink that discards frames.
        {
            auto ctx = core::WsContext::detached("bench", "Bench");
            auto sink = std::make_shared<DiscardWriter>();
            ctx.write_half->attach_blocking(sink);
            auto state = std::make_shared<core::AppState>(core::AppConfig{});
            auto app = std::make_shared<test::RecordingApp>();
            boost::asio::io_context io;
            t0 = steady_clock::now();
            test::run_async(io,
                            commands::handle_pull_file_streamed(
                                app, state, ctx, core::WsMessage::with_id("pull_file_streamed", "b", {{"filePath", big.string()}})),
                            std::chrono::seconds(600));
            sink_times.push_back(duration<double>(steady_clock::now() - t0).count());
            sink_ratios.push_back(dgst_times.back() / sink_times.back());
            if (sink->bytes != kPullSize + 12 * 1024) std::printf("  (sink saw %llu bytes)\n", static_cast<unsigned long long>(sink->bytes));
        }

        // Streamed pull of 1 GiB to a server that keeps nothing: it checks the digest against OpenSSL's
        // and counts the frames' bytes.
        for (int k = 0; k < (other_agent.empty() ? 2 : 4); ++k) {
            const bool tls = k % 2;
            g_agent_program = k < 2 ? std::string() : other_agent;
            const std::string req =
                json{{"type", "pull_file_streamed"}, {"id", "bench-" + std::to_string(i)}, {"payload", {{"filePath", big.string()}}}}
                    .dump();
            auto whole = [&](std::uint64_t binary, const json& a) {
                return a["type"] == "pull_file_done" && a["payload"]["sha256"] == reference &&
                       a["payload"]["totalBytes"] == kPullSize && binary == kPullSize + 12 * 1024;
            };
            if (k < 2) {
                // The same pull to a Beast server, for how much of the figure a server can take.
                auto b = one_run(tls, dir, req, "pull_file_done",
                                 [&](test::WsPeer& p, const json& a) { return whole(p.binary_bytes(0), a); });
                if (!b.ok) ++beast_bad[k];
                if (b.seconds > 0) beast_ratios[k].push_back(dgst_times.back() / b.seconds);
            }
            auto r = sink_run(tls, dir, req, "pull_file_done", whole);
            if (!r.ok) ++pull_bad[k];
            if (r.seconds > 0) {
                pull_times[k].push_back(r.seconds);
                pull_ratios[k].push_back(dgst_times.back() / r.seconds);
            }
            pull_peaks[k].push_back(r.peak_mib);
            pull_cpu[k].push_back(r.cpu_seconds);
            pull_faults[k].push_back(r.minor_faults);
        }
        g_agent_program.clear();
    }
    const double dgst_rate = mib / median(dgst_times);
    const double cat_rate = mib / median(cat_times);
    std::printf("openssl dgst -sha256 1 GiB:      %8.1f MiB/s  (median of %d, %.2f s)\n", dgst_rate, runs,
                median(dgst_times));
    std::printf("cat 1 GiB >/dev/null:            %8.1f MiB/s  (%.2f s)\n", cat_rate, median(cat_times));
    {
        const double rate = mib / median(sink_times);
        std::printf("streamed pull, handler -> sink:  %8.1f MiB/s  (%.2fx openssl dgst, per-pair median; %.2f s)\n", rate,
                    median(sink_ratios), median(sink_times));
    }
    for (int k = 0; k < (other_agent.empty() ? 2 : 4); ++k) {
        const bool tls = k % 2;
        const double rate = mib / median(pull_times[k]);
        std::printf("streamed pull 1 GiB over %-3s%s:    %8.1f MiB/s  (%.2fx openssl dgst, per-pair median [%.2f..%.2f]; %.2f s), "
                    "agent peak RSS %.1f MiB, CPU %.2f s, %.0f page faults%s\n",
                    tls ? "wss" : "ws", k < 2 ? "" : " (other agent)", rate, median(pull_ratios[k]),
                    pull_ratios[k].empty() ? 0.0 : *std::min_element(pull_ratios[k].begin(), pull_ratios[k].end()),
                    pull_ratios[k].empty() ? 0.0 : *std::max_element(pull_ratios[k].begin(), pull_ratios[k].end()),
                    median(pull_times[k]), median(pull_peaks[k]), median(pull_cpu[k]), median(pull_faults[k]),
                    pull_bad[k] ? "  [some runs failed]" : "");
    }

    for (int k = 0; k < 2; ++k)
        std::printf("  the same to a Beast server, %-3s:  %.2fx openssl dgst, per-pair median%s\n", k ? "wss" : "ws",
                    median(beast_ratios[k]), beast_bad[k] ? "  [some runs failed]" : "");

    if (pull_only) return 0;
    for (bool tls : {false, true}) {
        const char* scheme = tls ? "wss" : "ws";
        // send_files of 100 MiB.
        std::string data;
        {
            std::ifstream f(medium, std::ios::binary);
            std::string raw((std::istreambuf_iterator<char>(f)), {});
            data = core::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
        }
        const std::string req =
            json{{"type", "send_files"},
                 {"id", "bench-send"},
                 {"payload", {{"files", {{{"name", "received.bin"}, {"data", data}}}}}}}
                .dump();
        data.clear();
        data.shrink_to_fit();
        // The floor for peak memory is the message itself (base64 in JSON), which the agent must hold
        // whole to parse, not the file it decodes to.
        const double message_mib = static_cast<double>(req.size()) / (1 << 20);
        std::vector<double> times, peaks;
        int bad = 0;
        for (int i = 0; i < runs; ++i) {
            auto r = one_run(tls, dir, req, "send_files_result", [&](test::WsPeer&, const json& a) {
                return a["payload"]["success"] == true &&
                       fs::file_size(dir / "recv" / "received.bin") == kSendSize;
            });
            if (!r.ok) ++bad;
            if (r.seconds > 0) times.push_back(r.seconds);
            peaks.push_back(r.peak_mib);
        }
        std::printf("send_files 100 MiB over %-3s:     %8.2f s (%.1f MiB/s), agent peak RSS %.1f MiB (%.2fx the %.1f MiB "
                    "message)%s\n",
                    scheme, median(times), 100.0 / median(times), median(peaks), median(peaks) / message_mib, message_mib,
                    bad ? "  [some runs failed]" : "");
    }
    return 0;
}
