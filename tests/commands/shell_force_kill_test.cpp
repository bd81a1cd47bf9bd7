#include "commands/approval_commands.hpp"
#include "commands/force_kill.hpp"
#include "shell_fixture.hpp"

#include <set>

using namespace vorn;
using namespace vorn::test;
using nlohmann::json;

namespace {

class ForceKill : public ShellFixture {
protected:
    std::pair<core::WsContext, std::shared_ptr<RecordingWriter>> lab_ = RecordingWriter::context("Lab");

    void auto_approve(std::uint64_t secs) { on_runtime(commands::set_shell_auto_approve(app_, state_, secs)); }

    // A command that records its shell's and its background child's pids, then waits for the child.
    std::string tree_command(const std::string& tag) {
        return "echo $$ > " + (dir_ / (tag + ".spid")).string() + "; echo started; sleep 30 & echo $! > " +
               (dir_ / (tag + ".gpid")).string() + "; wait";
    }
    json last_result(const RecordingWriter& w) {
        auto r = payloads(w, "command_result");
        return r.empty() ? json() : r.back();
    }
};

TEST_F(ForceKill, NothingToDoStillDismissesTheDialog) {
    json report = on_runtime(commands::force_kill_all(app_, state_));
    EXPECT_EQ(report.dump(),
              R"({"auto_approve_revoked":false,"denied_approvals":[],"killed_processes":[],)"
              R"x("summary":"Force-killed 0 process(es), denied 0 pending approval(s)"})x");
    EXPECT_EQ(app_->events_named("shell-approval-dismiss").size(), 1u);
    EXPECT_EQ(app_->events_named("shell-approval-dismiss")[0].payload, json::object());
    EXPECT_TRUE(logs_.contains(spdlog::level::info, "force_kill_all invoked"));
    EXPECT_TRUE(logs_.contains(spdlog::level::info, "Force-killed 0 process(es), denied 0 pending approval(s)"));
}

TEST_F(ForceKill, KillsARunningTreeAndDeniesTheWaitingRequest) {
    auto_approve(3600);
    auto running_run = start_gate(lab_.first, shell_message("req-1", {{"command", tree_command("a")}}));
    pid_t shell = read_pid("a.spid"), child = read_pid("a.gpid");
    ASSERT_GT(shell, 0);
    ASSERT_GT(child, 0);
    ASSERT_TRUE(eventually([&] { return running().size() == 1; }));

    auto_approve(0);
    auto [ctx2, w2] = RecordingWriter::context("Other");
    auto waiting = start_gate(ctx2, shell_message("req-2", {{"command", "true"}}));
    ASSERT_TRUE(wait_asked("req-2"));
    auto_approve(3600);

    json report = on_runtime(commands::force_kill_all(app_, state_));
    running_run.get();
    waiting.get();

    const std::string summary = "Force-killed 1 process(es), denied 1 pending approval(s)";
    EXPECT_EQ(report, (json{{"auto_approve_revoked", false},
                            {"denied_approvals", json::array({"req-2"})},
                            {"killed_processes", json::array({{{"id", "req-1"}, {"pid", shell}}})},
                            {"summary", summary}}));
    EXPECT_EQ(last_result(*lab_.second),
              (json{{"success", false}, {"exitCode", -1}, {"stdout", "started\n"}, {"stderr", ""}}));
    EXPECT_EQ(last_result(*w2), (json{{"success", false}, {"exitCode", -1}, {"stdout", ""}, {"stderr", "Command denied by user"}}));
    EXPECT_TRUE(eventually_gone(child));
    EXPECT_TRUE(eventually_gone(shell));
    EXPECT_TRUE(running().empty());
    EXPECT_TRUE(pending_ids().empty());

    EXPECT_TRUE(logs_.contains(spdlog::level::info, fmt::format("Force-killing shell process: id=req-1, PID={}", shell)));
    EXPECT_TRUE(logs_.contains(spdlog::level::info, fmt::format("Killing process tree: PID={}", shell)));
    EXPECT_TRUE(logs_.contains(spdlog::level::info, "Force-denying pending approval: req-2"));
    bool found = false;
    for (auto& e : app_->events_named("activity-log"))
        if (e.payload["detail"] == "⚠ FORCE KILL ALL: " + summary) found = !e.payload.contains("server");
    EXPECT_TRUE(found);
    // Auto-approval is left as it was.
    EXPECT_GT(on_runtime(commands::get_shell_auto_approve(state_)), 3000u);
}

TEST_F(ForceKill, ReachesTwoRunsWithTheSameRequestId) {
    auto_approve(3600);
    auto a = start_gate(lab_.first, shell_message("same", {{"command", tree_command("a")}}));
    auto [ctx2, w2] = RecordingWriter::context("Other");
    auto b = start_gate(ctx2, shell_message("same", {{"command", tree_command("b")}}));
    pid_t sa = read_pid("a.spid"), sb = read_pid("b.spid"), ga = read_pid("a.gpid"), gb = read_pid("b.gpid");
    ASSERT_TRUE(eventually([&] { return running().size() == 2; }));

    json report = on_runtime(commands::force_kill_all(app_, state_));
    a.get();
    b.get();
    ASSERT_EQ(report["killed_processes"].size(), 2u);
    std::set<pid_t> killed;
    for (auto& k : report["killed_processes"]) {
        EXPECT_EQ(k["id"], "same");
        killed.insert(k["pid"].get<pid_t>());
    }
    EXPECT_EQ(killed, (std::set<pid_t>{sa, sb}));
    for (pid_t p : {sa, sb, ga, gb}) EXPECT_TRUE(eventually_gone(p)) << p;
    EXPECT_EQ(last_result(*lab_.second)["exitCode"], -1);
    EXPECT_EQ(last_result(*w2)["exitCode"], -1);
}

// ---- revocation -------------------------------------------------------------------------------

struct RevokeCase {
    const char* name;
    std::optional<core::Duration> deadline_from_now;  // none: no deadline stored
    bool pending;
    std::uint64_t count;
    std::string detail;
};

class Revocation : public ForceKill, public ::testing::WithParamInterface<RevokeCase> {};

TEST_P(Revocation, ClearsAndReports) {
    const auto& c = GetParam();
    std::future<void> waiting;
    if (c.pending) {
        waiting = start_gate(lab_.first, shell_message("req-1", {{"command", "true"}}));
        ASSERT_TRUE(wait_asked("req-1"));
    }
    if (c.deadline_from_now) *state_->shell_auto_approve_until.lock_blocking() = core::Clock::now() + *c.deadline_from_now;

    auto [ctx2, w2] = RecordingWriter::context("Other");
    on_runtime(commands::handle_revoke_approvals(app_, state_, ctx2,
                                                 core::WsMessage::with_id("command", "rev-1", json::object())));
    if (c.pending) waiting.get();

    auto msgs = w2->text_messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0]["id"], "rev-1");
    const std::string ids = c.pending ? R"(["req-1"])" : "[]";
    const std::string output = R"({"data":{"autoApproveCleared":true,"deniedPendingApprovals":)" + ids +
                               R"(,"revokedCount":)" + std::to_string(c.count) + R"(},"message":"Revoked )" +
                               std::to_string(c.count) + R"x( approval(s)"})x";
    EXPECT_EQ(msgs[0]["payload"], (json{{"success", true}, {"output", output}, {"error", ""}}));

    EXPECT_FALSE(state_->shell_auto_approve_until.lock_blocking()->has_value());
    EXPECT_TRUE(pending_ids().empty());
    ASSERT_EQ(app_->events_named("shell-approval-dismiss").size(), 1u);
    auto changed = app_->events_named("auto-approve-changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].payload.dump(), R"({"enabled":false,"remaining_secs":0})");
    bool found = false;
    for (auto& e : app_->events_named("activity-log"))
        if (e.payload["detail"] == c.detail) found = e.payload["server"] == "Other" && e.payload["event"] == "shell";
    EXPECT_TRUE(found) << c.detail;
    EXPECT_TRUE(logs_.contains(spdlog::level::info,
                               fmt::format("Revoked {} approval(s), denied {} pending", c.count, c.pending ? 1 : 0)));
    if (c.pending) {
        EXPECT_TRUE(logs_.contains(spdlog::level::info, "Revoking pending approval: req-1"));
        EXPECT_EQ(last_result(*lab_.second)["stderr"], "Command denied by user");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Revocation,
    ::testing::Values(
        RevokeCase{"active_and_pending", std::chrono::hours(1), true, 2, "Approvals revoked: auto-approve cleared, 1 pending denied"},
        RevokeCase{"nothing", std::nullopt, false, 0, "Approvals revoked: none cleared, 0 pending denied"},
        RevokeCase{"passed_unseen", -std::chrono::seconds(5), false, 1, "Approvals revoked: auto-approve cleared, 0 pending denied"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ForceKill, RevocationLeavesRunningCommandsAlone) {
    auto_approve(3600);
    const std::string marker = (dir_ / "go").string();
    auto run = start_gate(lab_.first, shell_message("req-1", {{"command", "while [ ! -e " + marker + " ]; do sleep 0.01; done; echo ok"}}));
    ASSERT_TRUE(eventually([&] { return running().size() == 1; }));
    auto [ctx2, w2] = RecordingWriter::context("Other");
    on_runtime(commands::handle_revoke_approvals(app_, state_, ctx2,
                                                 core::WsMessage::with_id("command", "rev-1", json::object())));
    EXPECT_EQ(running().size(), 1u);
    std::ofstream(marker).put('x');
    run.get();
    EXPECT_EQ(last_result(*lab_.second), (json{{"success", true}, {"exitCode", 0}, {"stdout", "ok\n"}, {"stderr", ""}}));
}

}  // namespace
