#include "link_harness.hpp"

#include "link/dispatch.hpp"
#include "peers/http_peer.hpp"
#include "support/recording_writer.hpp"

#include <nlohmann/json.hpp>

#include <fstream>

using namespace vorn;
using namespace vorn::test;
using nlohmann::json;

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
    std::vector<std::string> argv() {
        std::ifstream f(log_);
        std::vector<std::string> out;
        std::string line;
        while (std::getline(f, line)) {
            if (line.empty()) break;
            out.push_back(line);
        }
        return out;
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
