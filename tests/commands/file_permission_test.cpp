// Permission failures need a user without CAP_DAC_OVERRIDE. As root the cases re-run this test
// binary under an unprivileged uid with setpriv; as any other user they run directly.
#include "commands/file_handler.hpp"
#include "commands/file_ops.hpp"
#include "file_fixture.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>

namespace vorn::commands {
namespace {

using nlohmann::json;
using test::write_file;
namespace fs = std::filesystem;


TEST(FilePermissions, CasesRunAsAnUnprivilegedUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "not root: the cases run directly";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string cmd = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups " +
                            self + " --gtest_filter='FilePermissionsInner.*' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    std::array<char, 4096> buf;
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    const int status = ::pclose(p);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    EXPECT_NE(out.find("[  PASSED  ]"), std::string::npos) << out;
    EXPECT_EQ(out.find("SKIPPED"), std::string::npos) << out;
}

class FilePermissionsInner : public test::FileTest {
protected:
    void SetUp() override {
        if (::geteuid() == 0) GTEST_SKIP() << "runs under an unprivileged uid only (see FilePermissions)";
        FileTest::SetUp();
    }
    json reply_of(core::Task<void> t) {
        fresh_link();
        run(std::move(t));
        return only_reply();
    }
};

TEST_F(FilePermissionsInner, PullsOfUnreadableFiles) {
    const fs::path locked = root_ / "locked.bin";
    write_file(locked, "secret");
    fs::permissions(locked, fs::perms::none);
    const fs::path closed = root_ / "closed";
    fs::create_directories(closed);
    write_file(closed / "inside", "x");
    fs::permissions(closed, fs::perms::none);

    auto r = reply_of(handle_pull_files(app_, state_, ctx_,
                                        request("pull_files", {{"files", {locked.string(), (closed / "inside").string()}}})));
    EXPECT_EQ(r["error"], "Failed to read '" + locked.string() + "': Permission denied; Cannot access '" +
                              (closed / "inside").string() + "': Permission denied");
    EXPECT_EQ(r["files"], json::array());

    fresh_link();
    run(handle_pull_file_streamed(app_, state_, ctx_, request("pull_file_streamed", {{"filePath", locked.string()}})));
    const auto msgs = writer_->text_messages();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0]["type"], "pull_file_start");
    EXPECT_EQ(msgs[0]["payload"]["size"], 6);
    EXPECT_EQ(msgs[1]["payload"], (json{{"error", "Failed to open '" + locked.string() + "': Permission denied"},
                                        {"success", false}}));
    fs::permissions(closed, fs::perms::owner_all);
}

TEST_F(FilePermissionsInner, WritesIntoAReadOnlyReceiveFolder) {
    fs::create_directories(recv_);
    fs::permissions(recv_, fs::perms::owner_read | fs::perms::owner_exec);
    auto files = json::array({json{{"name", "a.txt"}, {"data", "QUJD"}}});

    auto r = reply_of(handle_send_files(app_, state_, ctx_, request("send_files", {{"files", files}})));
    EXPECT_EQ(r, (json{{"destinationPaths", json::array()}, {"error", nullptr}, {"filesReceived", 0}, {"success", false}}));
    EXPECT_TRUE(logs_.contains(spdlog::level::warn, "Failed to write file " + (recv_ / "a.txt").string() +
                                                        ": Permission denied"));

    auto sub = reply_of(
        handle_send_files(app_, state_, ctx_, request("send_files", {{"files", files}, {"destinationFolder", "new"}})));
    EXPECT_EQ(sub["error"], "Failed to create destination directory: Permission denied");
    fs::permissions(recv_, fs::perms::owner_all);
}

TEST_F(FilePermissionsInner, ReadOnlyFileInTheReceiveFolderIsNotReplaced) {
    fs::create_directories(recv_);
    write_file(recv_ / "ro.txt", "mine");
    fs::permissions(recv_ / "ro.txt", fs::perms::owner_read);
    auto files = json::array({json{{"name", "ro.txt"}, {"data", "QUJD"}}, json{{"name", "ok.txt"}, {"data", "QUJD"}}});
    auto r = reply_of(handle_send_files(app_, state_, ctx_, request("send_files", {{"files", files}})));
    EXPECT_EQ(r, (json{{"destinationPaths", {(recv_ / "ok.txt").string()}}, {"error", nullptr}, {"filesReceived", 1},
                       {"success", false}}));
    EXPECT_TRUE(logs_.contains(spdlog::level::warn, "Failed to write file " + (recv_ / "ro.txt").string() +
                                                        ": Permission denied"));
    EXPECT_EQ(test::read_file(recv_ / "ro.txt"), "mine");
}

TEST_F(FilePermissionsInner, ListingAnUnreadableFolder) {
    const fs::path closed = root_ / "closed";
    fs::create_directories(closed);
    fs::permissions(closed, fs::perms::none);
    auto r = reply_of(cmd_list_files(app_, ctx_, request("command", json::object()), {{"path", closed.string()}}));
    EXPECT_EQ(r["error"], "list_files failed: Permission denied");
    fs::permissions(closed, fs::perms::owner_all);
}

}  // namespace
}  // namespace vorn::commands
