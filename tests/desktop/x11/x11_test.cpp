// The window commands against a real X server with a window manager and an xlogo window, and
// one list_windows request from a real WebSocket server through the link and both dispatchers.
#include "core/base64.hpp"
#include "commands/commands.hpp"
#include "desktop/services.hpp"
#include "desktop_fixture.hpp"
#include "link_harness.hpp"
#include "peers/ws_peer.hpp"
#include "x11_fixture.hpp"

namespace vorn::test {
namespace {

X11Desktop* x11 = nullptr;
std::string x11_problem;

class X11Environment : public ::testing::Environment {
public:
    void SetUp() override {
        x11 = new X11Desktop;
        x11_problem = x11->start();
    }
    void TearDown() override {
        x11->stop();
        delete x11;
        x11 = nullptr;
    }
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new X11Environment);

// Skips only when an X program is not installed; an X desktop that would not start fails.
#define REQUIRE_X11()                                                                    \
    do {                                                                                 \
        if (x11_problem.ends_with(" is not installed")) GTEST_SKIP() << x11_problem;     \
        if (!x11_problem.empty()) FAIL() << x11_problem;                                 \
    } while (0)

// The width and height of a PNG's header.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::vector<std::uint8_t>& png) {
    static const std::uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (png.size() < 24 || !std::equal(sig, sig + 8, png.begin()) || std::string(png.begin() + 12, png.begin() + 16) != "IHDR")
        return {0, 0};
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t(png[at]) << 24) | (std::uint32_t(png[at + 1]) << 16) | (std::uint32_t(png[at + 2]) << 8) |
               std::uint32_t(png[at + 3]);
    };
    return {be32(16), be32(20)};
}

class X11Commands : public DesktopFixture {
protected:
    void SetUp() override {
        DesktopFixture::SetUp();
        // The real tools and the test's X server, not stand-ins.
        ::setenv("PATH", saved_path_.c_str(), 1);
        if (!saved_display_.empty()) ::setenv("DISPLAY", saved_display_.c_str(), 1);
    }

    // The PNG of a successful screenshot reply, checked against the reply's own figures.
    std::vector<std::uint8_t> image_of(const DesktopReply& r, const std::string& what) {
        auto out = r.output_json();
        EXPECT_EQ(out["data"]["encoding"], "base64");
        EXPECT_EQ(out["data"]["format"], "png");
        auto png = core::base64_decode(out["data"]["image"].get<std::string>());
        EXPECT_TRUE(png);
        if (!png) return {};
        EXPECT_EQ(out["data"]["sizeBytes"], png->size());
        EXPECT_EQ(out["message"], "Captured " + what + " screenshot (" + std::to_string(png->size() >> 10) + " KB)");
        return *png;
    }
};

TEST_F(X11Commands, ListWindowsFindsTheXlogoWindow) {
    REQUIRE_X11();
    auto r = run("list_windows");
    ASSERT_TRUE(r.success);
    auto out = r.output_json();
    json found;
    for (auto& w : out["data"]["windows"])
        if (w["title"] == x11->title()) found = w;
    ASSERT_TRUE(found.is_object()) << r.output;
    EXPECT_EQ(found["className"], "");
    EXPECT_EQ(found["kind"], "normal");
    EXPECT_GT(found["hwnd"].get<std::int64_t>(), 0);
    EXPECT_EQ(found["rect"]["width"], 200);
    EXPECT_EQ(found["rect"]["height"], 150);
    EXPECT_EQ(found["rect"]["right"], found["rect"]["left"].get<int>() + 200);
    EXPECT_EQ(found["rect"]["bottom"], found["rect"]["top"].get<int>() + 150);
    EXPECT_EQ(out["message"], "Found " + std::to_string(out["data"]["windows"].size()) + " visible windows");
}

TEST_F(X11Commands, CapturesTheScreenAndTheWindowAsPng) {
    REQUIRE_X11();
    auto screen = run("screenshot_screen");
    ASSERT_TRUE(screen.success) << screen.error;
    EXPECT_EQ(png_size(image_of(screen, "screen")), (std::pair<std::uint32_t, std::uint32_t>{800, 600}));
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));

    auto w = x11->window();
    ASSERT_TRUE(w);
    auto shot = run("screenshot_window", {{"hwnd", w->hwnd}});
    ASSERT_TRUE(shot.success) << shot.error;
    EXPECT_EQ(png_size(image_of(shot, "window")), (std::pair<std::uint32_t, std::uint32_t>{200, 150}));
}

TEST_F(X11Commands, AnIdThatIsNoWindowIsRefusedBeforeAnyToolRuns) {
    REQUIRE_X11();
    core::SpawnOptions o;
    const std::string title = x11->title() + "-gone";
    o.argv = {"xlogo", "-title", title};
    auto logo = core::spawn_process(o);
    ASSERT_TRUE(logo);
    std::optional<std::int64_t> id;
    ASSERT_TRUE(X11Desktop::wait_for([&] {
        for (auto& w : run_async(desktop::list_windows()))
            if (w.title == title) id = w.hwnd;
        return id.has_value();
    }, 10s));
    logo->kill();
    ASSERT_TRUE(X11Desktop::wait_for([&] {
        for (auto& w : run_async(desktop::list_windows()))
            if (w.title == title) return false;
        return true;
    }, 10s));

    // Recording stand-ins in front of the real tools: none of them may be reached. (The real
    // import, given an id that is no window, lets the user pick one and grabs the server.)
    tool("xdotool");
    tool("import", "exit 1");
    ::setenv("PATH", (bin_.string() + ":" + saved_path_).c_str(), 1);
    for (std::int64_t hwnd : {*id, std::int64_t{0}, std::int64_t{-1}}) {
        auto r = run("screenshot_window", {{"hwnd", hwnd}});
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.error, "import failed (exit None): BadWindow (invalid Window parameter): " +
                               desktop::window_id_text(hwnd));
    }
    EXPECT_TRUE(calls("xdotool").empty());
    EXPECT_TRUE(calls("import").empty());

    // A window the server holds passes the check and reaches the tools.
    auto w = x11->window();
    ASSERT_TRUE(w);
    auto r = run("screenshot_window", {{"hwnd", w->hwnd}});
    EXPECT_EQ(r.error, "import failed (exit Some(1)): ");
    EXPECT_EQ(calls("import").size(), 1u);
    EXPECT_TRUE(x11->window().has_value());
}

class X11EndToEnd : public LinkHarness {};

TEST_F(X11EndToEnd, ListWindowsFromAServer) {
    REQUIRE_X11();
    commands::Services services;
    desktop::add_services(services);
    auto dispatcher = std::make_shared<commands::Dispatcher>(state_, services);
    link::RequestHandlers handlers;
    handlers.command = [dispatcher](core::AppHandlePtr app, core::AppStatePtr, core::WsContext ctx,
                                    core::WsMessage msg) { return dispatcher->handle_command(app, ctx, msg); };
    set_handlers(handlers);
    WsPeer peer;
    peer.answer_json_pings();
    start_loop(server(peer.url()));
    ASSERT_TRUE(peer.wait_connections(1));
    ASSERT_TRUE(peer.wait_texts(0, 1));  // the agent's auth message

    peer.send_text(0, R"({"type":"command","id":"win-1","payload":{"app":"desktop","command":"list_windows","args":{}}})");
    std::string reply;
    ASSERT_TRUE(peer.wait_until([&] {
        for (auto& t : peer.texts(0))
            if (t.find(R"("id":"win-1")") != std::string::npos) reply = t;
        return !reply.empty();
    }));
    auto j = json::parse(reply);
    EXPECT_TRUE(reply.starts_with(R"({"type":"command_result","id":"win-1","payload":{"error":"","output":")")) << reply;
    EXPECT_EQ(j["payload"]["success"], true);
    auto out = json::parse(j["payload"]["output"].get<std::string>());
    bool found = false;
    for (auto& w : out["data"]["windows"]) found = found || w["title"] == x11->title();
    EXPECT_TRUE(found) << reply;
    EXPECT_FALSE(activity("desktop").empty());
    EXPECT_EQ(activity("command").back(), "[Desktop] list_windows → " + std::to_string(out["data"]["windows"].size()) + " windows");
}

}  // namespace
}  // namespace vorn::test
