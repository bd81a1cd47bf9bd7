// The page's configuration-file commands: the path text, and xdg-open started on the file or its
// folder (a recording xdg-open first on PATH).
#include "commands/config_commands.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

using namespace vorn;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

class ConfigCommands : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vorn-cfgcmd-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        fs::create_directories(root_ / "home");
        env_.set("HOME", (root_ / "home").string());
        env_.unset("USERPROFILE");
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path cfg() const { return root_ / "home" / ".vorn" / "config.json"; }

    void install_xdg_open() {
        const fs::path bin = root_ / "bin";
        fs::create_directories(bin);
        const std::string tmp = (root_ / "opened.tmp").string(), done = (root_ / "opened").string();
        std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << tmp << "\"\nmv \"" << tmp
                                        << "\" \"" << done << "\"\n";
        ::chmod((bin / "xdg-open").c_str(), 0755);
        const char* path = std::getenv("PATH");
        env_.set("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
    }
    // The arguments of the next xdg-open run, one a line.
    std::string wait_for_open() {
        const fs::path done = root_ / "opened";
        for (int i = 0; i < 500 && !fs::exists(done); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::ifstream in(done);
        std::stringstream ss;
        ss << in.rdbuf();
        fs::remove(done);
        return ss.str();
    }

    static core::CommandAnswer call(const core::WindowCommandTable& t, const std::string& name) {
        for (auto& c : t)
            if (c.name == name) return std::get<core::MainThreadCommand>(c.body)(json::object());
        return core::err("missing " + name);
    }

    test::ScopedEnv env_;
    fs::path root_;
};

TEST_F(ConfigCommands, PathIsTheConfigurationFileOrEmpty) {
    EXPECT_EQ(commands::get_config_path(), cfg().string());
    const auto table = commands::config_window_commands();
    auto answer = call(table, "get_config_path");
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, json(cfg().string()));

    env_.unset("HOME");
    test::LogCapture log;
    EXPECT_EQ(commands::get_config_path(), "");
    EXPECT_TRUE(log.contains(spdlog::level::warn, "get_config_path: Neither USERPROFILE nor HOME is set — cannot locate config."));
}

TEST_F(ConfigCommands, OpenCommandsStartXdgOpenWithThePath) {
    install_xdg_open();
    commands::open_config_file();
    EXPECT_EQ(wait_for_open(), cfg().string() + "\n");
    commands::open_config_folder();
    EXPECT_EQ(wait_for_open(), cfg().parent_path().string() + "\n");

    const auto table = commands::config_window_commands();
    auto answer = call(table, "open_config_folder");
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_TRUE(answer->is_null());
    EXPECT_EQ(wait_for_open(), cfg().parent_path().string() + "\n");
    ASSERT_TRUE(call(table, "open_config_file").ok());
    EXPECT_EQ(wait_for_open(), cfg().string() + "\n");
}

}  // namespace
