// A running copy of a small program installs an update for real: its file is replaced by rename,
// the new program is started with the same arguments, and the old one stops its bridge and exits 0.
#include "updater_fixture.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gmock/gmock.h>

#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace vorn::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string sha256_upper(const std::string& bytes) {
    auto p = fs::temp_directory_path() / ("sha-input-" + std::to_string(::getpid()));
    std::ofstream(p, std::ios::binary) << bytes;
    std::string cmd = "sha256sum '" + p.string() + "'";
    FILE* f = ::popen(cmd.c_str(), "r");
    char buf[65] = {};
    EXPECT_EQ(std::fread(buf, 1, 64, f), 64u);
    ::pclose(f);
    fs::remove(p);
    std::string hex(buf, 64);
    for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;
}

class RelaunchTest : public UpdaterTest {};

TEST_F(RelaunchTest, RunningCopyIsReplacedAndStartedAgain) {
    auto app_dir = dir / "app";
    fs::create_directories(app_dir);
    auto exe = app_dir / "vorn-desktop";
    fs::copy_file(UPDATE_PROBE, exe);
    fs::permissions(exe, fs::perms::owner_all);

    // The new "build": records how it was started and whether the old one had stopped its bridge.
    const std::string installer =
        "#!/bin/sh\n"
        "{ printf '%s\\n' \"$0\" \"$#\"; printf '[%s]\\n' \"$@\";\n"
        "  if [ -f \"$PROBE_DIR/bridge-stopped\" ]; then echo bridge-stopped-first; fi; } > \"$PROBE_DIR/relaunched.tmp\"\n"
        "mv \"$PROBE_DIR/relaunched.tmp\" \"$PROBE_DIR/relaunched\"\n";
    peer->route("/dl/new", {200, installer});
    auto m = manifest("2.0.0");
    m["linux"] = {{"installer_url", peer->url("/dl/new")},
                  {"installer_filename", "../../outside/installer.bin"},
                  {"installer_sha256", sha256_upper(installer)},
                  {"installer_size", installer.size()}};
    serve_manifest(m);

    ::setenv("PROBE_HOST", peer->host().c_str(), 1);
    ::setenv("PROBE_DIR", dir.c_str(), 1);
    std::vector<std::string> args = {exe.string(), "--autostart", "two words", ""};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ), 0);

    int st = 0;
    auto end = std::chrono::steady_clock::now() + 30s;
    pid_t done = 0;
    while ((done = ::waitpid(pid, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(done, pid) << "the old program did not exit";
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);

    auto record = dir / "relaunched";
    end = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(record) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(record)) << "the new program was not started";
    EXPECT_EQ(read_file(record), exe.string() + "\n3\n[--autostart]\n[two words]\n[]\nbridge-stopped-first\n");

    EXPECT_EQ(read_file(exe), installer);
    struct stat sb {};
    ASSERT_EQ(::stat(exe.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0755u);
    std::vector<std::string> in_app_dir;
    for (auto& e : fs::directory_iterator(app_dir)) in_app_dir.push_back(e.path().filename().string());
    EXPECT_EQ(in_app_dir, std::vector<std::string>{"vorn-desktop"}) << "no temporary file left beside it";

    // The bridge child is gone.
    auto bridge_pid = std::stoi(read_file(dir / "bridge.pid"));
    EXPECT_EQ(::kill(bridge_pid, 0), -1);

    // The installer landed under its plain name in a private folder of TMPDIR, nowhere else.
    std::vector<fs::path> in_tmp;
    for (auto& e : fs::recursive_directory_iterator(tmp)) in_tmp.push_back(fs::relative(e.path(), tmp));
    std::sort(in_tmp.begin(), in_tmp.end());
    ASSERT_EQ(in_tmp.size(), 2u);
    EXPECT_THAT(in_tmp[0].string(), ::testing::StartsWith("vorn-update-"));
    EXPECT_EQ(in_tmp[1], in_tmp[0] / "installer.bin");
    EXPECT_EQ(fs::status(tmp / in_tmp[0]).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(read_file(tmp / in_tmp[1]), installer);
    EXPECT_FALSE(fs::exists(dir / "outside"));
}

// In auto mode the background supervisor finds the update and installs it by itself; the window
// hears each step: the download, the digest it verified, then that the new build is being run.
TEST_F(RelaunchTest, TheSupervisorInstallsWithTheVerifiedAndRunningEvents) {
    auto app_dir = dir / "app";
    fs::create_directories(app_dir);
    auto exe = app_dir / "vorn-desktop";
    fs::copy_file(UPDATE_PROBE, exe);
    fs::permissions(exe, fs::perms::owner_all);
    const std::string installer = "#!/bin/sh\n: > \"$PROBE_DIR/relaunched\"\n";
    peer->route("/dl/new", {200, installer});
    auto m = manifest("2.0.0");
    m["linux"] = {{"installer_url", peer->url("/dl/new")},
                  {"installer_sha256", sha256_upper(installer)},
                  {"installer_size", installer.size()}};
    serve_manifest(m);

    ::setenv("PROBE_HOST", peer->host().c_str(), 1);
    ::setenv("PROBE_DIR", dir.c_str(), 1);
    ::setenv("PROBE_SUPERVISOR", "1", 1);
    std::vector<std::string> args = {exe.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ);
    ::unsetenv("PROBE_SUPERVISOR");
    ASSERT_EQ(spawned, 0);

    int st = 0;
    auto end = std::chrono::steady_clock::now() + 60s;
    pid_t done = 0;
    while ((done = ::waitpid(pid, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    if (done != pid) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
        FAIL() << "the old program did not exit; events: " << read_file(dir / "events");
    }
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(read_file(exe), installer);

    std::vector<std::string> phases;
    std::istringstream events(read_file(dir / "events"));
    for (std::string line; std::getline(events, line);)
        if (line.starts_with("update-install-progress ")) phases.push_back(line.substr(line.find(' ') + 1));
    std::string sha = sha256_upper(installer);
    for (auto& c : sha) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(phases, (std::vector<std::string>{
                          R"({"phase":"download","url":")" + peer->url("/dl/new") + "\"}",
                          R"({"phase":"verified","sha256":")" + sha + "\"}",
                          R"({"phase":"running"})"}));
}

}  // namespace
}  // namespace vorn::test
