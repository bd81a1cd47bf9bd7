#include "updater/check.hpp"
#include "updater/install.hpp"
#include "peers/http_peer.hpp"
#include "updater_fixture.hpp"
#include "support/peak_memory.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>

#include <gmock/gmock.h>

#include <fstream>
#include <thread>

namespace vorn::test {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using updater::download_and_install;

std::vector<fs::path> tree(const fs::path& root) {
    std::vector<fs::path> out;
    for (auto& e : fs::recursive_directory_iterator(root)) out.push_back(e.path().lexically_relative(root));
    std::sort(out.begin(), out.end());
    return out;
}

class InstallTest : public UpdaterTest {
protected:
    // Checks against `m` so the status holds it, then runs one install attempt.
    core::Status install_with(const nlohmann::ordered_json& m) {
        serve_manifest(m);
        auto r = run_result(updater::check_for_update(app, status, "1.7.1", manifest_url()));
        EXPECT_TRUE(r) << r.error();
        app->clear();
        return install();
    }
    core::Status install() { return run_result(download_and_install(app, status, "1.7.1", nullptr)); }
    std::vector<std::string> phases() const {
        std::vector<std::string> out;
        for (auto& e : app->events_named("update-install-progress")) out.push_back(e.payload.dump());
        return out;
    }
};

TEST_F(InstallTest, NothingStoredOrNothingNewer) {
    auto r = install();
    EXPECT_EQ(r.error(), "no manifest cached — run a check first");

    EXPECT_EQ(install_with(manifest("1.7.1")).error(), "manifest version 1.7.1 is not newer than current 1.7.1");
    auto m = manifest();
    m.erase("linux");
    EXPECT_EQ(install_with(m).error(), "manifest has no linux section");
    EXPECT_FALSE(status->read()->installing);
    EXPECT_TRUE(phases().empty());
    EXPECT_TRUE(tree(tmp).empty());
}

TEST_F(InstallTest, DownloadFailures) {
    auto m = manifest();
    EXPECT_EQ(install_with(m).error(), "download HTTP 404 Not Found");
    EXPECT_EQ(phases(), std::vector<std::string>{R"({"phase":"download","url":")" + peer->url("/installer") + "\"}"});

    give_up_soon();
    peer->route("/installer", {200, "", true});
    EXPECT_THAT(install().error(), StartsWith("download: "));
    EXPECT_FALSE(status->read()->installing);
    EXPECT_TRUE(tree(tmp).empty()) << "the private folder of a failed attempt is removed";
}

TEST_F(InstallTest, SizeAndDigestMustMatch) {
    peer->route("/installer", {200, kInstallerBytes});
    auto m = manifest();
    m["linux"]["installer_size"] = kInstallerBytes.size() + 1;
    EXPECT_EQ(install_with(m).error(), "size mismatch: expected 16 bytes, got 15");

    m["linux"]["installer_size"] = kInstallerBytes.size();
    m["linux"]["installer_sha256"] = kInstallerSha + " ";
    EXPECT_EQ(install_with(m).error(), "SHA256 mismatch: manifest=" + kInstallerSha + "  actual=" + kInstallerSha +
                                           " — refusing to install")
        << "the trailing blank is kept, so the texts differ";

    std::string other(64, 'A');
    m["linux"]["installer_sha256"] = other;
    EXPECT_EQ(install_with(m).error(), "SHA256 mismatch: manifest=" + std::string(64, 'a') + " actual=" +
                                           kInstallerSha + " — refusing to install");
    EXPECT_EQ(phases().size(), 1u) << "no verified phase";
    EXPECT_TRUE(tree(tmp).empty()) << "nothing written";
}

TEST_F(InstallTest, ABodyThatFailsOrPassesItsSizeEndsTheAttemptAndLeavesNothing) {
    HttpsPeer::Reply cut{200, kInstallerBytes};
    cut.cut_after = 4;
    peer->route("/installer", cut);
    EXPECT_THAT(install_with(manifest()).error(), StartsWith("read bytes: "));
    EXPECT_TRUE(tree(tmp).empty());

    HttpsPeer::Reply big;
    big.stream_bytes = 256u << 20;
    peer->route("/installer", big);
    auto m = manifest();
    m["linux"]["installer_size"] = kInstallerBytes.size();
    const long before = peak_rss_kib(true);
    EXPECT_EQ(install_with(m).error(), "size mismatch: expected 15 bytes, got 268435456");
    const long grown = peak_rss_kib() - before;
    // Far below the 256 MiB sent; the sanitizer tree's allocator keeps more in flight than the
    // normal tree's.
    EXPECT_LT(grown, 64 * 1024) << "peak grew by " << grown << " KiB";
    // The transfer stopped at its bound: what the peer got out is the bound and what the socket
    // buffers took, not the whole body.
    EXPECT_LT(peer->streamed_bytes(), 32u << 20);
    EXPECT_TRUE(tree(tmp).empty());
    EXPECT_FALSE(status->read()->installing);
}

TEST_F(InstallTest, TheInstallerComesOnlyOverHttpsAlsoAfterRedirects) {
    HttpPeer plain({200, kInstallerBytes});
    const std::string plain_url = "http://127.0.0.1:" + std::to_string(plain.port()) + "/installer";
    auto m = manifest();
    for (const std::string& url : {plain_url, std::string("file:///etc/hostname"), std::string("ftp://127.0.0.1/x")}) {
        m["linux"]["installer_url"] = url;
        EXPECT_THAT(install_with(m).error(), StartsWith("download: ")) << url;
    }
    HttpsPeer::Reply moved{302, ""};
    moved.location = plain_url;
    peer->route("/moved", moved);
    m["linux"]["installer_url"] = peer->url("/moved");
    EXPECT_THAT(install_with(m).error(), StartsWith("download: "));
    EXPECT_TRUE(plain.requests().empty());
    EXPECT_TRUE(tree(tmp).empty());

    // Followed to https: the installer arrives (the wrong digest stops the attempt before the
    // replacement).
    moved.location = peer->url("/installer");
    peer->route("/moved", moved);
    peer->route("/installer", {200, kInstallerBytes});
    m["linux"]["installer_sha256"] = std::string(64, '0');
    EXPECT_EQ(install_with(m).error(),
              "SHA256 mismatch: manifest=" + std::string(64, '0') + " actual=" + kInstallerSha + " — refusing to install");
}

TEST_F(InstallTest, SecondAttemptIsRefusedWhileOneRuns) {
    peer->route("/installer", {200, "", true});
    serve_manifest(manifest());
    ASSERT_TRUE(run_result(updater::check_for_update(app, status, "1.7.1", manifest_url())));
    give_up_soon();

    boost::asio::io_context io;
    std::optional<core::Status> first;
    boost::asio::co_spawn(io, wrapped(download_and_install(app, status, "1.7.1", nullptr)),
                          [&](std::exception_ptr, std::optional<core::Status> s) { first = std::move(s); });
    std::thread runner([&] { io.run(); });
    while (!status->read()->installing) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    EXPECT_EQ(install().error(), "Install already in progress");
    EXPECT_TRUE(status->read()->installing) << "the running attempt keeps its flag";
    runner.join();
    ASSERT_TRUE(first);
    EXPECT_THAT(first->error(), StartsWith("download: "));
    EXPECT_FALSE(status->read()->installing);
}

TEST(InstallerName, ReducedToAPlainName) {
    updater::VersionManifest m;
    m.version = "2.0.0";
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "vorn-desktop-2.0.0-installer"},
        {"vorn.AppImage", "vorn.AppImage"},
        {"../../etc/evil.sh", "evil.sh"},
        {"..\\..\\evil.exe", "evil.exe"},
        {"/abs/path/x", "x"},
        {"..", "vorn-desktop-2.0.0-installer"},
        {".", "vorn-desktop-2.0.0-installer"},
        {"dir/", "vorn-desktop-2.0.0-installer"},
        {"a/..", "vorn-desktop-2.0.0-installer"},
        {"", "vorn-desktop-2.0.0-installer"},
        {std::string("ok\0bad", 6), "vorn-desktop-2.0.0-installer"},
    };
    for (const auto& [given, expected] : cases) {
        m.linux_ = updater::PlatformInfo{"u", given, "s", std::nullopt, std::nullopt};
        EXPECT_EQ(updater::installer_file_name(m), expected) << given.value_or("<none>");
    }
}

std::string file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

#if defined(__x86_64__)
constexpr std::uint16_t kOtherMachine = EM_AARCH64;
#else
constexpr std::uint16_t kOtherMachine = EM_X86_64;
#endif

// The header of a real program of this build, then each field the check reads set wrong in turn.
TEST(ProgramCheck, TakesOnlyAnElfProgramOfThisMachine) {
    const std::string good = file_bytes(RELAUNCH_RECORDER);
    ASSERT_GT(good.size(), 64u);
    EXPECT_TRUE(updater::check_program_for_this_machine(good));
    EXPECT_TRUE(updater::check_program_for_this_machine(good.substr(0, sizeof(Elf64_Ehdr))))
        << "only the header is read";

    auto with = [&](std::size_t at, std::string bytes) { return good.substr(0, at) + bytes + good.substr(at + bytes.size()); };
    auto u16 = [](std::uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
    const std::pair<std::string, std::string> refused[] = {
        {"", "no ELF header"},
        {"#!/bin/sh\nexec true\n", "no ELF header"},
        {"\x7f" "ELF", "no ELF header"},
        {with(0, "MZ"), "no ELF header"},
        {with(EI_CLASS, std::string(1, ELFCLASS32)), "32-bit ELF"},
        {with(EI_CLASS, std::string(1, '\x07')), "ELF class 7"},
        {with(EI_DATA, std::string(1, ELFDATA2MSB)), "big-endian ELF"},
        {good.substr(0, 40), "ELF header cut short"},
        {with(offsetof(Elf64_Ehdr, e_machine), u16(kOtherMachine)), "ELF machine " + std::to_string(kOtherMachine)},
        {with(offsetof(Elf64_Ehdr, e_machine), u16(EM_386)), "ELF machine 3"},
        {with(offsetof(Elf64_Ehdr, e_type), u16(ET_REL)), "ELF type 1, not a program"},
        {with(offsetof(Elf64_Ehdr, e_type), u16(ET_CORE)), "ELF type 4, not a program"},
    };
    for (const auto& [bytes, why] : refused) {
        auto r = updater::check_program_for_this_machine(bytes);
        ASSERT_FALSE(r) << why;
        EXPECT_EQ(r.error(), "not a program for this machine (" + why + ")");
    }
}

// Left-over download folders of this user older than a day go; a newer one, one of another user,
// a link bearing the name (and what it points at) and other names stay.
TEST_F(InstallTest, StaleDownloadFoldersOfThisUserAreRemoved) {
    auto age = [](const fs::path& p, std::chrono::hours h) {
        const auto t = std::chrono::system_clock::now() - h;
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
        struct timespec ts[2] = {{secs, 0}, {secs, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
    };
    auto make = [&](const std::string& name, std::chrono::hours h) {
        fs::create_directories(tmp / name / "deeper");
        std::ofstream(tmp / name / "installer.bin") << "old copy";
        std::ofstream(tmp / name / "deeper" / "x") << "x";
        fs::create_symlink(dir / "keep", tmp / name / "link-out");
        age(tmp / name, h);
    };
    fs::create_directories(dir / "keep");
    std::ofstream(dir / "keep" / "precious") << "mine";
    make("vorn-update-old1", std::chrono::hours(25));
    make("vorn-update-old2", std::chrono::hours(24 * 30));
    make("vorn-update-fresh", std::chrono::hours(23));
    make("vorn-updater-old", std::chrono::hours(48));  // another program's name
    // Another user's folder needs root to make (CI runs as root).
    const bool theirs = ::geteuid() == 0;
    if (theirs) {
        make("vorn-update-theirs", std::chrono::hours(48));
        ASSERT_EQ(::lchown((tmp / "vorn-update-theirs").c_str(), 65534, 65534), 0);
    }
    fs::create_symlink(dir / "keep", tmp / "vorn-update-link");
    age(dir / "keep", std::chrono::hours(48));
    age(tmp / "vorn-update-link", std::chrono::hours(48));
    std::ofstream(tmp / "vorn-update-file") << "a file, not a folder";
    age(tmp / "vorn-update-file", std::chrono::hours(48));

    EXPECT_EQ(updater::remove_stale_downloads(tmp, updater::kStaleDownloadAge), 2u);
    std::vector<fs::path> left;
    for (std::string d : {"vorn-update-fresh", "vorn-update-theirs", "vorn-updater-old"}) {
        if (d == "vorn-update-theirs" && !theirs) continue;
        for (std::string f : {"", "/deeper", "/deeper/x", "/installer.bin", "/link-out"}) left.push_back(d + f);
    }
    left.push_back("vorn-update-file");
    left.push_back("vorn-update-link");
    std::sort(left.begin(), left.end());
    EXPECT_EQ(tree(tmp), left);
    EXPECT_EQ(file_bytes(dir / "keep" / "precious"), "mine") << "links inside were removed, not followed";
}

class ReplaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "replace-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir = templ;
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(ReplaceTest, NewFileTakesThePathWhole) {
    auto exe = dir / "app";
    std::ofstream(exe) << "old program";
    fs::permissions(exe, fs::perms::owner_all);
    struct stat before {};
    ASSERT_EQ(::stat(exe.c_str(), &before), 0);
    // A reader that opened the old program keeps seeing it whole: the file is replaced, not rewritten.
    std::ifstream held(exe);

    ASSERT_TRUE(updater::replace_executable(exe, "new program"));
    struct stat after {};
    ASSERT_EQ(::stat(exe.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0755u);
    std::ifstream now(exe);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(now), {}), "new program");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(held), {}), "old program");
    EXPECT_EQ(tree(dir), std::vector<fs::path>{"app"});
}

TEST_F(ReplaceTest, FailureLeavesOldProgramAndNoTemporaryFile) {
    auto exe = dir / "app";
    std::ofstream(exe) << "old program";
    // A folder in the way of the rename: the new file is written, then the rename fails.
    auto blocked = dir / "blocked";
    fs::create_directories(blocked / "inside");
    auto r = updater::replace_executable(blocked, "new program");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Is a directory");
    EXPECT_EQ(tree(dir), (std::vector<fs::path>{"app", "blocked", "blocked/inside"}));

    r = updater::replace_executable(dir / "missing" / "app", "new program");
    EXPECT_EQ(r.error(), "No such file or directory");
}

}  // namespace
}  // namespace vorn::test
