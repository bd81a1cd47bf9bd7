// The commands that steer the project watch: set_project_watch and its argument coercions as
// they land in the configuration file, the two trigger commands and their answers, and the wiring
// into the command dispatcher and the control page's command table.
#include "commands/commands.hpp"
#include "commands/file_fixture.hpp"
#include "core/config_file.hpp"
#include "kicad/watch_commands.hpp"

#include <boost/asio/co_spawn.hpp>

namespace vorn::kicad {
namespace {

using nlohmann::json;
using test::read_file;
using test::write_file;
namespace fs = std::filesystem;

const char* kServer = R"({"auth_token":"t","auto_connect":true,"enabled":true,"id":"s1","name":"Lab","url":"ws://127.0.0.1:1"})";

class WatchCommands : public test::FileTest {
protected:
    void SetUp() override {
        FileTest::SetUp();
        config_ = home_ / ".vorn" / "config.json";
        fs::create_directories(config_.parent_path());
        // Keys of other versions stay in the file; the legacy single-server key goes.
        write_file(config_, std::string(R"({"zeta":{"keep":[1,2]},"servers":[)") + kServer +
                                R"(],"alpha":true,"server_url":"ws://old","update_mode":"off"})");
        state_ = std::make_shared<core::AppState>(core::read_config_from(config_));
        ASSERT_EQ(state_->config.read_blocking()->servers.size(), 1u);
        // A connected link that receives the pushes.
        conn_ = std::make_shared<core::ServerConnection>("srv-push");
        push_writer_ = std::make_shared<test::RecordingWriter>();
        conn_->write_half->attach_blocking(push_writer_);
        conn_->status_tx.send(core::ConnectionStatus::connected);
        state_->connections.write_blocking()->emplace("srv-push", conn_);
    }

    json set_watch(const json& args) {
        fresh_link();
        app_->clear();
        run(handle_set_project_watch(app_, state_, ctx_, request("command", json::object(), "set-1"), args));
        auto r = replies();
        EXPECT_EQ(r.size(), 1u);
        if (r.empty()) return json();
        EXPECT_EQ(r.back()["type"], "command_result");
        EXPECT_EQ(r.back()["id"], "set-1");
        return r.back()["payload"];
    }
    json trigger() {
        fresh_link();
        run(handle_trigger_watch(app_, state_, ctx_, request("command", json::object(), "trig-1")));
        io_.restart();
        io_.run();  // the push task
        return only_reply();
    }
    core::CommandAnswer trigger_window() {
        auto table = window_commands(state_);
        EXPECT_EQ(table.size(), 1u);
        auto& body = std::get<core::TaskCommand>(table.at(0).body);
        auto answer = run(answered(body(json::object())));
        io_.restart();
        io_.run();
        return std::move(*answer);
    }
    // The runtime hand-off wants a result it can default-construct.
    static core::Task<std::optional<core::CommandAnswer>> answered(core::Task<core::CommandAnswer> t) {
        co_return co_await std::move(t);
    }
    std::vector<json> pushes() {
        std::vector<json> out;
        for (auto& m : push_writer_->text_messages())
            if (m["type"] == "project_watch_update") out.push_back(m["payload"]);
        return out;
    }
    json file_watch() { return json::parse(read_file(config_))["project_watch"]; }

    fs::path config_;
    std::shared_ptr<core::ServerConnection> conn_;
    std::shared_ptr<test::RecordingWriter> push_writer_;
};

TEST_F(WatchCommands, SetProjectWatchSavesTheSettingsIntoTheFile) {
    auto reply = set_watch({{"enabled", true}, {"project_path", "/work/amp"}, {"poll_interval_secs", 5},
                            {"debounce_secs", 0}, {"extra", 1}});
    EXPECT_EQ(reply, (json{{"error", ""}, {"output", "Project watch enabled for: /work/amp"}, {"success", true}}));
    EXPECT_EQ(read_file(config_), std::string(R"({
  "alpha": true,
  "file_receive_directory": )") + json(state_->config.read_blocking()->file_receive_directory).dump() + R"(,
  "kicad_library_paths": [],
  "project_watch": {
    "debounce_secs": 0,
    "enabled": true,
    "poll_interval_secs": 5,
    "project_path": "/work/amp"
  },
  "servers": [
    {
      "auth_token": "t",
      "auto_connect": true,
      "enabled": true,
      "id": "s1",
      "name": "Lab",
      "url": "ws://127.0.0.1:1"
    }
  ],
  "update_mode": "off",
  "zeta": {
    "keep": [
      1,
      2
    ]
  }
})");
    EXPECT_TRUE(state_->project_watch_enabled);
    EXPECT_EQ(state_->config.read_blocking()->project_watch,
              (core::ProjectWatchConfig{true, "/work/amp", 5, 0}));
    auto events = app_->events_named("project-watch-status");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload.dump(), R"({"enabled":true,"project_path":"/work/amp"})");
    EXPECT_TRUE(logs_.contains(spdlog::level::info, "Project watch enabled for: /work/amp"));
}

TEST_F(WatchCommands, SetProjectWatchCoercesItsArguments) {
    const json disabled_event = {{"enabled", false}};
    struct Case {
        std::string what;
        json args;
        json stored;  // the file's project_watch afterwards
        std::string output;
        bool flag;
    };
    const std::vector<Case> cases = {
        {"no watch yet, disable: stays absent", {{"enabled", false}}, nullptr, "Project watch disabled", false},
        {"enabled alone: empty path and the defaults",
         {{"enabled", true}},
         {{"debounce_secs", 3}, {"enabled", true}, {"poll_interval_secs", 2}, {"project_path", ""}},
         "Project watch enabled for: ",
         true},
        {"ill-typed values fall back",
         {{"enabled", true}, {"project_path", 7}, {"poll_interval_secs", -1}, {"debounce_secs", 2.5}},
         {{"debounce_secs", 3}, {"enabled", true}, {"poll_interval_secs", 2}, {"project_path", ""}},
         "Project watch enabled for: ",
         true},
        {"text numbers fall back, the largest integer is kept",
         {{"enabled", true}, {"project_path", "/p q/é"}, {"poll_interval_secs", "5"},
          {"debounce_secs", std::numeric_limits<std::uint64_t>::max()}},
         {{"debounce_secs", std::numeric_limits<std::uint64_t>::max()}, {"enabled", true}, {"poll_interval_secs", 2},
          {"project_path", "/p q/é"}},
         "Project watch enabled for: /p q/é",
         true},
        {"a new record replaces the old one",
         {{"enabled", true}, {"project_path", "/b"}, {"poll_interval_secs", 9}, {"debounce_secs", 4}},
         {{"debounce_secs", 4}, {"enabled", true}, {"poll_interval_secs", 9}, {"project_path", "/b"}},
         "Project watch enabled for: /b",
         true},
        {"the text \"true\" disables and keeps path and intervals",
         {{"enabled", "true"}, {"project_path", "/ignored"}, {"poll_interval_secs", 1}},
         {{"debounce_secs", 4}, {"enabled", false}, {"poll_interval_secs", 9}, {"project_path", "/b"}},
         "Project watch disabled",
         false},
        {"enabled as a number disables", {{"enabled", 1}},
         {{"debounce_secs", 4}, {"enabled", false}, {"poll_interval_secs", 9}, {"project_path", "/b"}},
         "Project watch disabled", false},
        {"args that are not an object disable", json::array({true}),
         {{"debounce_secs", 4}, {"enabled", false}, {"poll_interval_secs", 9}, {"project_path", "/b"}},
         "Project watch disabled", false},
        {"no args disable", nullptr,
         {{"debounce_secs", 4}, {"enabled", false}, {"poll_interval_secs", 9}, {"project_path", "/b"}},
         "Project watch disabled", false},
    };
    for (const auto& c : cases) {
        state_->project_watch_enabled = !c.flag;
        auto reply = set_watch(c.args);
        EXPECT_EQ(reply, (json{{"error", ""}, {"output", c.output}, {"success", true}})) << c.what;
        EXPECT_EQ(file_watch(), c.stored) << c.what;
        EXPECT_EQ(state_->project_watch_enabled, c.flag) << c.what;
        auto events = app_->events_named("project-watch-status");
        ASSERT_EQ(events.size(), 1u) << c.what;
        json expected_event = c.flag ? json{{"enabled", true}, {"project_path", c.stored["project_path"]}}
                                     : disabled_event;
        EXPECT_EQ(events[0].payload, expected_event) << c.what;
        // The file is always rewritten: the legacy key is gone even when nothing else changed.
        EXPECT_EQ(json::parse(read_file(config_)).count("server_url"), 0u) << c.what;
        EXPECT_EQ(json::parse(read_file(config_))["zeta"], (json{{"keep", {1, 2}}})) << c.what;
    }
    EXPECT_TRUE(logs_.contains(spdlog::level::info, "Project watch disabled"));
}

TEST_F(WatchCommands, SetProjectWatchWaitsForTheConfigurationWriteLock) {
    const auto msg = request("command", json::object(), "set-1");
    const json args = {{"enabled", true}, {"project_path", "/x"}};
    auto reader = state_->config.read_blocking();
    bool done = false;
    boost::asio::co_spawn(io_, handle_set_project_watch(app_, state_, ctx_, msg, args),
                          [&](std::exception_ptr) { done = true; });
    io_.poll();
    EXPECT_FALSE(done);
    EXPECT_TRUE(writer_->frames().empty());
    EXPECT_TRUE(file_watch().is_null());
    EXPECT_FALSE(state_->project_watch_enabled);
    reader.release();
    while (!done) io_.run_one_for(std::chrono::milliseconds(50));
    EXPECT_EQ(file_watch()["project_path"], "/x");
    EXPECT_EQ(only_reply()["output"], "Project watch enabled for: /x");
}

TEST_F(WatchCommands, TriggerAnswersWhyNothingWasPushed) {
    const fs::path empty = root_ / "empty";
    fs::create_directories(empty);
    write_file(empty / "notes.txt", "x");
    write_file(root_ / "real.kicad_pcb", "x");
    fs::create_symlink(root_ / "real.kicad_pcb", empty / "link.kicad_pcb");
    write_file(root_ / "plain", "x");
    const fs::path good = root_ / "good";
    fs::create_directories(good);
    write_file(good / "a.kicad_pcb", "A");

    struct Case {
        std::optional<core::ProjectWatchConfig> watch;
        std::string server_error, window_error;
    };
    const std::string not_enabled = "Project watch is not enabled. Use kicad_watch_start first.";
    const std::vector<Case> cases = {
        {std::nullopt, not_enabled, "Project watch is not enabled"},
        {core::ProjectWatchConfig{false, good.string(), 2, 3}, not_enabled, "Project watch is not enabled"},
        {core::ProjectWatchConfig{true, (root_ / "missing").string(), 2, 3},
         "Project path does not exist: " + (root_ / "missing").string(),
         "Project path does not exist: " + (root_ / "missing").string()},
        {core::ProjectWatchConfig{true, (root_ / "plain").string(), 2, 3},
         "Project path does not exist: " + (root_ / "plain").string(),
         "Project path does not exist: " + (root_ / "plain").string()},
        {core::ProjectWatchConfig{true, "", 2, 3}, "Project path does not exist: ", "Project path does not exist: "},
        {core::ProjectWatchConfig{true, empty.string(), 2, 3}, "No KiCad files found in project directory",
         "No KiCad files found in project directory"},
    };
    state_->project_watch_enabled = true;  // the commands go by the configuration, not the flag
    for (const auto& c : cases) {
        state_->config.write_blocking()->project_watch = c.watch;
        EXPECT_EQ(trigger(), (json{{"error", c.server_error}, {"output", ""}, {"success", false}})) << c.server_error;
        auto answer = trigger_window();
        ASSERT_FALSE(answer) << c.window_error;
        EXPECT_EQ(answer.error(), c.window_error);
    }
    EXPECT_TRUE(pushes().empty());
}

TEST_F(WatchCommands, BothTriggersPushEveryFileAsChangedEvenWithTheFlagClear) {
    const fs::path d = root_ / "amp";
    fs::create_directories(d);
    write_file(d / "amp.kicad_pcb", "board");
    write_file(d / "amp.kicad_sch", "sheet");
    state_->config.write_blocking()->project_watch = core::ProjectWatchConfig{true, d.string(), 2, 3};
    state_->project_watch_enabled = false;

    EXPECT_EQ(trigger(), (json{{"error", ""}, {"output", "Triggered project watch update (2 files)"}, {"success", true}}));
    auto answer = trigger_window();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, json("Triggered project watch update (2 files)"));

    auto sent = pushes();
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& p : sent) {
        EXPECT_EQ(p["trigger"], "file_changed");
        EXPECT_EQ(p["projectName"], "amp");
        EXPECT_EQ(p["projectPath"], d.string());
        ASSERT_EQ(p["files"].size(), 2u);
        std::vector<std::string> names;
        for (auto& f : p["files"]) names.push_back(f["name"]);
        EXPECT_EQ(p["changedFiles"], json(names));  // every file, in the order of the files
    }
    EXPECT_TRUE(logs_.contains("Project watch: sent update (2 files) to 1 server(s)"));
}

TEST_F(WatchCommands, TheDispatcherAndThePageReachTheProjectWatch) {
    commands::Services services;
    add_services(services, state_);
    commands::Dispatcher dispatcher(state_, services);
    fresh_link();
    run(dispatcher.handle_command(
        app_, ctx_,
        core::WsMessage::with_id("command", "d-1",
                                 {{"app", "desktop"}, {"command", "set_project_watch"},
                                  {"args", {{"enabled", true}, {"project_path", "/d"}}}})));
    EXPECT_EQ(only_reply(), (json{{"error", ""}, {"output", "Project watch enabled for: /d"}, {"success", true}}));
    fresh_link();
    run(dispatcher.handle_command(app_, ctx_,
                                  core::WsMessage::with_id("command", "d-2",
                                                           {{"app", "desktop"}, {"command", "trigger_project_watch"}})));
    EXPECT_EQ(only_reply(),
              (json{{"error", "Project path does not exist: /d"}, {"output", ""}, {"success", false}}));

    auto table = window_commands(state_);
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[0].name, "trigger_project_watch");
    EXPECT_TRUE(std::holds_alternative<core::TaskCommand>(table[0].body));
}

}  // namespace
}  // namespace vorn::kicad
