#include "core/state.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace vorn;
using namespace std::chrono;

namespace {

system_clock::time_point at(const char* rfc3339_seconds, milliseconds extra = 0ms) {
    std::tm tm{};
    ::strptime(rfc3339_seconds, "%Y-%m-%dT%H:%M:%S", &tm);
    return system_clock::from_time_t(timegm(&tm)) + extra;
}

TEST(Uptime, WholeSecondsSinceTheLinkCameUp) {
    struct Case {
        std::optional<std::string> since;
        system_clock::time_point now;
        std::uint64_t want;
    } cases[] = {
        // The fraction counts: 10.9 s to 12.1 s is 1.2 s.
        {"2026-03-01T10:00:10.9+00:00", at("2026-03-01T10:00:12", 100ms), 1},
        {"2026-03-01T10:00:10.9Z", at("2026-03-01T10:00:11", 899ms), 0},
        {"2026-03-01T10:00:10.9Z", at("2026-03-01T10:00:11", 900ms), 1},
        {"2026-03-01T10:00:10+00:00", at("2026-03-01T10:01:10"), 60},
        {"2026-03-01T12:00:10+02:00", at("2026-03-01T10:00:15"), 5},
        {"2026-03-01T10:00:10.000001Z", at("2026-03-01T10:00:10"), 0},  // in the future: never below 0
        {"2026-03-01T10:00:20Z", at("2026-03-01T10:00:10"), 0},
        {std::nullopt, at("2026-03-01T10:00:10"), 0},
        {"yesterday", at("2026-03-01T10:00:10"), 0},
        {"2026-03-01T10:00:10.Z", at("2026-03-01T10:00:20"), 0},
    };
    for (auto& c : cases) EXPECT_EQ(core::uptime_from(c.since, c.now), c.want) << c.since.value_or("none");
}

TEST(Stats, KeysInTheirDeclaredOrder) {
    core::Stats s;
    s.messages_sent = 3;
    s.messages_received = 2;
    s.connected_since = "2026-03-01T10:00:10Z";
    s.uptime_seconds = 7;
    EXPECT_EQ(core::to_json(s).dump(),
              R"({"connected_since":"2026-03-01T10:00:10Z","messages_received":2,"messages_sent":3,"uptime_seconds":7})");
    EXPECT_EQ(core::to_json(core::Stats{}).dump(),
              R"({"connected_since":null,"messages_received":0,"messages_sent":0,"uptime_seconds":0})");
}

TEST(AppState, ProjectWatchSwitchComesFromTheConfiguration) {
    core::AppConfig none = core::AppConfig::defaults();
    EXPECT_FALSE(core::AppState(none).project_watch_enabled.load());
    for (bool on : {true, false}) {
        core::AppConfig c = core::AppConfig::defaults();
        c.project_watch = core::ProjectWatchConfig{on, "/tmp/p", 2, 3};
        EXPECT_EQ(core::AppState(c).project_watch_enabled.load(), on);
    }
}

}  // namespace
