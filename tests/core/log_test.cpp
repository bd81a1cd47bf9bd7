// The log file holds server URLs, command lines and raw frames: its folder and files are the user's alone.
#include "core/log.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace vorn::test {
namespace {

namespace fs = std::filesystem;

class LogFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "vorn-log-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        previous_ = spdlog::default_logger();
    }
    void TearDown() override {
        spdlog::set_default_logger(previous_);
        fs::remove_all(root_);
    }
    static unsigned mode_of(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }

    fs::path root_;
    std::shared_ptr<spdlog::logger> previous_;
};

TEST_F(LogFiles, NewFolderAndFileArePrivate) {
    const auto dir = root_ / "a" / "logs";
    core::init_logging(dir);
    spdlog::warn("hello");
    spdlog::default_logger()->flush();
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir / "vorn-desktop.log"), 0600u);
}

TEST_F(LogFiles, ExistingOpenFolderAndFileAreTightened) {
    const auto dir = root_ / "logs";
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
    { std::FILE* f = std::fopen((dir / "vorn-desktop.log").c_str(), "w"); std::fclose(f); }
    ::chmod((dir / "vorn-desktop.log").c_str(), 0644);

    core::init_logging(dir);
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir / "vorn-desktop.log"), 0600u);
}

TEST(LogExcerpt, ReceivedTextIsCutAtFourKibibytes) {
    const std::string k4(4096, 'a');
    const std::string e = "\xc3\xa9";  // é, two bytes
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"", ""},
        {k4, k4},
        {k4 + "b", k4 + "… (4097 bytes)"},
        // A sequence cut by the limit is left out whole.
        {std::string(4095, 'a') + e + "z", std::string(4095, 'a') + "… (4098 bytes)"},
        {std::string(4094, 'a') + e + "z", std::string(4094, 'a') + e + "… (4097 bytes)"},
        {std::string(1 << 20, 'q'), std::string(4096, 'q') + "… (1048576 bytes)"},
    };
    for (const auto& c : cases) EXPECT_EQ(core::log_excerpt(c.in), c.out) << c.in.size();

    // A payload is cut in its compact text, and counted whole.
    nlohmann::json small = {{"b", 1}, {"a", {2, "é"}}};
    EXPECT_EQ(core::json_log_excerpt(small), small.dump());
    nlohmann::json big = {{"data", std::string(10000, 'x')}};
    EXPECT_EQ(core::json_log_excerpt(big), "{\"data\":\"" + std::string(4096 - 9, 'x') + "… (10011 bytes)");

    // Large is told apart without writing the value out.
    EXPECT_FALSE(core::json_is_large(big));
    EXPECT_TRUE(core::json_is_large(nlohmann::json{{"args", {{"x", std::string(5u << 20, 'x')}}}}));
    EXPECT_TRUE(core::json_is_large(nlohmann::json(std::vector<int>(1u << 20, 1))));
    EXPECT_FALSE(core::json_is_large(nlohmann::json(std::vector<int>(1000, 1))));
}

// Whatever a line is made of, the log's sinks never write more than the bound of its message.
TEST_F(LogFiles, ALineLongerThanTheBoundIsCutInTheFile) {
    core::init_logging(root_);
    const std::string huge(1u << 20, 'z');
    spdlog::warn("first {} {} {} {} {}", huge, huge, huge, huge, "end");
    spdlog::warn("short line");
    spdlog::default_logger()->flush();
    std::ifstream in(root_ / "vorn-desktop.log");
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(in, line)) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_LE(lines[0].size(), core::kLogLineBytes + 128);
    EXPECT_NE(lines[0].find("first zzz"), std::string::npos);
    EXPECT_NE(lines[0].find("… (4194317 bytes)"), std::string::npos) << lines[0].substr(lines[0].size() - 64);
    EXPECT_NE(lines[1].find("short line"), std::string::npos);
}

}  // namespace
}  // namespace vorn::test
