#include "updater/manifest.hpp"
#include "updater/status.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorn::updater {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(Manifest, ReadsEveryKeyAndSkipsUnknownOnes) {
    auto m = parse_manifest(R"({"manifest_version":1,"version":"1.8.0","released_at":"2026-01-01",
        "windows":null,"future":{"a":[1,2]},
        "linux":{"installer_url":"https://h/i","installer_filename":"x.bin","installer_sha256":"AB",
                 "installer_size":12,"arch":"x86_64","extra":true},
        "changelog_url":"https://h/c","minimum_required":"1.0.0"})");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->manifest_version, 1u);
    EXPECT_EQ(m->version, "1.8.0");
    EXPECT_EQ(m->released_at, "2026-01-01");
    EXPECT_FALSE(m->windows);
    EXPECT_FALSE(m->macos);
    ASSERT_TRUE(m->linux_);
    EXPECT_EQ(m->linux_->installer_url, "https://h/i");
    EXPECT_EQ(m->linux_->installer_filename, "x.bin");
    EXPECT_EQ(m->linux_->installer_sha256, "AB");
    EXPECT_EQ(m->linux_->installer_size, 12u);
    EXPECT_EQ(m->minimum_required, "1.0.0");
}

TEST(Manifest, WritesDeclaredOrderWithNulls) {
    auto m = parse_manifest(R"({"version":"2","manifest_version":1,"linux":{"installer_sha256":"s","installer_url":"u"}})");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(to_json(*m).dump(),
              R"({"manifest_version":1,"version":"2","released_at":null,"windows":null,"macos":null,)"
              R"("linux":{"installer_url":"u","installer_filename":null,"installer_sha256":"s","installer_size":null,"arch":null},)"
              R"("changelog_url":null,"minimum_required":null})");
}

TEST(Manifest, RefusesWhatIsNotExactlyAManifest) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {R"({"manifest_version":1})", "missing field `version`"},
        {R"({"version":"1"})", "missing field `manifest_version`"},
        {R"({"manifest_version":"1","version":"1"})", "invalid type: string \"1\", expected u32"},
        {R"({"manifest_version":4294967296,"version":"1"})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"manifest_version":-1,"version":"1"})", "invalid value: integer `-1`, expected u32"},
        {R"({"manifest_version":1,"version":2})", "invalid type: integer `2`, expected a string"},
        {R"({"manifest_version":1,"version":"1","version":"2"})", "duplicate field `version`"},
        {R"({"manifest_version":1,"version":"1","linux":{"installer_url":"u","installer_url":"v","installer_sha256":"s"}})",
         "duplicate field `installer_url`"},
        {R"({"manifest_version":1,"version":"1","linux":{"installer_url":"u"}})", "missing field `installer_sha256`"},
        {R"({"manifest_version":1,"version":"1","linux":{"installer_url":"u","installer_sha256":"s","installer_size":-5}})",
         "invalid value: integer `-5`, expected u64"},
        {R"({"manifest_version":1,"version":"1","linux":"x"})", "invalid type: string \"x\", expected struct PlatformInfo"},
        {R"([1,"1"])", "invalid type: sequence, expected struct VersionManifest"},
        {R"({"manifest_version":1,"version":"1"} x)", "trailing characters"},
        {R"({"manifest_version":1,"version":"1",})", "trailing comma"},
        {"", "EOF while parsing a value"},
    };
    for (const auto& c : cases) {
        auto m = parse_manifest(c.text);
        ASSERT_FALSE(m) << c.text;
        EXPECT_THAT(m.error(), StartsWith(c.error)) << c.text;
        EXPECT_THAT(m.error(), HasSubstr(" at line 1 column ")) << c.text;
    }
}

TEST(UpdaterStatusJson, WritesDeclaredOrder) {
    UpdaterStatus s;
    s.current_version = "1.7.1";
    s.last_check_error = "HTTP 404 Not Found";
    EXPECT_EQ(to_json(s).dump(),
              R"({"current_version":"1.7.1","latest_version":null,"update_available":false,"last_check_at":null,)"
              R"("last_check_error":"HTTP 404 Not Found","minimum_required":null,"manifest":null,"installing":false})");
}

}  // namespace
}  // namespace vorn::updater
