#include "support/log_capture.hpp"
#include "core/window_command.hpp"
#include "updater/check.hpp"
#include "peers/http_peer.hpp"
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

TEST_F(CheckTest, ABodyThatFailsAfterTheHeadersIsAReadBodyFailure) {
    HttpsPeer::Reply cut{200, manifest().dump()};
    cut.cut_after = 10;
    peer->route(kManifestPath, cut);
    auto r = check();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), StartsWith("read body: "));
    EXPECT_FALSE(status->read()->last_check_at);

    HttpsPeer::Reply big;
    big.stream_bytes = 64u << 20;
    peer->route(kManifestPath, big);
    EXPECT_EQ(check().error(), "read body: answer larger than 65536 bytes");
    EXPECT_FALSE(status->read()->last_check_at);

    // The status of an error answer is recorded whatever then becomes of its body.
    HttpsPeer::Reply gone{404, "not here at all"};
    gone.cut_after = 3;
    peer->route(kManifestPath, gone);
    EXPECT_EQ(check().error(), "HTTP 404 Not Found");
    EXPECT_EQ(status->read()->last_check_error, "HTTP 404 Not Found");
}

TEST_F(CheckTest, RedirectsAreFollowedOnlyToHttpsAndAtMostFive) {
    serve_manifest(manifest("1.8.0"));
    auto redirect = [](std::string to) {
        HttpsPeer::Reply r{302, ""};
        r.location = std::move(to);
        return r;
    };
    peer->route("/old", redirect(manifest_url()));
    auto moved = run_result(check_for_update(app, status, "1.7.1", peer->url("/old")));
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(moved->latest_version, "1.8.0");
    EXPECT_EQ(peer->requests(), (std::vector<std::string>{"/old", kManifestPath}));

    HttpPeer plain({200, manifest("1.9.0").dump()});
    const std::string plain_url = "http://127.0.0.1:" + std::to_string(plain.port()) + kManifestPath;
    peer->route("/old", redirect(plain_url));
    auto downgraded = run_result(check_for_update(app, status, "1.7.1", peer->url("/old")));
    ASSERT_FALSE(downgraded);
    EXPECT_THAT(downgraded.error(), StartsWith("fetch: "));
    auto direct = run_result(check_for_update(app, status, "1.7.1", plain_url));
    ASSERT_FALSE(direct);
    EXPECT_THAT(direct.error(), StartsWith("fetch: "));
    EXPECT_TRUE(plain.requests().empty());

    // /hop0 → /hop1 → ... → /hop5 → the manifest: six redirects from /hop0, five from /hop1.
    for (int i = 0; i < 6; ++i)
        peer->route("/hop" + std::to_string(i), redirect(i == 5 ? manifest_url() : peer->url("/hop" + std::to_string(i + 1))));
    EXPECT_TRUE(run_result(check_for_update(app, status, "1.7.1", peer->url("/hop1"))));
    auto too_many = run_result(check_for_update(app, status, "1.7.1", peer->url("/hop0")));
    ASSERT_FALSE(too_many);
    EXPECT_THAT(too_many.error(), StartsWith("fetch: "));
}

}  // namespace
}  // namespace vorn::test
