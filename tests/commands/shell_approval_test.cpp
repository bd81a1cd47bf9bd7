#include "commands/approval_commands.hpp"
#include "shell_fixture.hpp"

#include <limits>

using namespace vorn;
using namespace vorn::test;
using nlohmann::json;

namespace {

class AutoApprove : public ShellFixture {
protected:
    void set(std::uint64_t secs) { on_runtime(commands::set_shell_auto_approve(app_, state_, secs)); }
    std::uint64_t get() { return on_runtime(commands::get_shell_auto_approve(state_)); }
    std::vector<std::string> changes() {
        std::vector<std::string> out;
        for (auto& e : app_->events_named("auto-approve-changed")) out.push_back(e.payload.dump());
        return out;
    }
};

TEST_F(AutoApprove, OpensReadsAndCloses) {
    set(3600);
    EXPECT_EQ(get(), 3599u);
    EXPECT_TRUE(logs_.contains(spdlog::level::info, "Shell auto-approve enabled for 3600s"));
    set(0);
    EXPECT_EQ(get(), 0u);
    EXPECT_TRUE(logs_.contains(spdlog::level::info, "Shell auto-approve revoked"));
    EXPECT_EQ(changes(), (std::vector<std::string>{R"({"active":true,"remaining":3600})",
                                                   R"({"active":false,"remaining":0})"}));
}

TEST_F(AutoApprove, SecondCallResetsTheWindow) {
    set(86400);
    set(3600);
    EXPECT_EQ(get(), 3599u);
}

TEST_F(AutoApprove, ReachedDeadlineIsClearedQuietly) {
    *state_->shell_auto_approve_until.lock_blocking() = core::Clock::now();
    EXPECT_EQ(get(), 0u);
    EXPECT_FALSE(state_->shell_auto_approve_until.lock_blocking()->has_value());
    EXPECT_EQ(get(), 0u);
    EXPECT_TRUE(changes().empty());
}

TEST_F(AutoApprove, DurationPastTheClockRangeSaturates) {
    set(std::numeric_limits<std::uint64_t>::max());
    EXPECT_GT(get(), std::uint64_t{1} << 32);
    EXPECT_EQ(changes(), (std::vector<std::string>{R"({"active":true,"remaining":18446744073709551615})"}));
}

TEST_F(AutoApprove, UnknownIdIsReported) {
    auto r = on_runtime(commands::approve_shell_command(state_, "nope", true));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No pending approval with that id");
}

}  // namespace
