// The backlog between the runtime and the page: what merges, what is dropped and counted, what
// keeps its order.
#include "core/event_backlog.hpp"

#include "core/log.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn::test {
namespace {

using nlohmann::json;

json line(const std::string& event, const std::string& detail, const std::string& server = "Lab") {
    return {{"detail", detail}, {"event", event}, {"server", server}};
}
json status(const std::string& id, const std::string& s) { return {{"serverId", id}, {"serverName", id}, {"status", s}}; }

// 2026-12-18T06:00:00Z and `ms` milliseconds.
std::chrono::system_clock::time_point at(int ms) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1797573600) + std::chrono::milliseconds(ms));
}

std::vector<std::string> texts(const std::vector<core::QueuedEvent>& batch) {
    std::vector<std::string> out;
    for (const auto& e : batch) out.push_back(e.name + " " + e.payload);
    return out;
}

TEST(EventBacklog, MergesStatusesAndKeepaliveLinesAndKeepsTheRestInOrder) {
    core::EventBacklog b;
    b.push("server-status", status("a", "reconnecting"));
    b.push("activity-log", line("ping", "[Lab] Received ping, sent pong"));
    b.push("activity-log", line("connected", "one"));
    b.push("server-status", status("b", "connected"));
    b.push("shell-approval-request", json{{"command", "ls"}});
    b.push("server-status", status("a", "connected"));
    b.push("activity-log", line("ping", "[Lab] Sent keepalive ping"));
    b.push("activity-log", line("ping", "[Other] Received ping, sent pong", "Other"));
    b.push("activity-log", line("pong", "[Lab] Received pong (keepalive OK)"));
    b.push("activity-log", line("connected", "two"));
    b.push("shell-approval-dismiss", json::object());
    EXPECT_EQ(b.dropped(), 0u);
    EXPECT_EQ(texts(b.take()),
              (std::vector<std::string>{
                  R"j(server-status {"serverId":"a","serverName":"a","status":"connected"})j",
                  R"j(activity-log {"detail":"[Lab] Sent keepalive ping","event":"ping","server":"Lab"})j",
                  R"j(activity-log {"detail":"one","event":"connected","server":"Lab"})j",
                  R"j(server-status {"serverId":"b","serverName":"b","status":"connected"})j",
                  R"j(shell-approval-request {"command":"ls"})j",
                  R"j(activity-log {"detail":"[Other] Received ping, sent pong","event":"ping","server":"Other"})j",
                  R"j(activity-log {"detail":"[Lab] Received pong (keepalive OK)","event":"pong","server":"Lab"})j",
                  R"j(activity-log {"detail":"two","event":"connected","server":"Lab"})j",
                  R"j(shell-approval-dismiss {})j",
              }));
    EXPECT_EQ(b.size(), 0u);
    EXPECT_TRUE(b.take().empty());
}

// A day of a hidden window: the tray task's tick every 2 s and the bridge probes every 15 s wait
// for the page as their latest state each; a bridge line with an add-in state does not replace one
// without it (the page takes the add-in from the first only).
TEST(EventBacklog, StateEventsWaitAsTheirLatestEach) {
    core::EventBacklog b;
    for (int i = 0; i < 43200; ++i) {
        b.push("aggregate-status", json{{"connected", i % 3}, {"total", 2}});
        if (i % 8 == 0) {
            b.push("bridge-status", json{{"name", "kicad"}, {"port", "8772"}, {"status", i % 16 ? "running" : "stopped"}});
            b.push("bridge-status", json{{"addin", "stopped"}, {"name", "fusion360"}, {"port", "8773"}, {"status", "stopped"}});
            b.push("bridge-status", json{{"name", "fusion360"}, {"port", "8773"}, {"status", "error"}});
        }
    }
    b.push("project-watch-status", json{{"enabled", true}, {"project_path", "/a"}});
    b.push("updater-status", json{{"v", 1}});
    b.push("auto-approve-changed", json{{"reason", "expired"}});
    b.push("project-watch-status", json{{"enabled", false}});
    b.push("updater-status", json{{"v", 2}});
    b.push("auto-approve-changed", json{{"reason", "revoked"}});
    EXPECT_EQ(texts(b.take()),
              (std::vector<std::string>{
                  R"j(aggregate-status {"connected":2,"total":2})j",
                  R"j(bridge-status {"name":"kicad","port":"8772","status":"running"})j",
                  R"j(bridge-status {"addin":"stopped","name":"fusion360","port":"8773","status":"stopped"})j",
                  R"j(bridge-status {"name":"fusion360","port":"8773","status":"error"})j",
                  R"j(project-watch-status {"enabled":false})j",
                  R"j(updater-status {"v":2})j",
                  R"j(auto-approve-changed {"reason":"expired"})j",
                  R"j(auto-approve-changed {"reason":"revoked"})j",
              }));
}

// A link raises a keepalive line per message as its fields; the backlog writes the payload out only
// when the page takes it, as the same text the payload would have had, and merges such lines with
// payloads of the same server and kind whichever came first.
TEST(EventBacklog, KeepaliveLinesKeptAsFieldsAreTakenAsTheirPayloads) {
    core::EventBacklog b;
    b.push_keepalive({"ping", "[Lab] Received ping, sent pong", "Lab", at(1)});
    b.push("activity-log", line("connected", "one"));
    b.push_keepalive({"ping", "[Lab] Sent keepalive ping", "Lab", at(250)});
    b.push_keepalive({"pong", "[Lab] Received pong (keepalive OK)", "Lab", at(0)});
    b.push("activity-log", core::keepalive_payload({"pong", "[Lab] Received pong (keepalive OK)", "Lab", at(7)}));
    b.push("activity-log", core::keepalive_payload({"ping", "[Other] Received ping, sent pong", "Other", at(2)}));
    b.push_keepalive({"ping", "[Other] Sent keepalive ping", "Other", at(3)});
    // Not keepalive traffic: a plain line.
    b.push_keepalive({"connected", "two", "Lab", at(4)});
    EXPECT_EQ(texts(b.take()),
              (std::vector<std::string>{
                  R"j(activity-log {"detail":"[Lab] Sent keepalive ping","event":"ping","server":"Lab","timestamp":"2026-12-18T06:00:00.250+00:00"})j",
                  R"j(activity-log {"detail":"one","event":"connected","server":"Lab"})j",
                  R"j(activity-log {"detail":"[Lab] Received pong (keepalive OK)","event":"pong","server":"Lab","timestamp":"2026-12-18T06:00:00.007+00:00"})j",
                  R"j(activity-log {"detail":"[Other] Sent keepalive ping","event":"ping","server":"Other","timestamp":"2026-12-18T06:00:00.003+00:00"})j",
                  R"j(activity-log {"detail":"two","event":"connected","server":"Lab","timestamp":"2026-12-18T06:00:00.004+00:00"})j",
              }));

    // A server name past the excerpt's bound: the line and its payload name the same server.
    const std::string long_name(core::kLogExcerptBytes + 10, 'n');
    b.push("activity-log", core::keepalive_payload({"ping", "first", long_name, at(0)}));
    b.push_keepalive({"ping", "second", long_name, at(0)});
    b.push_keepalive({"ping", "third", long_name, at(0)});
    const auto batch = b.take();
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(json::parse(batch[0].payload), core::keepalive_payload({"ping", "third", long_name, at(0)}));
}

TEST(EventBacklog, AStormKeepsThePagesLimitOfLinesAndCountsTheRest) {
    core::EventBacklog b(3);
    std::size_t peak = 0;
    for (int i = 0; i < 100000; ++i) {
        b.push("activity-log", line("command", "line " + std::to_string(i)));
        b.push("activity-log", line("ping", "ping " + std::to_string(i)));
        b.push_keepalive({"pong", "pong " + std::to_string(i), "Lab", at(i)});
        b.push("server-status", status(i % 2 ? "a" : "b", "connected"));
        peak = std::max(peak, b.bytes());
    }
    b.push("bridge-status", json{{"bridge", "kicad"}});
    EXPECT_EQ(b.size(), 3u + 2 + 2 + 1);
    EXPECT_LT(peak, 1000u);
    EXPECT_EQ(b.dropped(), 100000u - 3);
    const auto batch = b.take();
    ASSERT_EQ(batch.size(), 1u + 3 + 2 + 2 + 1);
    // The count comes first, where the page's log has its gap.
    EXPECT_EQ(texts(batch)[0], R"j(activity-log-dropped {"count":99997})j");
    std::vector<std::string> kept;
    for (const auto& e : batch)
        if (e.payload.find("\"line ") != std::string::npos) kept.push_back(json::parse(e.payload)["detail"]);
    EXPECT_EQ(kept, (std::vector<std::string>{"line 99997", "line 99998", "line 99999"}));
    EXPECT_EQ(texts(batch)[2], R"j(activity-log {"detail":"pong 99999","event":"pong","server":"Lab","timestamp":"2026-12-18T06:01:39.999+00:00"})j");
    EXPECT_EQ(b.dropped(), 0u);
    b.push("activity-log", line("command", "after"));
    EXPECT_EQ(texts(b.take()), (std::vector<std::string>{R"j(activity-log {"detail":"after","event":"command","server":"Lab"})j"}));
}

}  // namespace
}  // namespace vorn::test
