// Path expansion, since-times and name patterns of the folder commands.
#include "commands/file_ops.hpp"
#include "file_fixture.hpp"

#include <gtest/gtest.h>

#include <random>

namespace vorn::commands {
namespace {

using nlohmann::json;
using test::EnvGuard;

class ExpandPath : public ::testing::Test {
protected:
    void SetUp() override {
        EnvGuard::set("HOME", "/home/ann");
        for (const char* k : {"USERPROFILE", "APPDATA", "LOCALAPPDATA", "TEMP", "XDG_CONFIG_HOME", "XDG_DATA_HOME"})
            EnvGuard::unset(k);
    }
    EnvGuard env_;
};

TEST_F(ExpandPath, WithDefaults) {
    const std::pair<std::string, std::string> cases[] = {
        {"~", "/home/ann"},
        {"~/Downloads", "/home/ann/Downloads"},
        {"~\\Downloads", "/home/ann\\Downloads"},  // the backslash stays: an ordinary name character here
        {"~ann/x", "~ann/x"},
        {"/a/~/b", "/a/~/b"},
        {"%TEMP%/x", "/tmp/x"},
        {"%UsErPrOfIlE%/x", "/home/ann/x"},
        {"%APPDATA%", "/home/ann/.config"},
        {"%LOCALAPPDATA%\\y", "/home/ann/.local/share\\y"},
        {"%TEMP%/a/%temp%/b", "/tmp/a//tmp/b"},
        {"%HOMEPATH%/x", "%HOMEPATH%/x"},
        {"$HOME/x", "$HOME/x"},
        {"ÄÖÜ%TEMP%x", "ÄÖÜ/tmpx"},
        {"ÉÉ/%userprofile%/É", "ÉÉ//home/ann/É"},
        {"%TEMP", "%TEMP"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(expand_path(in), out) << in;
}

TEST_F(ExpandPath, WithVariablesSet) {
    EnvGuard::set("USERPROFILE", "/profiles/ann");
    EnvGuard::set("APPDATA", "/roaming");
    EnvGuard::set("LOCALAPPDATA", "");  // set but empty: replaced by nothing
    EnvGuard::set("TEMP", "/var/tmp");
    EXPECT_EQ(expand_path("%USERPROFILE%\\Desktop"), "/profiles/ann\\Desktop");
    EXPECT_EQ(expand_path("%AppData%/x"), "/roaming/x");
    EXPECT_EQ(expand_path("%LOCALAPPDATA%/x"), "/x");
    EXPECT_EQ(expand_path("%TEMP%"), "/var/tmp");
    EXPECT_EQ(expand_path("~/a"), "/home/ann/a");  // "~" is the home folder, not USERPROFILE
}

TEST_F(ExpandPath, InsertedTextIsSearchedOnlyForLaterPlaceholders) {
    EnvGuard::set("USERPROFILE", "%USERPROFILE%-%TEMP%");
    EnvGuard::set("TEMP", "/t");
    EXPECT_EQ(expand_path("%USERPROFILE%"), "%USERPROFILE%-/t");
}

TEST_F(ExpandPath, XdgFoldersAndInvalidValues) {
    EnvGuard::set("XDG_CONFIG_HOME", "/xdg/config");
    EnvGuard::set("XDG_DATA_HOME", "relative/ignored");  // not absolute: the home default applies
    EnvGuard::set("USERPROFILE", "/bad\xFF");             // not valid Unicode: counts as unset
    EXPECT_EQ(expand_path("%APPDATA%"), "/xdg/config");
    EXPECT_EQ(expand_path("%LOCALAPPDATA%"), "/home/ann/.local/share");
    EXPECT_EQ(expand_path("%USERPROFILE%"), "/home/ann");
}

// ---- since-times ------------------------------------------------------------------------------

TEST(ParseSince, Table) {
    struct Case {
        json value;
        std::optional<FileTime> want;
    };
    const FileTime t{1700000000, 0};
    const std::vector<Case> cases = {
        {json(), std::nullopt},
        {json(true), std::nullopt},
        {json::array({1}), std::nullopt},
        {json::object(), std::nullopt},
        {json(1700000000), t},
        {json(1700000000u), t},
        {json("1700000000"), t},
        {json("+1700000000"), t},
        {json("1.7e9"), t},
        {json("2023-11-14T22:13:20Z"), t},
        {json("2023-11-14T23:13:20+01:00"), t},
        {json("2023-11-14t22:13:20z"), t},
        {json(1700000000.25), FileTime{1700000000, 250000000}},
        {json("1700000000.25"), FileTime{1700000000, 250000000}},
        {json("2023-11-14T22:13:20.000000001Z"), FileTime{1700000000, 1}},
        {json("2023-11-14T22:13:20.1234567891Z"), FileTime{1700000000, 123456789}},
        {json(0), FileTime{0, 0}},
        {json("1970-01-01T00:00:00Z"), FileTime{0, 0}},
        {json(-1), std::nullopt},
        {json(-0.5), std::nullopt},
        {json("-5"), std::nullopt},
        {json("1969-12-31T23:59:59Z"), std::nullopt},
        {json(9223372036854775807ull), FileTime{9223372036854775807ll, 0}},
        {json(9223372036854775808ull), std::nullopt},
        {json(1e19), std::nullopt},
        {json("1e30"), std::nullopt},
        {json("soon"), std::nullopt},
        {json(" 5"), std::nullopt},
        {json("5 "), std::nullopt},
        {json("inf"), std::nullopt},
        {json("2023-11-14T22:13:20"), std::nullopt},  // no offset
        {json("2023-02-30T00:00:00Z"), std::nullopt},
        {json("2023-11-14 22:13:20Z"), t},
        {json(""), std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_since(c.value);
        EXPECT_EQ(got.has_value(), c.want.has_value()) << c.value.dump();
        if (got && c.want) {
            EXPECT_EQ(got->secs, c.want->secs) << c.value.dump();
            EXPECT_EQ(got->nanos, c.want->nanos) << c.value.dump();
        }
    }
}

TEST(FormatSince, WholeSecondsOrQuestionMark) {
    EXPECT_EQ(format_since(FileTime{1700000000, 999999999}), "1700000000s");
    EXPECT_EQ(format_since(FileTime{0, 0}), "0s");
    EXPECT_EQ(format_since(FileTime{-1, 0}), "?");
}

// ---- name patterns ----------------------------------------------------------------------------

TEST(GlobMatch, Table) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    };
    const Case cases[] = {
        {"*", "a.txt", true},
        {"*", ".hidden", true},
        {"*", "star*name", true},
        {"*.pdf", "report.pdf", true},
        {"*.PDF", "report.pdf", false},
        {"*.pdf", "report.pdf.part", false},
        {"report*", "report", true},
        {"?.txt", "a.txt", true},
        {"?.txt", ".txt", false},
        {"??.txt", "a.txt", false},
        {"?", "é", true},  // one character, two bytes
        {"caf?", "café", true},
        {"*é", "café", true},
        {"[ab].txt", "[ab].txt", true},
        {"[ab].txt", "a.txt", false},
        {"a\\b", "a\\b", true},  // a backslash in a name is matched only by itself
        {"a*b", "a\\b", false},
        {"a?b", "a\\b", false},
        {"*/x", "x", false},
        {"", "", false},
        {"", "a", false},
        {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYbZ", false},
        {"*a", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", false},
        {"*", "", true},
        {"**a**", "xa", true},
        {"*?*", "", false},
        {"*\\*", "a\\b", true},
        {"*\\c", "a\\b\\c", false},  // the "*" cannot take the first separator
        {"*\\*\\c", "a\\b\\c", true},
        {"a*/?", "ab/c", true},
        {"a*b", "aXb/Yb", false},
    };
    for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
}

// The whole-table reading of the pattern rules, quadratic but plainly right.
bool glob_by_table(const std::string& p, const std::string& n) {
    if (p.empty()) return false;
    auto sep = [](char c) { return c == '/' || c == '\\'; };
    std::vector<std::vector<char>> m(p.size() + 1, std::vector<char>(n.size() + 1, 0));
    m[0][0] = 1;
    for (std::size_t i = 1; i <= p.size(); ++i)
        for (std::size_t j = 0; j <= n.size(); ++j) {
            if (p[i - 1] == '*') m[i][j] = m[i - 1][j] || (j > 0 && m[i][j - 1] && !sep(n[j - 1]));
            else if (j > 0) m[i][j] = m[i - 1][j - 1] && (p[i - 1] == '?' ? !sep(n[j - 1]) : p[i - 1] == n[j - 1]);
        }
    return m[p.size()][n.size()] != 0;
}

TEST(GlobMatch, AgreesWithTheTableOnEveryShortPattern) {
    std::mt19937 rng(12);
    const std::string pattern_chars = "ab*?/\\";
    const std::string name_chars = "ab/\\";
    auto draw = [&](const std::string& from, std::size_t max) {
        std::string s(rng() % (max + 1), ' ');
        for (auto& c : s) c = from[rng() % from.size()];
        return s;
    };
    for (int i = 0; i < 50000; ++i) {
        const auto p = draw(pattern_chars, 7), n = draw(name_chars, 9);
        ASSERT_EQ(glob_match(p, n), glob_by_table(p, n)) << p << " vs " << n;
    }
}

}  // namespace
}  // namespace vorn::commands
