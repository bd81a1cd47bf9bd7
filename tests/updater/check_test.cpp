#include "support/log_capture.hpp"
#include "core/window_command.hpp"
#include "updater/check.hpp"
#include "updater_fixture.hpp"

#include <gmock/gmock.h>

namespace vorn::test {
namespace {

using ::testing::StartsWith;
using updater::check_for_update;

class CheckTest : public UpdaterTest {
protected:
    core::Result<updater::UpdaterStatus> check() {
        return run_result(check_for_update(app, status, "1.7.1", manifest_url()));
    }
};

TEST_F(CheckTest, NewerManifestIsStoredAndAnnounced) {
    LogCapture logs;
    serve_manifest(manifest("1.8.0"));
    auto r = check();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(peer->requests(), std::vector<std::string>{kManifestPath});
    EXPECT_TRUE(r->update_available);
    EXPECT_EQ(r->latest_version, "1.8.0");
    EXPECT_EQ(r->current_version, "1.7.1");
    EXPECT_EQ(r->minimum_required, "1.0.0");
    EXPECT_FALSE(r->last_check_error);
    ASSERT_TRUE(r->last_check_at);
    EXPECT_THAT(*r->last_check_at, ::testing::EndsWith("+00:00"));
    ASSERT_TRUE(r->manifest);
    EXPECT_EQ(status->read().value(), *r);

    auto events = app->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "updater-status");
    EXPECT_EQ(core::answer_text(events[0].payload), updater::to_json(*r).dump());
    EXPECT_EQ(events[1].name, "update-available");
    EXPECT_EQ(events[1].payload.dump(), R"({"current":"1.7.1","latest":"1.8.0","minimum_required":"1.0.0"})");
    EXPECT_TRUE(logs.contains(spdlog::level::info,
                              "Update available: 1.7.1 -> 1.8.0 (manifest from " + manifest_url() + ")"));
}

TEST_F(CheckTest, SameOrOlderVersionRaisesOnlyTheStatus) {
    LogCapture logs;
    spdlog::default_logger()->set_level(spdlog::level::debug);
    auto m = manifest("1.7.0");
    m.erase("linux");
    m.erase("minimum_required");
    serve_manifest(m);
    auto r = check();
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->update_available);
    auto events = app->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "updater-status");
    EXPECT_TRUE(logs.contains(spdlog::level::debug, "Update check: on latest (1.7.1 == 1.7.0)"));
}

TEST_F(CheckTest, InstallingFlagSurvivesTheReplacement) {
    ASSERT_TRUE(status->write([](updater::UpdaterStatus& s) { s.installing = true; }));
    serve_manifest(manifest());
    auto r = check();
    ASSERT_TRUE(r);
    EXPECT_TRUE(status->read()->installing);
}

TEST_F(CheckTest, LaterManifestVersionOnlyWarns) {
    LogCapture logs;
    auto m = manifest();
    m["manifest_version"] = 2;
    serve_manifest(m);
    ASSERT_TRUE(check());
    EXPECT_TRUE(logs.contains(spdlog::level::warn,
                              "version.json manifest_version=2 but this client only knows v1; ignoring"));

    logs.clear();
    m["manifest_version"] = 0;
    serve_manifest(m);
    ASSERT_TRUE(check());
    EXPECT_TRUE(logs.matching("manifest_version").empty());
}

TEST_F(CheckTest, ErrorAnswerRecordsOnlyTimeAndText) {
    serve_manifest(manifest("1.8.0"));
    auto first = check();
    ASSERT_TRUE(first);
    app->clear();

    peer->route(kManifestPath, {404, "gone"});
    auto r = check();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "HTTP 404 Not Found");
    auto s = status->read().value();
    EXPECT_EQ(s.last_check_error, "HTTP 404 Not Found");
    EXPECT_NE(s.last_check_at, first->last_check_at);
    EXPECT_EQ(s.latest_version, "1.8.0");
    EXPECT_TRUE(s.update_available);
    EXPECT_EQ(s.manifest, first->manifest);
    EXPECT_TRUE(app->events().empty());

    serve_manifest(manifest("1.8.0"));
    auto again = check();
    ASSERT_TRUE(again);
    EXPECT_FALSE(status->read()->last_check_error);
}

TEST_F(CheckTest, CodeWithoutStandardPhraseIsTheNumberAlone) {
    peer->route(kManifestPath, {599, ""});
    auto r = check();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "HTTP 599");
    EXPECT_EQ(updater::http_status_text(503), "HTTP 503 Service Unavailable");
    EXPECT_EQ(updater::http_status_text(410), "HTTP 410 Gone");
    EXPECT_EQ(updater::http_status_text(308), "HTTP 308 Permanent Redirect");
}

TEST_F(CheckTest, UnreadableManifestLeavesStatusUntouched) {
    const auto before = status->read().value();
    const std::pair<const char*, const char*> cases[] = {
        {R"({"manifest_version":1})", "parse manifest: missing field `version`"},
        {R"({"manifest_version":"1","version":"2"})", "parse manifest: invalid type: string \"1\", expected u32"},
        {"not json", "parse manifest: expected ident"},
    };
    for (auto [body, prefix] : cases) {
        peer->route(kManifestPath, {200, body});
        auto r = check();
        ASSERT_FALSE(r) << body;
        EXPECT_THAT(r.error(), StartsWith(prefix)) << body;
        EXPECT_EQ(status->read().value(), before);
    }
    EXPECT_TRUE(app->events().empty());
}

TEST_F(CheckTest, SilentHostTimesOutAsFetchFailure) {
    give_up_soon();
    peer->route(kManifestPath, {200, "", true});
    auto r = check();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), StartsWith("fetch: "));
    EXPECT_FALSE(status->read()->last_check_at);
}

TEST_F(CheckTest, UntrustedCertificateIsAFetchFailure) {
    TestCa other(dir / "other");
    ::setenv("SSL_CERT_FILE", other.ca_cert.c_str(), 1);
    serve_manifest(manifest());
    auto r = check();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), StartsWith("fetch: "));
    EXPECT_TRUE(peer->requests().empty());
}

}  // namespace
}  // namespace vorn::test
