#include "core/config_file.hpp"
#include "support/log_capture.hpp"
#include "updater/updater.hpp"
#include "updater_fixture.hpp"

#include <gmock/gmock.h>

#include <fstream>
#include <thread>

namespace vorn::test {
namespace {

using ::testing::StartsWith;
using nlohmann::json;

class CommandsTest : public UpdaterTest {
protected:
    void SetUp() override {
        UpdaterTest::SetUp();
        ::setenv("HOME", (dir / "home").c_str(), 1);
        ::unsetenv("USERPROFILE");
        u->app = app;
        u->state = std::make_shared<core::AppState>(core::AppConfig::defaults());
        u->status = status;
        u->current_version = "1.7.1";
        u->update_host = peer->host();
        for (auto& c : updater::window_commands(u)) table.emplace(c.name, c.body);
    }
    core::CommandAnswer call(const std::string& name, json args = json::object()) {
        auto& body = table.at(name);
        if (auto* m = std::get_if<core::MainThreadCommand>(&body)) return (*m)(args);
        return run_result(std::get<core::TaskCommand>(body)(std::move(args)));
    }
    core::UpdateMode mode() {
        return run_async([](updater::UpdaterPtr u) -> core::Task<core::UpdateMode> {
            co_return (co_await u->state->config.read())->update_mode;
        }(u));
    }

    updater::UpdaterPtr u = std::make_shared<updater::Updater>();
    std::map<std::string, std::variant<core::MainThreadCommand, core::TaskCommand>> table;
};

TEST_F(CommandsTest, TableHoldsTheFourCommandsWhereTheyRun) {
    ASSERT_EQ(table.size(), 4u);
    EXPECT_TRUE(std::holds_alternative<core::MainThreadCommand>(table.at("updater_get_status")));
    for (auto* n : {"updater_check_now", "updater_set_mode", "updater_install"})
        EXPECT_TRUE(std::holds_alternative<core::TaskCommand>(table.at(n))) << n;
}

// The status reaches the page in its declared key order (not sorted), from both commands and the
// event alike.
TEST_F(CommandsTest, GetStatusAndCheckNowKeepTheStatusKeyOrder) {
    auto first = call("updater_get_status");
    ASSERT_TRUE(first);
    EXPECT_EQ(core::answer_text(*first),
              R"({"current_version":"1.7.1","latest_version":null,"update_available":false,)"
              R"("last_check_at":null,"last_check_error":null,"minimum_required":null,"manifest":null,"installing":false})");

    serve_manifest(manifest("1.8.0"));
    auto checked = call("updater_check_now");
    ASSERT_TRUE(checked) << checked.error();
    const std::string text = core::answer_text(*checked);
    const auto at = json::parse(text)["last_check_at"].get<std::string>();
    EXPECT_EQ(text, R"({"current_version":"1.7.1","latest_version":"1.8.0","update_available":true,"last_check_at":")" +
                        at +
                        R"(","last_check_error":null,"minimum_required":"1.0.0","manifest":{"manifest_version":1,)"
                        R"("version":"1.8.0","released_at":null,"windows":null,"macos":null,"linux":{"installer_url":")" +
                        peer->url("/installer") + R"(","installer_filename":null,"installer_sha256":")" + kInstallerSha +
                        R"(","installer_size":null,"arch":null},"changelog_url":null,"minimum_required":"1.0.0"},)"
                        R"("installing":false})");
    EXPECT_EQ(core::answer_text(*call("updater_get_status")), text);
    auto events = app->events_named("updater-status");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(core::answer_text(events[0].payload), text);

    peer->route(kManifestPath, {500, ""});
    EXPECT_EQ(call("updater_check_now").error(), "HTTP 500 Internal Server Error");
}

TEST_F(CommandsTest, CheckNowRefusesWhileAnotherRuns) {
    give_up_soon();
    peer->route(kManifestPath, {200, "", true});
    boost::asio::io_context io;
    std::optional<core::CommandAnswer> first;
    boost::asio::co_spawn(io, wrapped(std::get<core::TaskCommand>(table.at("updater_check_now"))(json::object())),
                          [&](std::exception_ptr, std::optional<core::CommandAnswer> a) { first = std::move(a); });
    std::thread runner([&] { io.run(); });
    while (peer->requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    EXPECT_EQ(call("updater_check_now").error(), "check already in flight");
    runner.join();
    ASSERT_TRUE(first);
    EXPECT_THAT(first->error(), StartsWith("fetch: "));

    give_up_late();
    serve_manifest(manifest());
    EXPECT_TRUE(call("updater_check_now")) << "the flag is down once the first check ended";
}

TEST_F(CommandsTest, CheckNowIgnoresModeOff) {
    ASSERT_TRUE(call("updater_set_mode", {{"mode", "off"}}));
    serve_manifest(manifest());
    EXPECT_TRUE(call("updater_check_now"));
}

TEST_F(CommandsTest, SetModeMatchesExactlyAndSaves) {
    for (auto [text, m] : {std::pair{"auto", core::UpdateMode::auto_}, std::pair{"off", core::UpdateMode::off},
                           std::pair{"prompt", core::UpdateMode::prompt}}) {
        auto r = call("updater_set_mode", {{"mode", text}});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, json(nullptr));
        EXPECT_EQ(mode(), m);
        std::ifstream f(dir / "home" / ".vorn" / "config.json");
        EXPECT_EQ(json::parse(f)["update_mode"], text);
    }
    ASSERT_TRUE(call("updater_set_mode", {{"mode", "auto"}}));
    for (auto* bad : {"Auto", " auto", "never"}) {
        EXPECT_EQ(call("updater_set_mode", {{"mode", bad}}).error(),
                  fmt::format("unknown update_mode '{}'; expected auto/prompt/off", bad));
        EXPECT_EQ(mode(), core::UpdateMode::auto_);
    }
    EXPECT_EQ(call("updater_set_mode").error(),
              "invalid args `mode` for command `updater_set_mode`: command updater_set_mode missing required key mode");
}

TEST_F(CommandsTest, InstallAnswersTheInstallerText) {
    EXPECT_EQ(call("updater_install").error(), "no manifest cached — run a check first");
    ASSERT_TRUE(call("updater_set_mode", {{"mode", "off"}}));
    auto m = manifest();
    m["linux"]["installer_size"] = 1;
    serve_manifest(m);
    ASSERT_TRUE(call("updater_check_now"));
    peer->route("/installer", {200, kInstallerBytes});
    EXPECT_EQ(call("updater_install").error(), "size mismatch: expected 1 bytes, got 15")
        << "mode off does not stop an install the user asked for";
}

}  // namespace
}  // namespace vorn::test
