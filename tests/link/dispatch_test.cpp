#include "link_harness.hpp"

#include "link/dispatch.hpp"
#include "peers/http_peer.hpp"
#include "support/recording_writer.hpp"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <pthread.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

using namespace vorn;
using namespace vorn::test;
using nlohmann::json;

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define VORN_THREAD_FAILURES 1
// While set, no new thread can be made in this test program (the definition takes the place of
// the C library's); the sanitizers bring their own, so they go without these tests.
static std::atomic<bool> g_no_threads{false};

extern "C" int pthread_create(pthread_t* t, const pthread_attr_t* a, void* (*f)(void*), void* arg) {
    using Fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "pthread_create"));
    if (g_no_threads.load()) return EAGAIN;
    return real(t, a, f, arg);
}
#endif

namespace {

class Dispatch : public LinkHarness {
protected:
    // Feeds one frame to the dispatcher; returns the frames it sent.
    std::vector<json> feed(const std::string& text) {
        writer_ = std::make_shared<RecordingWriter>();
        ctx_.write_half->attach_blocking(writer_);
        on_runtime(link::handle_text_message(env_, ctx_, text));
        return writer_->text_messages();
    }
    core::WsContext ctx_ = core::WsContext::detached("srv-1", "Lab");
    std::shared_ptr<RecordingWriter> writer_;
};

struct Row {
    const char* in;
    const char* reply;        // expected reply without its timestamp, "" for none
    const char* activity;     // "kind|detail", "" for none
    const char* log;          // exact log text expected, "" for none
};

TEST_F(Dispatch, Table) {
    const Row rows[] = {
        {R"({"type":"ping","id":"p-1"})", R"({"type":"pong","id":"p-1"})", "ping|[Lab] Received ping, sent pong", ""},
        {R"(["ping","any id at all"])", R"({"type":"pong","id":"any id at all"})", "ping|[Lab] Received ping, sent pong", ""},
        {R"({"type":"pong","id":"x"})", "", "pong|[Lab] Received pong (keepalive OK)", ""},
        {R"({"type":"auth_ok","id":"a","payload":{"clientId":"c-9"}})", "", "auth|[Lab] Authenticated (clientId: c-9)",
         "[Lab] Authenticated — clientId: c-9"},
        {R"({"type":"auth_ok","id":"a"})", "", "auth|[Lab] Authenticated (clientId: unknown)", ""},
        {R"({"type":"auth_result","id":"a","payload":{"success":"false"}})", "", "auth|[Lab] Authenticated (clientId: unknown)", ""},
        {R"({"type":"auth_result","id":"a","payload":{"success":false}})", "",
         "auth_error|[Lab] Auth failed: Authentication rejected by server",
         "[Lab] Authentication failed: Authentication rejected by server"},
        {R"({"type":"auth_error","id":"a","payload":{"message":7}})", "", "auth_error|[Lab] Auth failed: Unknown error",
         "[Lab] Authentication failed: Unknown error"},
        {R"({"type":"list_usb_devices","id":"u"})", R"({"type":"usb_devices","id":"u","payload":{"devices":[]}})",
         "message|[Lab] USB device list requested (stub: empty)", ""},
        {R"({"type":"mount_usb","id":"m"})",
         R"({"type":"command_result","id":"m","payload":{"error":"USB mount not yet implemented","output":"","success":false}})",
         "", "[Lab] Mount USB requested: unknown"},
        {R"({"type":"unmount_usb","id":"m","payload":{"deviceId":"sdb"}})",
         R"({"type":"command_result","id":"m","payload":{"error":"USB unmount not yet implemented","output":"","success":false}})",
         "", "[Lab] Unmount USB requested: sdb"},
        {R"({"type":"Ping","id":"p"})", "", "message|[Lab] Received unhandled type: Ping",
         "[Lab] Unhandled message type: Ping — payload: null"},
        {R"({"type":"ping ","id":"p","payload":{"b":1,"a":[2]}})", "", "message|[Lab] Received unhandled type: ping ",
         R"([Lab] Unhandled message type: ping  — payload: {"a":[2],"b":1})"},
        {"not json", "", "", ""},
        {R"({"type":"ping"})", "", "", "[Lab] Failed to parse WS message: missing field `id` at line 1 column 15 — raw: {\"type\":\"ping\"}"},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.in);
        app_->clear();
        logs_.clear();
        auto out = feed(r.in);
        if (*r.reply) {
            ASSERT_EQ(out.size(), 1u);
            auto got = out[0];
            if (got["payload"].is_object()) got["payload"].erase("timestamp");
            auto want = json::parse(r.reply);
            if (got["payload"].is_object() && got["payload"].empty() && !want.contains("payload")) got.erase("payload");
            EXPECT_EQ(got, want);
            EXPECT_EQ(writer_->frames()[0].text.find("{\"type\":"), 0u);
        } else {
            EXPECT_TRUE(out.empty());
        }
        auto acts = app_->events_named("activity-log");
        if (*r.activity) {
            std::string a = r.activity;
            auto bar = a.find('|');
            ASSERT_EQ(acts.size(), 1u);
            EXPECT_EQ(acts[0].payload["event"], a.substr(0, bar));
            EXPECT_EQ(acts[0].payload["detail"], a.substr(bar + 1));
            EXPECT_EQ(acts[0].payload["server"], "Lab");
        } else {
            EXPECT_TRUE(acts.empty());
        }
        if (*r.log) {
            EXPECT_TRUE(logs_.contains(r.log)) << ::testing::PrintToString(logs_.texts());
        }
    }
    EXPECT_FALSE(feed("not json").size());
    EXPECT_FALSE(logs_.matching("[Lab] Failed to parse WS message: ").empty());
}

TEST_F(Dispatch, ReceivedTextInALogLineIsCutToFourKibibytes) {
    const std::string raw = "{\"type\":\"ping\",\"x\":\"" + std::string(6000, 'r') + "\"}";
    EXPECT_TRUE(feed(raw).empty());
    auto parse = logs_.matching("[Lab] Failed to parse WS message: ");
    ASSERT_EQ(parse.size(), 1u);
    const std::string tail = " — raw: " + raw.substr(0, 4096) + "… (" + std::to_string(raw.size()) + " bytes)";
    EXPECT_EQ(parse[0].substr(parse[0].size() - tail.size()), tail);

    // A small payload and one large enough that its excerpt is made away from the runtime thread.
    const std::string type(5000, 't');
    for (const std::size_t blob : {std::size_t{9000}, std::size_t{5u << 20}}) {
        logs_.clear();
        EXPECT_TRUE(feed(R"({"type":")" + type + R"(","id":"u","payload":{"blob":")" + std::string(blob, 'p') + R"("}})").empty());
        const std::string payload = R"({"blob":")" + std::string(blob, 'p') + R"("})";
        EXPECT_TRUE(logs_.contains("[Lab] Unhandled message type: " + type.substr(0, 4096) + "… (5000 bytes) — payload: " +
                                   payload.substr(0, 4096) + "… (" + std::to_string(payload.size()) + " bytes)"))
            << blob << " " << ::testing::PrintToString(logs_.matching("Unhandled").size());
    }
}

TEST_F(Dispatch, StatusWithoutBridges) {
    ::unsetenv("USERPROFILE");
    ::unsetenv("TEMP");
    auto out = feed(R"({"type":"status","id":"st"})");
    ASSERT_EQ(out.size(), 1u);
    auto p = out[0]["payload"];
    EXPECT_EQ(out[0]["id"], "st");
    EXPECT_EQ(p["apps"], json::parse(R"({"browser":{"bridgeRunning":false},
        "fusion360":{"bridgeRunning":false,"installed":false,"running":false},
        "kicad":{"bridgeRunning":false,"installed":false,"version":"not found"},
        "shell":{"available":true}})"));
    EXPECT_EQ(p["os"], "Windows");
    EXPECT_EQ(p["paths"], json::parse(R"({"desktop":"\\Desktop","documents":"\\Documents","downloads":"\\Downloads","home":"","temp":""})"));
    EXPECT_TRUE(p["hostname"].is_string());
}

TEST_F(Dispatch, StatusWithFakeBridges) {
    HttpPeer kicad({200, R"({"kicad":{"installed":true,"kicad_exe":"/usr/bin/kicad"}})"});
    HttpPeer fusion({200, R"({"fusion":{"installed":true,"running":true},"addin":{}})"});
    HttpPeer browser({500, "<html>oops</html>", "text/html"});
    timings_.kicad_bridge_port = kicad.port();
    timings_.fusion_bridge_port = fusion.port();
    timings_.browser_bridge_port = browser.port();
    core::set_timings(timings_);
    ::setenv("USERPROFILE", "/home/u", 1);
    auto out = feed(R"({"type":"status","id":"st"})");
    ASSERT_EQ(out.size(), 1u);
    auto apps = out[0]["payload"]["apps"];
    EXPECT_EQ(apps["kicad"], json::parse(R"({"bridgeRunning":true,"configDir":null,"exePath":"/usr/bin/kicad",
        "installed":true,"userDir":null,"version":"detected"})"));
    EXPECT_EQ(apps["fusion360"], json::parse(R"({"addinConnected":true,"addinInstalled":false,"bridgeRunning":true,
        "exePath":null,"installed":true,"running":true})"));
    EXPECT_EQ(apps["browser"]["bridgeRunning"], true);
    EXPECT_EQ(out[0]["payload"]["paths"]["downloads"], "/home/u\\Downloads");
    EXPECT_EQ(kicad.requests(), (std::vector<std::string>{"GET /health"}));
}

TEST_F(Dispatch, StatusWithHtmlAndSilentBridges) {
    HttpPeer html({200, "<html></html>", "text/html"});
    HttpPeer silent({200, "", "application/json", true});
    timings_.kicad_bridge_port = html.port();
    timings_.fusion_bridge_port = silent.port();
    timings_.browser_bridge_port = silent.port();
    // Long enough that one limit plus a loaded machine's overhead stays well under the two limits
    // the silent probes would take one after the other.
    timings_.status_probe_limit = 3s;
    core::set_timings(timings_);
    auto t0 = std::chrono::steady_clock::now();
    auto out = feed(R"({"type":"status","id":"st"})");
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_EQ(out.size(), 1u);
    auto apps = out[0]["payload"]["apps"];
    EXPECT_EQ(apps["kicad"]["bridgeRunning"], false);
    EXPECT_EQ(apps["fusion360"]["bridgeRunning"], false);
    EXPECT_EQ(apps["browser"]["bridgeRunning"], false);
    // The three probes run at once: one probe limit, not three.
    EXPECT_LT(took, 2 * timings_.status_probe_limit);
}

int loopback_listener(unsigned short& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) return -1;
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// Answers each connection with a status line and headers that announce a body it never sends.
class HeadersOnlyHttp {
public:
    HeadersOnlyHttp() {
        fd_ = loopback_listener(port_);
        thread_ = std::thread([this] {
            std::vector<int> open;
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 20) <= 0) continue;
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                char buf[2048];
                (void)::recv(c, buf, sizeof buf, 0);
                const char reply[] = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 1000\r\n\r\n";
                (void)::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
                open.push_back(c);  // held open, the body never comes
            }
            for (int c : open) ::close(c);
        });
    }
    ~HeadersOnlyHttp() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    unsigned short port() const { return port_; }

private:
    int fd_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A healthy-looking bridge whose listening socket belongs to uid 65534: a child process that
// takes that uid before it opens the socket, and answers every request with a JSON body.
class ForeignHttp {
public:
    ForeignHttp() {
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            unsigned short port = 0;
            int fd = (::setgid(65534) == 0 && ::setuid(65534) == 0) ? loopback_listener(port) : -1;
            (void)!::write(pipe_fds[1], &port, sizeof port);
            if (fd < 0) ::_exit(1);
            for (;;) {
                int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                char buf[2048];
                (void)::recv(c, buf, sizeof buf, 0);
                const char reply[] = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
                (void)::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
                ::close(c);
            }
        }
        ::close(pipe_fds[1]);
        if (::read(pipe_fds[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
        ::close(pipe_fds[0]);
    }
    ~ForeignHttp() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    unsigned short port() const { return port_; }

private:
    pid_t pid_ = -1;
    unsigned short port_ = 0;
};

TEST_F(Dispatch, StatusCountsTheBrowserBridgeOnceItsHeadersArrive) {
    HeadersOnlyHttp browser;
    timings_.browser_bridge_port = browser.port();
    // The KiCad entry needs the body: headers alone are not a running bridge there.
    timings_.kicad_bridge_port = browser.port();
    core::set_timings(timings_);
    auto out = feed(R"({"type":"status","id":"st"})");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["payload"]["apps"]["browser"]["bridgeRunning"], true);
    EXPECT_EQ(out[0]["payload"]["apps"]["kicad"]["bridgeRunning"], false);
}

TEST_F(Dispatch, StatusCountsNoBridgeWhoseListenerBelongsToAnotherUser) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to listen as uid 65534";
    ForeignHttp foreign;
    ASSERT_NE(foreign.port(), 0);
    HttpPeer own({200, "{}"});
    // A sound answer on the same kind of port from our own listener counts.
    timings_.kicad_bridge_port = own.port();
    timings_.fusion_bridge_port = foreign.port();
    timings_.browser_bridge_port = foreign.port();
    core::set_timings(timings_);
    auto out = feed(R"({"type":"status","id":"st"})");
    ASSERT_EQ(out.size(), 1u);
    auto apps = out[0]["payload"]["apps"];
    EXPECT_EQ(apps["kicad"]["bridgeRunning"], true);
    EXPECT_EQ(apps["fusion360"]["bridgeRunning"], false);
    EXPECT_EQ(apps["browser"]["bridgeRunning"], false);
}

class Notify : public Dispatch {
protected:
    void SetUp() override {
        Dispatch::SetUp();
        dir_ = std::filesystem::temp_directory_path() / ("vorn-notify-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_ / "bin");
        std::filesystem::copy_file(std::string(VORN_PEERS_DIR) + "/fake-notify-send", dir_ / "bin/notify-send",
                                   std::filesystem::copy_options::overwrite_existing);
        log_ = dir_ / "argv.log";
        ::setenv("FAKE_NOTIFY_LOG", log_.c_str(), 1);
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", ((dir_ / "bin").string() + ":" + old_path_).c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", old_path_.c_str(), 1);
        std::filesystem::remove_all(dir_);
        Dispatch::TearDown();
    }
    // The first argument vector the fake wrote, once its closing blank line is there too: until then the fake is
    // still writing, and a case that removed the log early would find the last line of the one before it.
    std::vector<std::string> argv() {
        std::ifstream f(log_);
        std::vector<std::string> out;
        std::string line;
        while (std::getline(f, line)) {
            if (line.empty()) return out;
            out.push_back(line);
        }
        return {};
    }
    std::filesystem::path dir_, log_;
    std::string old_path_;
};

TEST_F(Notify, LevelsAndTitles) {
    struct Case {
        const char* title;
        const char* level;  // nullptr: absent
        const char* urgency;
        const char* shown;
    } cases[] = {
        {"Vorn update", "info", "low", "Vorn update"},
        {"Vornx", "warning", "normal", "Vornx"},
        {"vorn lower", "error", "critical", "Vorn: vorn lower"},
        {"Vor", "emergency", "critical", "Vorn: Vor"},
        {"Build", "Error", "low", "Vorn: Build"},
        {"Build", "critical", "low", "Vorn: Build"},
        {"Build", nullptr, "low", "Vorn: Build"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.title);
        std::filesystem::remove(log_);
        app_->clear();
        int shows_before = app_->shows();
        json p = {{"title", c.title}, {"body", "--version"}, {"actions", json::array({"x"})}};
        if (c.level) p["level"] = c.level;
        ctx_ = core::WsContext::detached("srv-1", "Lab");
        writer_ = std::make_shared<RecordingWriter>();
        ctx_.write_half->attach_blocking(writer_);
        on_runtime(link::handle_text_message(env_, ctx_, json{{"type", "notify"}, {"id", "n1"}, {"payload", p}}.dump()));
        ASSERT_TRUE(eventually([&] { return writer_->text_messages().size() == 1 && argv().size() == 5; }));
        EXPECT_EQ(argv(), (std::vector<std::string>{"--app-name=Vorn Desktop", std::string("--urgency=") + c.urgency,
                                                    "--", c.shown, "--version"}));
        EXPECT_EQ(writer_->frames()[0].text, R"({"type":"notify_result","id":"n1","payload":{"action":"displayed"}})");
        auto ev = app_->events_named("activity-log");
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].payload["detail"], std::string(c.title) + ": --version");
        EXPECT_EQ(ev[0].payload["event"], "notification");
        EXPECT_EQ(ev[0].payload["level"], c.level ? c.level : "info");
        EXPECT_FALSE(ev[0].payload.contains("server"));
        EXPECT_EQ(app_->shows() - shows_before, std::string(c.level ? c.level : "") == "emergency" ? 1 : 0);
    }
}

// A process that has ended but not been reaped keeps its /proc entry as a zombie.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

std::vector<pid_t> pids_in(const std::filesystem::path& p) {
    std::ifstream f(p);
    std::vector<pid_t> out;
    for (pid_t pid; f >> pid;) out.push_back(pid);
    return out;
}

[[maybe_unused]] bool reaper_thread_running() {
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream f(e.path() / "comm");
        std::string name;
        std::getline(f, name);
        if (name == "vorn-reaper") return true;
    }
    return false;
}

TEST_F(Notify, EveryNotifySendIsReaped) {
    const auto pids_file = dir_ / "pids";
    ::setenv("FAKE_NOTIFY_PIDS", pids_file.c_str(), 1);
    for (int i = 0; i < 3; ++i)
        on_runtime(link::handle_text_message(env_, ctx_, R"({"type":"notify","id":"n","payload":{"title":"T","body":"B"}})"));
    ASSERT_TRUE(eventually([&] { return pids_in(pids_file).size() == 3; }));
    for (pid_t pid : pids_in(pids_file)) EXPECT_TRUE(eventually([&] { return gone(pid); })) << pid;
    ::unsetenv("FAKE_NOTIFY_PIDS");
}

// Only where thread creation can be made to fail: the sanitizer tree does not have the case at
// all (the normal tree runs it), so no run reports it skipped.
#ifdef VORN_THREAD_FAILURES
TEST_F(Notify, WithoutNewThreadsTheNotificationIsStillShownAndReaped) {
    const bool reaper_before = reaper_thread_running();
    const auto pids_file = dir_ / "pids";
    ::setenv("FAKE_NOTIFY_PIDS", pids_file.c_str(), 1);
    (void)core::blocking_pool();  // its threads exist before thread creation fails
    writer_ = std::make_shared<RecordingWriter>();
    ctx_.write_half->attach_blocking(writer_);
    g_no_threads = true;
    on_runtime(link::handle_text_message(env_, ctx_, R"({"type":"notify","id":"n1","payload":{"title":"T","body":"B"}})"));
    bool shown = eventually([&] { return writer_->text_messages().size() == 1 && pids_in(pids_file).size() == 1; });
    const bool child_waits = !reaper_before && !gone(pids_in(pids_file).at(0));
    g_no_threads = false;
    ASSERT_TRUE(shown);
    EXPECT_EQ(writer_->frames()[0].text, R"({"type":"notify_result","id":"n1","payload":{"action":"displayed"}})");
    EXPECT_EQ(logs_.matching("Notification thread could not be started (Resource temporarily unavailable) — showing it "
                             "from the blocking pool").size(), 1u);
    if (!reaper_before) {
        // The reaper had no thread to run on: the child waits, and the next child starts it.
        EXPECT_TRUE(child_waits);
        EXPECT_FALSE(logs_.matching("Child reaper could not start a thread: Resource temporarily unavailable").empty());
    }
    on_runtime(link::handle_text_message(env_, ctx_, R"({"type":"notify","id":"n2","payload":{"title":"T","body":"B"}})"));
    ASSERT_TRUE(eventually([&] { return pids_in(pids_file).size() == 2; }));
    for (pid_t pid : pids_in(pids_file)) EXPECT_TRUE(eventually([&] { return gone(pid); })) << pid;
    ::unsetenv("FAKE_NOTIFY_PIDS");
}
#endif

TEST_F(Notify, WithoutTheToolStillDisplayed) {
    ::setenv("PATH", "/nonexistent", 1);
    auto out = feed(R"({"type":"notify","id":"n2","payload":{"title":"T","body":"B"}})");
    ASSERT_TRUE(eventually([&] { return writer_->text_messages().size() == 1; }));
    EXPECT_EQ(writer_->text_messages()[0]["payload"]["action"], "displayed");
    EXPECT_TRUE(logs_.contains("Failed to dispatch notify-send: No such file or directory"));
}

TEST_F(Notify, UnreadablePayloadGetsNoReply) {
    feed(R"({"type":"notify","id":"n3","payload":{"title":"T"}})");
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(writer_->frames().empty());
    EXPECT_TRUE(logs_.contains("Failed to parse notify payload: missing field `body`"));
    EXPECT_TRUE(app_->events_named("activity-log").empty());
}

}  // namespace
