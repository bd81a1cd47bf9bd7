#include "commands/approval_commands.hpp"
#include "commands/force_kill.hpp"
#include "commands/shell_gate.hpp"
#include "shell_fixture.hpp"

using namespace vorn;
using namespace vorn::test;
using nlohmann::json;

namespace {

const std::string kDenied = "Command denied by user";
const std::string kBusy =
    "Another shell command is already waiting for approval. Please approve or deny the existing request first.";

json refusal(const std::string& text) {
    return json{{"success", false}, {"exitCode", -1}, {"stdout", ""}, {"stderr", text}};
}

class ShellGate : public ShellFixture {
protected:
    std::pair<core::WsContext, std::shared_ptr<RecordingWriter>> lab_ = RecordingWriter::context("Lab");
    const core::WsContext& ctx() { return lab_.first; }
    RecordingWriter& writer() { return *lab_.second; }

    core::Status approve(const std::string& id, bool yes) {
        return on_runtime(commands::approve_shell_command(state_, id, yes));
    }
    json last_result(const RecordingWriter& w) {
        auto r = payloads(w, "command_result");
        return r.empty() ? json() : r.back();
    }
};

// ---- what happens to a waiting request --------------------------------------------------------

enum class Answer { approve, deny, time_out, force_kill, revoke };

struct WaitCase {
    const char* name;
    Answer answer;
    json reply;
    std::size_t dismissals;
};

class GateAnswers : public ShellGate, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(GateAnswers, EndInOneReply) {
    const auto& c = GetParam();
    if (c.answer == Answer::time_out) retime([](core::Timings& t) { t.shell_approval_wait = 200ms; });
    const std::string cmd = "printf 'hi\\n'";
    auto done = start_gate(ctx(), shell_message("req-1", {{"command", cmd}, {"cwd", ""}, {"timeout_secs", 30}}));
    ASSERT_TRUE(wait_asked("req-1"));
    // The dialog request is raised after the waiting notice has gone out.
    ASSERT_TRUE(eventually([&] { return !app_->events_named("shell-approval-request").empty(); }));

    EXPECT_EQ(writer().frames().front().text,
              R"({"type":"command_pending","id":"req-1","payload":{"command":)" + json(cmd).dump() +
                  R"(,"message":"Waiting for user to click approval button on desktop app...",)"
                  R"("status":"waiting_for_approval"}})");
    auto requests = app_->events_named("shell-approval-request");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].payload, (json{{"command", cmd}, {"cwd", ""}, {"id", "req-1"}, {"serverName", "Lab"}}));
    EXPECT_EQ(activity("status"), (std::vector<std::string>{"[→ Docker] Sent: waiting_for_approval (" + cmd + ")"}));

    switch (c.answer) {
        case Answer::approve: EXPECT_TRUE(approve("req-1", true).ok()); break;
        case Answer::deny: EXPECT_TRUE(approve("req-1", false).ok()); break;
        case Answer::time_out: break;
        case Answer::force_kill: {
            json report = on_runtime(commands::force_kill_all(app_, state_));
            EXPECT_EQ(report["denied_approvals"], json::array({"req-1"}));
            break;
        }
        case Answer::revoke: {
            auto [rctx, rw] = RecordingWriter::context("Other");
            on_runtime(commands::handle_revoke_approvals(app_, state_, rctx,
                                                         core::WsMessage::with_id("command", "rev-1", json::object())));
            EXPECT_EQ(payloads(*rw, "command_result").size(), 1u);
            break;
        }
    }
    done.get();

    EXPECT_EQ(last_result(writer()), c.reply);
    EXPECT_EQ(payloads(writer(), "command_result").size(), 1u);
    EXPECT_TRUE(pending_ids().empty());
    EXPECT_EQ(app_->events_named("shell-approval-dismiss").size(), c.dismissals);
    EXPECT_EQ(app_->shows(), 1);
    if (c.reply["success"] == false) {
        auto shell = activity("shell");
        EXPECT_EQ(std::count(shell.begin(), shell.end(), "Command DENIED: " + cmd), 1);
        EXPECT_TRUE(logs_.contains(spdlog::level::info, "[Lab] Shell command denied by user: " + cmd));
    } else {
        EXPECT_TRUE(logs_.contains(spdlog::level::info, "[Lab] Shell command approved, executing: " + cmd));
    }
    if (c.answer == Answer::time_out) {
        auto late = approve("req-1", true);
        ASSERT_FALSE(late.ok());
        EXPECT_EQ(late.error(), "No pending approval with that id");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, GateAnswers,
    ::testing::Values(
        WaitCase{"approved", Answer::approve,
                 json{{"success", true}, {"exitCode", 0}, {"stdout", "hi\n"}, {"stderr", ""}}, 0},
        WaitCase{"denied", Answer::deny, refusal(kDenied), 0},
        WaitCase{"timed_out", Answer::time_out, refusal(kDenied), 1},
        WaitCase{"force_killed", Answer::force_kill, refusal(kDenied), 1},
        WaitCase{"revoked", Answer::revoke, refusal(kDenied), 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ShellGate, ApprovedCommandRunsWithItsFolderAndTimeLimit) {
    const std::string cmd = "pwd; sleep 5";
    auto done = start_gate(ctx(), shell_message("req-1", {{"command", cmd}, {"cwd", dir_.string()}, {"timeout_secs", 1}}));
    ASSERT_TRUE(wait_asked("req-1"));
    EXPECT_EQ(app_->events_named("shell-approval-request").at(0).payload["cwd"], dir_.string());
    ASSERT_TRUE(approve("req-1", true).ok());
    done.get();
    EXPECT_EQ(last_result(writer()), refusal("Command timed out after 1 seconds and was killed"));
    EXPECT_TRUE(logs_.contains(spdlog::level::info,
                               "[Lab] Shell command requested: " + cmd + " (cwd: " + dir_.string() + ", timeout: 1s)"));
}

TEST_F(ShellGate, AnswerThatRacesTheTimerRunsAndLeavesANewerRequestAlone) {
    retime([](core::Timings& t) { t.shell_approval_wait = 100ms; });
    const std::string cmd = "printf 'ran\\n'";
    auto done = start_gate(ctx(), shell_message("same-id", {{"command", cmd}}));
    ASSERT_TRUE(wait_asked("same-id"));
    // Under one hold, as the window and a second server would: the answer takes the entry out,
    // then another server's request with the same id is stored.
    auto [newer_tx, newer_rx] = core::make_oneshot<bool>();
    {
        auto pending = state_->pending_shell_approvals.lock_blocking();
        ASSERT_TRUE(eventually([&] { return state_->pending_shell_approvals.has_waiters(); }));  // the timer ran out
        auto it = pending->find("same-id");
        ASSERT_NE(it, pending->end());
        auto sender = std::move(it->second);
        pending->erase(it);
        sender.send(true);
        pending->emplace("same-id", std::move(newer_tx));
    }
    done.get();
    EXPECT_EQ(last_result(writer()), (json{{"success", true}, {"exitCode", 0}, {"stdout", "ran\n"}, {"stderr", ""}}));
    EXPECT_TRUE(app_->events_named("shell-approval-dismiss").empty());
    EXPECT_EQ(pending_ids(), std::vector<std::string>{"same-id"});
    EXPECT_FALSE(newer_rx.wait_would_complete());
    ASSERT_TRUE(approve("same-id", false).ok());
}

TEST_F(ShellGate, AnsweringTwiceFindsNothingTheSecondTime) {
    auto done = start_gate(ctx(), shell_message("req-1", {{"command", "true"}}));
    ASSERT_TRUE(wait_asked("req-1"));
    EXPECT_TRUE(approve("req-1", false).ok());
    auto again = approve("req-1", true);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "No pending approval with that id");
    done.get();
    EXPECT_EQ(last_result(writer()), refusal(kDenied));
}

// ---- one waiting request at a time ------------------------------------------------------------

class SecondRequest : public ShellGate, public ::testing::WithParamInterface<bool> {};

TEST_P(SecondRequest, IsRefusedWhileOneWaits) {
    const bool other_server = GetParam();
    auto first = start_gate(ctx(), shell_message("req-1", {{"command", "echo first"}}));
    ASSERT_TRUE(wait_asked("req-1"));

    auto other = RecordingWriter::context("Other");
    const auto& ctx2 = other_server ? other.first : ctx();
    RecordingWriter& w2 = other_server ? *other.second : writer();
    start_gate(ctx2, shell_message("req-2", {{"command", "echo second"}})).get();

    EXPECT_EQ(last_result(w2), refusal(kBusy));
    EXPECT_EQ(pending_ids(), (std::vector<std::string>{"req-1"}));
    EXPECT_TRUE(logs_.contains(spdlog::level::warn,
                               fmt::format("[{}] Rejecting shell command while another approval is pending: echo second",
                                           other_server ? "Other" : "Lab")));
    EXPECT_EQ(app_->events_named("shell-approval-request").size(), 1u);

    ASSERT_TRUE(approve("req-1", true).ok());
    first.get();
    EXPECT_EQ(last_result(writer())["stdout"], "first\n");
}

INSTANTIATE_TEST_SUITE_P(Servers, SecondRequest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "from_another_server" : "from_the_same_server"; });

// A write half whose text frames wait until the test lets them go.
class StallingWriter : public core::WsWriteHalf {
public:
    StallingWriter() {
        auto [tx, rx] = core::make_oneshot<core::Unit>();
        release = std::move(tx);
        gate_ = std::move(rx);
    }
    core::Task<core::Status> write_text(std::string text, boost::asio::cancellation_slot) override {
        entered = true;
        co_await gate_.wait();
        std::lock_guard lk(m_);
        texts_.push_back(std::move(text));
        co_return core::Status{};
    }
    core::Task<core::Status> write_binary(core::ByteView) override { co_return core::Status{}; }
    core::Task<core::Status> write_close() override { co_return core::Status{}; }
    void abandon(std::string) override {}
    std::vector<std::string> texts() {
        std::lock_guard lk(m_);
        return texts_;
    }

    std::atomic<bool> entered{false};
    core::OneshotSender<core::Unit> release;

private:
    core::OneshotReceiver<core::Unit> gate_;
    std::mutex m_;
    std::vector<std::string> texts_;
};

TEST_F(ShellGate, RefusalGoesOutWhileThePendingLockIsHeld) {
    auto first = start_gate(ctx(), shell_message("req-1", {{"command", "true"}}));
    ASSERT_TRUE(wait_asked("req-1"));

    auto stalling = std::make_shared<StallingWriter>();
    auto ctx2 = core::WsContext::detached("srv-2", "Other");
    ctx2.write_half->attach_blocking(stalling);
    auto second = start_gate(ctx2, shell_message("req-2", {{"command", "true"}}));
    ASSERT_TRUE(eventually([&] { return stalling->entered.load(); }));
    EXPECT_FALSE(state_->pending_shell_approvals.try_lock().has_value());

    stalling->release.send(core::Unit{});
    second.get();
    ASSERT_EQ(stalling->texts().size(), 1u);
    EXPECT_EQ(json::parse(stalling->texts()[0])["payload"], refusal(kBusy));
    EXPECT_TRUE(state_->pending_shell_approvals.try_lock().has_value());

    ASSERT_TRUE(approve("req-1", false).ok());
    first.get();
}

// ---- auto-approval ----------------------------------------------------------------------------

TEST_F(ShellGate, AutoApprovalRunsAtOnceEvenWhileAnotherWaits) {
    auto waiting = start_gate(ctx(), shell_message("req-1", {{"command", "true"}}));
    ASSERT_TRUE(wait_asked("req-1"));
    on_runtime(commands::set_shell_auto_approve(app_, state_, 3600));

    auto [ctx2, w2] = RecordingWriter::context("Other");
    start_gate(ctx2, shell_message("req-2", {{"command", "echo auto"}})).get();
    EXPECT_TRUE(payloads(*w2, "command_pending").empty());
    EXPECT_EQ(last_result(*w2), (json{{"success", true}, {"exitCode", 0}, {"stdout", "auto\n"}, {"stderr", ""}}));
    EXPECT_TRUE(logs_.contains(spdlog::level::info, "[Other] Shell command auto-approved: echo auto"));
    bool found = false;
    for (auto& e : app_->events_named("activity-log"))
        if (e.payload["detail"] == "Auto-approved: echo auto") found = e.payload["server"] == "Other";
    EXPECT_TRUE(found);
    EXPECT_EQ(pending_ids(), (std::vector<std::string>{"req-1"}));

    ASSERT_TRUE(approve("req-1", false).ok());
    waiting.get();
}

TEST_F(ShellGate, DeadlineReachedNowCountsAsExpired) {
    *state_->shell_auto_approve_until.lock_blocking() = core::Clock::now();
    auto done = start_gate(ctx(), shell_message("req-1", {{"command", "true"}}));
    ASSERT_TRUE(wait_asked("req-1"));

    EXPECT_FALSE(state_->shell_auto_approve_until.lock_blocking()->has_value());
    auto changed = app_->events_named("auto-approve-changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].payload.dump(), R"({"active":false,"reason":"expired","remaining":0})");
    bool found = false;
    for (auto& e : app_->events_named("activity-log"))
        if (e.payload["detail"] == "Auto-approve expired — commands now require individual approval")
            found = !e.payload.contains("server") && e.payload["event"] == "shell";
    EXPECT_TRUE(found);
    EXPECT_TRUE(logs_.contains(spdlog::level::warn, "Shell auto-approve expired — falling back to manual approval for: true"));

    ASSERT_TRUE(approve("req-1", false).ok());
    done.get();
}

// ---- kill_all and odd command lines -----------------------------------------------------------

TEST_F(ShellGate, KillAllDeniesTheWaitingRequestWithoutAsking) {
    auto waiting = start_gate(ctx(), shell_message("req-1", {{"command", "true"}}));
    ASSERT_TRUE(wait_asked("req-1"));

    auto [ctx2, w2] = RecordingWriter::context("Other");
    start_gate(ctx2, shell_message("req-2", {{"command", "rm -rf /"}}, "kill_all")).get();
    waiting.get();

    auto msgs = w2->text_messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0]["id"], "req-2");
    EXPECT_EQ(msgs[0]["payload"].dump(),
              R"x({"error":"","output":"Force-killed 0 process(es), denied 1 pending approval(s)","success":true})x");
    EXPECT_EQ(last_result(writer()), refusal(kDenied));
    EXPECT_EQ(app_->events_named("shell-approval-request").size(), 1u);
    EXPECT_TRUE(logs_.contains(spdlog::level::info, "Force kill_all requested via shell command"));
}

TEST_F(ShellGate, EmptyCommandLineIsRefusedAtOnce) {
    start_gate(ctx(), shell_message("req-1", {{"cwd", "/tmp"}})).get();
    EXPECT_EQ(writer().text_messages().size(), 1u);
    EXPECT_EQ(last_result(writer()), refusal("No command specified"));
}

TEST_F(ShellGate, BlankCommandLineIsAskedForThenScreenedOut) {
    auto done = start_gate(ctx(), shell_message("req-1", {{"command", "   "}}));
    ASSERT_TRUE(wait_asked("req-1"));
    ASSERT_TRUE(approve("req-1", true).ok());
    done.get();
    EXPECT_EQ(last_result(writer()), refusal("Command blocked (would cause Windows popup): Empty command"));
}

// ---- notification -----------------------------------------------------------------------------

TEST_F(ShellGate, NotificationIsThrottled) {
    retime([](core::Timings& t) { t.shell_approval_toast_throttle = 400ms; });
    auto ask_and_deny = [&](const std::string& id, const std::string& cmd) {
        auto done = start_gate(ctx(), shell_message(id, {{"command", cmd}}));
        ASSERT_TRUE(wait_asked(id));
        ASSERT_TRUE(approve(id, false).ok());
        done.get();
    };
    ask_and_deny("req-1", "echo one");
    auto first_shown = core::Clock::now();
    ask_and_deny("req-2", "echo two");
    std::this_thread::sleep_until(first_shown + 450ms);
    ask_and_deny("req-3", "echo three");

    ASSERT_TRUE(eventually([&] { return toasts().size() >= 2; }));
    std::this_thread::sleep_for(50ms);
    auto shown = toasts();
    ASSERT_EQ(shown.size(), 2u);
    const std::vector<std::string> head = {"--app-name=Vorn Desktop", "--urgency=normal", "--",
                                           "Vorn: Shell Command Needs Approval", "Approve in Vorn Desktop:"};
    auto expect = [&](std::string cmd) {
        auto v = head;
        v.push_back(cmd);
        return v;
    };
    EXPECT_EQ(shown[0], expect("echo one"));
    EXPECT_EQ(shown[1], expect("echo three"));
}

struct CutCase {
    std::string command;
    std::string shown;
};

class ToastText : public ::testing::TestWithParam<CutCase> {};

TEST_P(ToastText, CutsLongCommandsOnACharacterBoundary) {
    EXPECT_EQ(commands::toast_command_text(GetParam().command), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Table, ToastText,
                         ::testing::Values(CutCase{std::string(60, 'x'), std::string(60, 'x')},
                                           CutCase{std::string(61, 'x'), std::string(57, 'x') + "..."},
                                           // "é" takes bytes 56 and 57, so the cut falls back to 56
                                           CutCase{std::string(56, 'a') + "é" + std::string(10, 'b'),
                                                   std::string(56, 'a') + "..."},
                                           CutCase{std::string(55, 'a') + "é" + std::string(10, 'b'),
                                                   std::string(55, 'a') + "é" + "..."}));

// ---- reading the args -------------------------------------------------------------------------

struct ArgsCase {
    const char* name;
    json args;
    std::uint64_t timeout;
};

class ShellArgsReading : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(ShellArgsReading, TakesDefaultsForMissingOrMistypedKeys) {
    auto a = commands::read_shell_args(GetParam().args);
    EXPECT_EQ(a.timeout_secs, GetParam().timeout);
}

INSTANTIATE_TEST_SUITE_P(Table, ShellArgsReading,
                         ::testing::Values(ArgsCase{"integer", json::parse(R"({"timeout_secs":30})"), 30},
                                           ArgsCase{"zero", json::parse(R"({"timeout_secs":0})"), 0},
                                           ArgsCase{"fraction", json::parse(R"({"timeout_secs":30.0})"), 120},
                                           ArgsCase{"negative", json::parse(R"({"timeout_secs":-5})"), 120},
                                           ArgsCase{"text", json::parse(R"({"timeout_secs":"30"})"), 120},
                                           ArgsCase{"null", json::parse(R"({"timeout_secs":null})"), 120},
                                           ArgsCase{"missing", json::parse(R"({})"), 120},
                                           ArgsCase{"not_an_object", json::parse(R"([1,2])"), 120}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ShellArgsKeys, MistypedTextsAreEmpty) {
    auto a = commands::read_shell_args(json::parse(R"({"command":5,"cwd":["x"]})"));
    EXPECT_EQ(a.command, "");
    EXPECT_EQ(a.cwd, "");
    auto b = commands::read_shell_args(json::parse(R"({"command":"ls","cwd":"/tmp"})"));
    EXPECT_EQ(b.command, "ls");
    EXPECT_EQ(b.cwd, "/tmp");
}

}  // namespace
