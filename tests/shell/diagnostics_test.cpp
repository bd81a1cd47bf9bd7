// The diagnostic files: start-up and shutdown records, the server estimate, token masking, the
// configuration monitor and the panic hook.
#include "shell/background.hpp"
#include "shell/diagnostics.hpp"
#include "shell_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <unistd.h>

namespace vorn::test {
namespace {

using shell::count_server_ids;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        out.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

TEST(ServerEstimate, CountsTheQuotedIdWithoutOverlap) {
    struct Case {
        std::string text;
        std::size_t expected;
    } cases[] = {
        {R"({"servers":[{"id":"a"},{"id":"b"}]})", 2},
        {R"({"servers":[{"id":"a","name":"my \"id\" box"}]})", 1},  // escaped quotes inside a name
        {R"({"servers":[{"id":"a","name":"id"}]})", 2},              // a name that is the text itself
        {R"({"name":"ident","x":"did"})", 0},
        {R"("id""id")", 2},
        {R"("id"id")", 1},  // the closing quote of one is not the opening quote of the next
        {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(count_server_ids(c.text), c.expected) << c.text;
}

TEST(TokenMask, NoTokenSurvivesInThePreview) {
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {R"({"auth_token":"s3cret"})", R"({"auth_token":"***"})"},
        {R"({"auth_token" : "a\"b\\c", "x":1})", R"({"auth_token" : "***", "x":1})"},
        {"{\n  \"auth_token\": \"tok\",\n  \"auth_token\":\"t2\"}", "{\n  \"auth_token\": \"***\",\n  \"auth_token\":\"***\"}"},
        {R"({"auth_token":"cut off)", R"({"auth_token":"***")"},
        {R"({"auth_token":12345,"a":2})", R"({"auth_token":***,"a":2})"},
        {R"({"name":"auth_token"})", R"({"name":"auth_token"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(shell::mask_auth_tokens(c.text), c.expected) << c.text;
}

TEST(FirstChars, CutsAtCharactersNotBytes) {
    EXPECT_EQ(shell::first_chars("aé—µb", 4), "aé—µ");
    EXPECT_EQ(shell::first_chars("ab", 200), "ab");
}

class Records : public ShellTest {};

TEST_F(Records, StartupRecordWithoutUserProfileHasNoConfigurationLines) {
    env_.set("USERNAME", "ada");
    auto lines = shell::startup_record({"/opt/vorn/vorn-desktop", "--autostart", "we\"ird"}, fs::path("/opt/vorn/vorn-desktop"));
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[0], "=== Vorn Desktop Startup ===");
    EXPECT_TRUE(lines[1].starts_with("Time: 20"));
    EXPECT_EQ(lines[2], "Exe: /opt/vorn/vorn-desktop");
    EXPECT_EQ(lines[3], R"(Args: ["/opt/vorn/vorn-desktop", "--autostart", "we\"ird"])");
    EXPECT_EQ(lines[4], "CWD: \"" + fs::current_path().string() + "\"");
    EXPECT_EQ(lines[5], "USERNAME: Ok(\"ada\")");
    EXPECT_EQ(lines[6], "USERPROFILE: Err(NotPresent)");
    EXPECT_EQ(lines[7], "APPDATA: Err(NotPresent)");
    EXPECT_EQ(lines[8], "PID: " + std::to_string(::getpid()));
    EXPECT_EQ(lines[9], "USERPROFILE: Err(NotPresent)");
    EXPECT_EQ(lines[10], "===");
}

TEST_F(Records, StartupRecordReadsTheProfileConfigurationAndTheLegacyFile) {
    env_.set("USERPROFILE", home_.string());
    env_.set("LOCALAPPDATA", (home_ / "local").string());
    env_.set("USERNAME", std::string("b\xff"));
    const std::string config = R"({"servers":[{"id":"a"},{"id":"b"}]})";
    spit(config_file(), config);
    auto lines = shell::startup_record({"x"}, std::nullopt);
    ASSERT_EQ(lines.size(), 14u);
    EXPECT_EQ(lines[2], "Exe: ");
    EXPECT_EQ(lines[5], "USERNAME: Err(NotUnicode(\"b\\xFF\"))");
    EXPECT_EQ(lines[6], "USERPROFILE: Ok(\"" + home_.string() + "\")");
    EXPECT_EQ(lines[10], "Config path: " + config_file().string());
    EXPECT_EQ(lines[11], "Config read OK: " + std::to_string(config.size()) + " bytes, ~2 servers");
    EXPECT_EQ(lines[12], "Legacy config exists: false");
    EXPECT_EQ(lines[13], "===");

    fs::remove(config_file());
    spit(home_ / "local/inc.vorn.desktop/config.json", "{}");
    lines = shell::startup_record({"x"}, std::nullopt);
    EXPECT_EQ(lines[11], "Config read FAILED: No such file or directory");
    EXPECT_EQ(lines[12], "Legacy config exists: true");
}

TEST_F(Records, ShutdownRecordMasksTokensAndCutsThePreviewAt200Characters) {
    std::string config = "{\n  \"servers\": [\n    {\"id\": \"s1\", \"auth_token\": \"tok-AAAA\"},\n    {\"id\": \"s2\", \"auth_token\": \"tok-BBBB\"}\n  ],\n";
    config += "  \"kicad_library_paths\": [\"" + [] { std::string s; for (int i = 0; i < 150; ++i) s += "é"; return s; }() + "\"]\n}\n";
    spit(config_file(), config);
    auto lines = shell::shutdown_record(config_file());
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "=== SHUTDOWN ===");
    EXPECT_TRUE(lines[2].starts_with("Time: "));
    EXPECT_EQ(lines[3], "PID: " + std::to_string(::getpid()));
    EXPECT_EQ(lines[4], "Config: " + std::to_string(config.size()) + " bytes, ~2 servers");
    const std::string preview = lines[5].substr(std::string("Preview: ").size());
    EXPECT_EQ(preview, shell::first_chars(shell::mask_auth_tokens(config), 200));
    EXPECT_EQ(preview.find("tok-"), std::string::npos);
    EXPECT_NE(preview.find("\"auth_token\": \"***\""), std::string::npos);
    EXPECT_EQ(lines[6], "=== END SHUTDOWN ===");

    lines = shell::shutdown_record(home_ / "missing.json");
    EXPECT_EQ(lines[4], "Config: COULD NOT READ");
    EXPECT_EQ(shell::shutdown_record(std::nullopt)[4], "Config: COULD NOT READ");
}

TEST_F(Records, AppendedLinesAccumulate) {
    auto log = home_ / "startup.log";
    shell::append_lines(log, {"a", "b"});
    shell::append_lines(log, {"", "c"});
    EXPECT_EQ(slurp(log), "a\nb\n\nc\n");
    shell::append_lines(home_ / "no/such/dir/startup.log", {"x"});  // ignored
}

class ConfigMonitorTest : public ShellTest {
protected:
    std::vector<std::string> changes() {
        std::vector<std::string> out;
        for (auto& l : lines_of(slurp(log_)))
            if (l.find("CONFIG CHANGED") != std::string::npos) out.push_back(l);
        return out;
    }
    fs::path log_ = home_ / "startup.log";
};

TEST_F(ConfigMonitorTest, FirstObservationOnlySetsTheBaseline) {
    log_ = home_ / "startup.log";
    spit(config_file(), R"({"servers":[]})");
    shell::ConfigMonitor m(config_file(), log_);
    EXPECT_FALSE(m.check());
    EXPECT_FALSE(m.check());
    EXPECT_TRUE(changes().empty());
}

TEST_F(ConfigMonitorTest, ChangesOfSizeOrTimeWriteOneLineEach) {
    log_ = home_ / "startup.log";
    env_.set("USERNAME", "ada");
    spit(config_file(), R"({"servers":[]})");
    shell::ConfigMonitor m(config_file(), log_);
    m.check();

    // Two saves between observations: one line.
    spit(config_file(), R"({"servers":[{"id":"a"}]})");
    const std::string second = R"({"servers":[{"id":"a"},{"id":"b"}]})";
    spit(config_file(), second);
    EXPECT_TRUE(m.check());
    EXPECT_FALSE(m.check());
    auto c = changes();
    ASSERT_EQ(c.size(), 1u);
    const std::string tail = "] CONFIG CHANGED: " + std::to_string(second.size()) + " bytes, ~2 servers (pid=" +
                             std::to_string(::getpid()) + ", user=ada)";
    EXPECT_TRUE(c[0].starts_with("[20"));
    EXPECT_TRUE(c[0].ends_with(tail)) << c[0];

    // Same size, new modification time: a line. Same size and time: none.
    auto t = fs::last_write_time(config_file());
    spit(config_file(), R"({"servers":[{"id":"a"},{"id":"c"}]})");
    fs::last_write_time(config_file(), t + 1s);
    EXPECT_TRUE(m.check());
    spit(config_file(), R"({"servers":[{"id":"a"},{"id":"d"}]})");
    fs::last_write_time(config_file(), t + 1s);
    EXPECT_FALSE(m.check());

    // Deleted: no line; written again: one, with the user unknown when USERNAME is unset.
    fs::remove(config_file());
    EXPECT_FALSE(m.check());
    env_.set("USERNAME", std::nullopt);
    spit(config_file(), "{}");
    EXPECT_TRUE(m.check());
    c = changes();
    ASSERT_EQ(c.size(), 3u);
    EXPECT_TRUE(c[2].ends_with("] CONFIG CHANGED: 2 bytes, ~0 servers (pid=" + std::to_string(::getpid()) + ", user=unknown)"));
}

TEST_F(Records, APanicInARuntimeTaskLeavesOneCrashRecordAndTheRuntimeRunning) {
    auto crash = home_ / "crash.log";
    shell::install_panic_hook(crash);
    core::spawn(io_.get_executor(), []() -> core::Task<void> {
        throw std::runtime_error("board exploded");
        co_return;
    }());
    ASSERT_TRUE(eventually([&] { return fs::exists(crash) && !slurp(crash).empty(); }));
    // The runtime still serves tasks afterwards.
    EXPECT_EQ(on_runtime([]() -> core::Task<int> { co_return 42; }()), 42);
    auto lines = lines_of(slurp(crash));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[20"));
    EXPECT_NE(lines[0].find("] PANIC: task "), std::string::npos);
    EXPECT_TRUE(lines[0].ends_with(R"(panicked with message "board exploded")")) << lines[0];
    shell::install_panic_hook(std::nullopt);
    core::set_panic_observer({});
}

}  // namespace
}  // namespace vorn::test
