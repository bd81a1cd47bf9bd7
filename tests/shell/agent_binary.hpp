// The built vorn-desktop started as a child in a folder of its own, with this test's HOME.
#pragma once

#include "gui_support.hpp"
#include "shell_fixture.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace vorn::test {

class AgentBinary : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        // A folder of its own beside the build (so the program's startup.log is this test's), with a
        // hard link to the program when the file system allows it.
        const char* bin_dir = std::getenv("VORN_TEST_BIN_DIR");
        app_dir_ = fs::path(bin_dir ? bin_dir : fs::temp_directory_path().c_str()) / "agent-tests" /
                   (home_.filename().string() + " app");
        fs::remove_all(app_dir_);
        fs::create_directories(app_dir_);
        exe_ = app_dir_ / "vorn-desktop";
        std::error_code ec;
        fs::create_hard_link(VORN_AGENT_BIN, exe_, ec);
        if (ec) fs::copy_file(VORN_AGENT_BIN, exe_);
    }
    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int st;
            ::waitpid(pid_, &st, 0);
        }
        std::error_code ec;
        fs::remove_all(app_dir_, ec);
        ShellTest::TearDown();
    }

    void start(std::vector<std::string> args = {}) {
        std::vector<std::string> argv = {exe_.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, (home_ / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, (home_ / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_EQ(posix_spawn(&pid_, exe_.c_str(), &fa, nullptr, cargv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
    }
    // The exit status, or nullopt when the process is still running after `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int st;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }
    std::string startup_log() { return slurp(app_dir_ / "startup.log"); }
    std::size_t count(const std::string& text, const std::string& needle) {
        std::size_t n = 0;
        for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
        return n;
    }
    // ~/.vorn/config.json with one enabled, auto-connecting server at `url`.
    void configure_one_server(const std::string& url, const std::string& token) {
        nlohmann::json server = {{"id", "srv-1"}, {"name", "Lab"}, {"url", url},
                                 {"auth_token", token}, {"auto_connect", true}, {"enabled", true}};
        spit(config_file(), nlohmann::json({{"servers", nlohmann::json::array({server})},
                                            {"kicad_library_paths", nlohmann::json::array()},
                                            {"file_receive_directory", home_.string()}})
                                .dump(2));
    }
    void gui_or_skip() {
        if (!have_display() || !have_session_bus()) GTEST_SKIP() << "needs DISPLAY and a session bus";
    }

    fs::path app_dir_, exe_;
    pid_t pid_ = -1;
};

}  // namespace vorn::test
