// A running copy of a small program installs an update for real: its file is replaced by rename,
// the new program is started with the same arguments, and the old one stops its bridge and exits 0.
#include "updater_fixture.hpp"

#include <fcntl.h>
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

class RelaunchTest : public UpdaterTest {
protected:
    void SetUp() override {
        UpdaterTest::SetUp();
        app_dir = dir / "app";
        fs::create_directories(app_dir);
        exe = app_dir / "vorn-desktop";
        fs::copy_file(UPDATE_PROBE, exe);
        fs::permissions(exe, fs::perms::owner_all);
    }
    void TearDown() override {
        for (pid_t p : leftovers) ::kill(p, SIGKILL);
        UpdaterTest::TearDown();
    }

    // Offers `installer` as version 2.0.0 and runs the probe copy with `args` until it exits;
    // answers its exit code, its standard error in `err`. With `through_supervisor`, the background
    // supervisor in auto mode checks and installs, and the updater's events go to dir/events.
    int run_probe(const std::string& installer, std::vector<std::string> args, int attempts = 1,
                  bool through_supervisor = false) {
        peer->route("/dl/new", {200, installer});
        auto m = manifest("2.0.0");
        m["linux"] = {{"installer_url", peer->url("/dl/new")},
                      {"installer_filename", "../../outside/installer.bin"},
                      {"installer_sha256", sha256_upper(installer)},
                      {"installer_size", installer.size()}};
        serve_manifest(m);

        ::setenv("PROBE_HOST", peer->host().c_str(), 1);
        ::setenv("PROBE_DIR", dir.c_str(), 1);
        ::setenv("PROBE_ATTEMPTS", std::to_string(attempts).c_str(), 1);
        if (through_supervisor) ::setenv("PROBE_SUPERVISOR", "1", 1);
        args.insert(args.begin(), exe.string());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, (dir / "probe.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = 0;
        int rc = ::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::unsetenv("PROBE_ATTEMPTS");
        ::unsetenv("PROBE_SUPERVISOR");
        EXPECT_EQ(rc, 0);
        if (rc != 0) return -1;

        int st = 0;
        auto end = std::chrono::steady_clock::now() + 60s;
        pid_t done = 0;
        while ((done = ::waitpid(pid, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(10ms);
        if (done != pid) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &st, 0);
            ADD_FAILURE() << "the old program did not exit";
            return -1;
        }
        err = read_file(dir / "probe.err");
        for (auto& line : lines(dir / "bridge-restarted")) leftovers.push_back(std::stoi(line));
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    static std::vector<std::string> lines(const fs::path& p) {
        std::vector<std::string> out;
        std::ifstream in(p);
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    std::vector<std::string> in_app_dir() const {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(app_dir)) out.push_back(e.path().filename().string());
        return out;
    }
    bool alive(pid_t p) const { return ::kill(p, 0) == 0; }

    fs::path app_dir, exe;
    std::string err;
    std::vector<pid_t> leftovers;
};

TEST_F(RelaunchTest, RunningCopyIsReplacedAndStartedAgain) {
    // The new build records how it was started and whether the old one had stopped its bridge.
    const std::string installer = read_file(RELAUNCH_RECORDER);
    ASSERT_EQ(run_probe(installer, {"--autostart", "two words", ""}), 0) << err;

    auto record = dir / "relaunched";
    auto end = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(record) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(record)) << "the new program was not started";
    EXPECT_EQ(read_file(record), exe.string() + "\n3\n[--autostart]\n[two words]\n[]\nbridge-stopped-first\n");

    EXPECT_EQ(read_file(exe), installer);
    struct stat sb {};
    ASSERT_EQ(::stat(exe.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0755u);
    EXPECT_EQ(in_app_dir(), std::vector<std::string>{"vorn-desktop"}) << "no temporary file left beside it";

    // The bridge child is gone, and nothing started it again.
    auto bridge_pid = std::stoi(read_file(dir / "bridge.pid"));
    EXPECT_EQ(::kill(bridge_pid, 0), -1);
    EXPECT_FALSE(fs::exists(dir / "bridge-restarted"));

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

// A verified download that is no program for this machine (a script here) is refused before the
// rename: the old program stays whole, its bridge untouched, and the attempt leaves no folder.
TEST_F(RelaunchTest, AnInstallerThatIsNoProgramForThisMachineIsRefusedBeforeTheRename) {
    const std::string before = read_file(exe);
    const std::string script = "#!/bin/sh\necho replaced > \"$PROBE_DIR/relaunched\"\n";
    EXPECT_EQ(run_probe(script, {}), 5);
    EXPECT_EQ(err, "install: replace binary: not a program for this machine (no ELF header)\n");
    EXPECT_EQ(read_file(exe), before);
    EXPECT_EQ(in_app_dir(), std::vector<std::string>{"vorn-desktop"});
    EXPECT_TRUE(fs::is_empty(tmp)) << "the failed attempt's download folder is removed";
    EXPECT_FALSE(fs::exists(dir / "bridge-stopped"));
    EXPECT_FALSE(fs::exists(dir / "relaunched"));
    auto bridge_pid = std::stoi(read_file(dir / "bridge.pid"));
    leftovers.push_back(bridge_pid);
    EXPECT_TRUE(alive(bridge_pid)) << "the bridge was never stopped";
}

// The new file is in place but cannot be started (an ELF header with nothing behind it): the old
// program starts again the bridge the clean-up stopped and reports the error. A second attempt in
// the same process targets the program's own path again, not the system's "(deleted)" name.
TEST_F(RelaunchTest, AFailedRelaunchRestartsTheBridgesAndTheNextAttemptTargetsTheSamePath) {
    const std::string header_only = read_file(RELAUNCH_RECORDER).substr(0, 64);
    EXPECT_EQ(run_probe(header_only, {"--autostart"}, 2), 5);
    const auto failures = lines(dir / "probe.err");
    ASSERT_EQ(failures.size(), 2u) << err;
    for (const auto& f : failures) EXPECT_THAT(f, ::testing::StartsWith("install: relaunch: "));
    EXPECT_EQ(failures[0], failures[1]) << "the second attempt failed the same way, at the same path";

    EXPECT_EQ(read_file(exe), header_only);
    EXPECT_EQ(in_app_dir(), std::vector<std::string>{"vorn-desktop"}) << "no \"vorn-desktop (deleted)\" was made";
    EXPECT_TRUE(fs::exists(dir / "bridge-stopped"));
    auto restarted = lines(dir / "bridge-restarted");
    ASSERT_EQ(restarted.size(), 2u) << "one start again after each failed relaunch";
    EXPECT_FALSE(alive(std::stoi(restarted[0]))) << "stopped by the second attempt's clean-up";
    EXPECT_TRUE(alive(std::stoi(restarted[1]))) << "the bridge runs again after the last failure";
    EXPECT_TRUE(fs::is_empty(tmp)) << "the failed attempts' download folders are removed";
}

// In auto mode the background supervisor finds the update and installs it by itself; the window
// hears each step: the download, the digest it verified, then that the new build is being run.
TEST_F(RelaunchTest, TheSupervisorInstallsWithTheVerifiedAndRunningEvents) {
    const std::string installer = read_file(RELAUNCH_RECORDER);
    ASSERT_EQ(run_probe(installer, {}, 1, true), 0) << err << read_file(dir / "events");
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
