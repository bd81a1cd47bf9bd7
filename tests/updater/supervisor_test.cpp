#include "support/log_capture.hpp"
#include "updater/updater.hpp"
#include "updater_fixture.hpp"

#include <gmock/gmock.h>

#include <atomic>
#include <thread>

namespace vorn::test {
namespace {

using namespace std::chrono_literals;

// The supervisor on its own runtime thread with a fast clock: first check after 50 ms, then one
// every 300 ms after the previous check ended.
class SupervisorTest : public UpdaterTest {
protected:
    void SetUp() override {
        UpdaterTest::SetUp();
        core::Timings t = core::timings();
        t.update_first_check_delay = 50ms;
        t.update_check_interval = 300ms;
        core::set_timings(t);
        spdlog::default_logger()->set_level(spdlog::level::debug);
        u->app = app;
        u->state = std::make_shared<core::AppState>(core::AppConfig::defaults());
        u->status = status;
        u->current_version = "1.7.1";
        u->update_host = peer->host();
    }
    // A check may still be running on the process-wide blocking pool, which hands its result to
    // `io`: the runtime is run out, never stopped under it.
    void TearDown() override {
        if (runner.joinable()) {
            EXPECT_TRUE(stop_and_run_out());
            if (!ran_out) io.stop();
            runner.join();
        }
        UpdaterTest::TearDown();
    }
    bool stop_and_run_out() {
        updater::stop_supervisor(u);
        return wait_for([&] { return ran_out.load(); });
    }
    void set_mode(core::UpdateMode m) {
        run_async([](updater::UpdaterPtr u, core::UpdateMode m) -> core::Task<void> {
            (co_await u->state->config.write())->update_mode = m;
        }(u, m));
    }
    void start() {
        updater::start_supervisor(io.get_executor(), u);
        runner = std::thread([this] {
            io.run();
            ran_out = true;
        });
    }
    bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (pred()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return pred();
    }
    std::size_t manifest_requests() const {
        auto r = peer->requests();
        return static_cast<std::size_t>(std::count(r.begin(), r.end(), kManifestPath));
    }

    LogCapture logs;
    updater::UpdaterPtr u = std::make_shared<updater::Updater>();
    boost::asio::io_context io;
    std::thread runner;
    std::atomic<bool> ran_out{false};
};

TEST_F(SupervisorTest, ModeOffSkipsUntilTheModeChanges) {
    set_mode(core::UpdateMode::off);
    serve_manifest(manifest());
    start();
    ASSERT_TRUE(wait_for([&] { return logs.matching("Updater check skipped (update_mode = off)").size() >= 2; }));
    EXPECT_EQ(manifest_requests(), 0u);

    set_mode(core::UpdateMode::prompt);
    ASSERT_TRUE(wait_for([&] { return manifest_requests() >= 1; }));
    // The event is raised after the status is written.
    ASSERT_TRUE(wait_for([&] { return !app->events_named("update-available").empty(); }));
    EXPECT_TRUE(status->read()->update_available);
    std::this_thread::sleep_for(400ms);
    auto r = peer->requests();
    EXPECT_EQ(std::count(r.begin(), r.end(), "/installer"), 0) << "prompt mode never downloads";
}

TEST_F(SupervisorTest, FailedCheckIsLoggedAndRetried) {
    peer->route(kManifestPath, {404, ""});
    start();
    ASSERT_TRUE(wait_for([&] { return logs.matching("Update check failed: HTTP 404 Not Found").size() >= 2; }));
    EXPECT_TRUE(logs.contains(spdlog::level::warn, "Update check failed: HTTP 404 Not Found"));
}

TEST_F(SupervisorTest, AutoModeInstallsAndLogsItsFailure) {
    set_mode(core::UpdateMode::auto_);
    auto m = manifest();
    m.erase("linux");
    serve_manifest(m);
    start();
    ASSERT_TRUE(wait_for([&] { return logs.matching("Auto-install failed: ").size() >= 2; }))
        << "tried again after every check that finds the update";
    EXPECT_TRUE(logs.contains(spdlog::level::err, "Auto-install failed: manifest has no linux section"));

    // With an installer to fetch, auto mode downloads it by itself.
    serve_manifest(manifest());
    ASSERT_TRUE(wait_for([&] {
        auto r = peer->requests();
        return std::count(r.begin(), r.end(), "/installer") >= 1;
    }));
}

TEST_F(SupervisorTest, StopFinishesTheCheckInFlightThenEnds) {
    peer->route(kManifestPath, {200, "", true});  // held until the peer goes away
    start();
    ASSERT_TRUE(wait_for([&] { return manifest_requests() >= 1; }));
    updater::stop_supervisor(u);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(ran_out) << "the runtime is not left while the check runs";
    peer.reset();  // the held request fails now
    ASSERT_TRUE(wait_for([&] { return ran_out.load(); })) << "the supervisor ends once its check is done";
    EXPECT_EQ(logs.matching("Update check failed: fetch: ").size(), 1u) << "the running check was finished";
}

// After a check the supervisor waits 4 h for the next: with the program's own interval a second
// check never comes before the supervisor is stopped, and the stop ends that wait.
TEST_F(SupervisorTest, ChecksAgainOnlyAfterFourHours) {
    EXPECT_EQ(core::Timings{}.update_check_interval, std::chrono::hours(4));
    core::Timings t = core::timings();
    t.update_check_interval = core::Timings{}.update_check_interval;
    core::set_timings(t);
    serve_manifest(manifest());
    start();
    ASSERT_TRUE(wait_for([&] { return !app->events_named("update-available").empty(); }));
    ASSERT_TRUE(stop_and_run_out()) << "the wait after the check ends when the supervisor stops";
    EXPECT_EQ(manifest_requests(), 1u);
}

TEST_F(SupervisorTest, StopEndsTheWaitBeforeTheFirstCheck) {
    core::Timings t = core::timings();
    t.update_first_check_delay = std::chrono::hours(1);
    core::set_timings(t);
    serve_manifest(manifest());
    start();
    ASSERT_TRUE(stop_and_run_out());
    EXPECT_EQ(manifest_requests(), 0u);
}

}  // namespace
}  // namespace vorn::test
