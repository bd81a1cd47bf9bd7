// Desktop tools that hang hold no thread: while more screen captures than the blocking pool has
// threads wait on hung stand-in tools, unrelated desktop requests on the same runtime are
// answered, and an opener that hangs does not hold back its reply.
#include "desktop_fixture.hpp"
#include "support/settle_pools.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <memory>

namespace vorn::test {
namespace {

class SlowTools : public DesktopFixture {
protected:
    void SetUp() override {
        DesktopFixture::SetUp();
        // Far beyond the test: the hung tools end only when the test lets them.
        timings_.desktop_tool_limit = 120s;
        core::set_timings(timings_);
        runtime_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        release();
        work_.reset();
        if (runtime_.joinable()) runtime_.join();
        settle_pools();
        DesktopFixture::TearDown();
    }

    // One request started on the runtime; its writer records the reply once it is sent.
    std::shared_ptr<RecordingWriter> start(const std::string& command, const json& args = nullptr) {
        auto [ctx, writer] = RecordingWriter::context("Lab");
        core::WsMessage msg = core::WsMessage::with_id("command", "req-" + command, json::object());
        auto self = app_;
        boost::asio::co_spawn(
            io_,
            [self, ctx, msg, command, args]() -> core::Task<void> {
                co_await desktop::handle_desktop_command(self, ctx, msg, command, args);
            },
            boost::asio::detached);
        return writer;
    }

    // A stand-in that runs until the test releases it.
    std::string hangs() const {
        return "while [ ! -e '" + (rec_ / "release").string() + "' ]; do sleep 0.02; done; exit 1";
    }
    void release() const { write_file(rec_ / "release", ""); }

    static bool answered(const std::shared_ptr<RecordingWriter>& w) { return !w->frames().empty(); }

    static bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (pred()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return pred();
    }

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
        boost::asio::make_work_guard(io_);
    std::thread runtime_;
};

TEST_F(SlowTools, HungCapturesDoNotHoldBackOtherRequests) {
    tool("gnome-screenshot", hangs());
    tool("xdg-settings", "echo firefox.desktop");
    tool("firefox");
    write_file(home_ / ".mozilla/firefox/profiles.ini", "[Profile0]\nName=default\nDefault=1\n");
    write_file(dir_ / "files/a.txt", "a");

    // More hung captures than the blocking pool has threads.
    const std::size_t hung = core::blocking_pool_size() + 4;
    std::vector<std::shared_ptr<RecordingWriter>> captures;
    for (std::size_t i = 0; i < hung; ++i) captures.push_back(start("screenshot_screen"));
    ASSERT_TRUE(wait_calls("gnome-screenshot", hung, 30s)) << "not every capture got its tool started";

    auto browsers = start("list_browsers");
    auto url = start("open_url", {{"url", "https://a.test"}, {"browser", "firefox"}});
    auto files = start("list_files", {{"path", (dir_ / "files").string()}});
    ASSERT_TRUE(eventually([&] { return answered(browsers) && answered(url) && answered(files); }));
    for (auto& c : captures) EXPECT_FALSE(answered(c)) << "a hung capture answered before it was released";

    auto b = browsers->text_messages().at(0);
    EXPECT_EQ(b["payload"]["success"], true);
    auto out = json::parse(b["payload"]["output"].get<std::string>());
    EXPECT_EQ(out["data"]["default"], "firefox");
    ASSERT_EQ(out["data"]["browsers"].size(), 1u);
    EXPECT_EQ(out["data"]["browsers"][0]["exePath"], (bin_ / "firefox").string());
    EXPECT_EQ(url->text_messages().at(0)["payload"]["success"], true);
    auto f = files->text_messages().at(0);
    EXPECT_EQ(f["payload"]["success"], true) << f.dump();

    release();
    ASSERT_TRUE(eventually([&] { return std::all_of(captures.begin(), captures.end(), answered); }));
    for (auto& c : captures) {
        auto m = c->text_messages().at(0);
        EXPECT_EQ(m["payload"]["success"], false);
        EXPECT_EQ(m["payload"]["error"], "All screenshot tools failed. Last error (import): No such file or directory");
    }
}

TEST_F(SlowTools, OpenFolderDoesNotWaitForTheFileManager) {
    tool("dbus-send", hangs());
    tool("xdg-open");
    write_file(dir_ / "f.txt", "x");
    auto reply = start("open_folder", {{"path", (dir_ / "f.txt").string()}});
    ASSERT_TRUE(eventually([&] { return answered(reply); }));
    auto m = reply->text_messages().at(0);
    EXPECT_EQ(m["payload"]["success"], true) << m.dump();
    EXPECT_EQ(json::parse(m["payload"]["output"].get<std::string>())["data"]["isFile"], true);
    // Still waiting for the file manager: the folder is opened only once it has given up.
    ASSERT_TRUE(wait_calls("dbus-send", 1, 20s));
    EXPECT_TRUE(calls("xdg-open").empty());
    release();
    ASSERT_TRUE(wait_calls("xdg-open", 1, 20s));
    EXPECT_EQ(calls("xdg-open")[0], std::vector<std::string>{dir_.string()});
}

}  // namespace
}  // namespace vorn::test
