// The newest-first folder listing and the list_files command, on real files with set times.
#include "commands/file_ops.hpp"
#include "file_fixture.hpp"

#include <sys/socket.h>
#include <sys/un.h>

namespace vorn::commands {
namespace {

using nlohmann::json;
using test::FileTest;
using test::set_mtime;
using test::write_file;

class FolderList : public FileTest {
protected:
    void SetUp() override {
        FileTest::SetUp();
        dir_ = root_ / "dl";
        test::fs::create_directories(dir_);
    }
    std::vector<std::string> names(const std::string& pattern, std::optional<FileTime> since = std::nullopt) {
        auto r = list_dir_filtered(dir_.string(), pattern, since);
        EXPECT_TRUE(r.ok()) << r.error();
        std::vector<std::string> out;
        if (r)
            for (auto& f : *r) out.push_back(f.name);
        return out;
    }
    json list(json args) {
        run(cmd_list_files(app_, ctx_, request("command", json::object(), "lf-1"), std::move(args)));
        return only_reply();
    }
    test::fs::path dir_;
};

TEST_F(FolderList, NewestFirstStrictlyNewerThanSince) {
    write_file(dir_ / "old.txt", "o");
    write_file(dir_ / "mid.txt", "mm");
    write_file(dir_ / "new.txt", "nnn");
    write_file(dir_ / "edge.txt", "e");
    set_mtime(dir_ / "old.txt", 1000);
    set_mtime(dir_ / "mid.txt", 2000, 500);
    set_mtime(dir_ / "new.txt", 3000);
    set_mtime(dir_ / "edge.txt", 2000, 499);
    EXPECT_EQ(names("*"), (std::vector<std::string>{"new.txt", "mid.txt", "edge.txt", "old.txt"}));
    // Equal to the since-time is left out; one nanosecond later is in.
    EXPECT_EQ(names("*", FileTime{2000, 499}), (std::vector<std::string>{"new.txt", "mid.txt"}));
    EXPECT_EQ(names("*", FileTime{3000, 0}), std::vector<std::string>{});
    // Milliseconds read as seconds lie far ahead: nothing is newer.
    EXPECT_EQ(names("*", parse_since(json(1700000000000))), std::vector<std::string>{});
    EXPECT_EQ(names("*.TXT"), std::vector<std::string>{});
    EXPECT_EQ(names(""), std::vector<std::string>{});
}

TEST_F(FolderList, EqualTimesKeepTheFolderOrder) {
    for (const char* n : {"a", "b", "c", "d", "e", "f"}) {
        write_file(dir_ / n, n);
        set_mtime(dir_ / n, 5000);
    }
    // The folder's own order is whatever readdir gives; the listing must keep it for ties.
    std::vector<std::string> raw;
    for (auto& e : test::fs::directory_iterator(dir_)) raw.push_back(e.path().filename().string());
    EXPECT_EQ(names("*"), raw);
}

TEST_F(FolderList, OnlyRegularFilesDirectlyInside) {
    write_file(dir_ / "real.bin", "12345");
    set_mtime(dir_ / "real.bin", 1700000000, 123456789);
    test::fs::create_directories(dir_ / "sub");
    write_file(dir_ / "sub" / "inner.bin", "x");
    test::fs::create_symlink(dir_ / "real.bin", dir_ / "link.bin");
    ASSERT_EQ(::mkfifo((dir_ / "pipe.bin").c_str(), 0600), 0);
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (dir_ / "sock.bin").c_str());
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    write_file(dir_ / "bad\xFF.bin", "x");  // a name that is not UTF-8

    auto r = list_dir_filtered(dir_.string() + "/", "*", std::nullopt);
    ::close(s);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 1u);
    const json j = (*r)[0].to_json();
    EXPECT_EQ(j.dump(), R"({"mtime":1700000000.1234567,"name":"real.bin","path":")" + dir_.string() +
                            R"(/real.bin","size":5})");
}

TEST_F(FolderList, MissingFolderIsTheSystemsError) {
    auto r = list_dir_filtered((root_ / "nope").string(), "*", std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No such file or directory");
    write_file(root_ / "plain", "x");
    auto f = list_dir_filtered((root_ / "plain").string(), "*", std::nullopt);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error(), "Not a directory");
    auto nul = list_dir_filtered(dir_.string() + std::string("\0/x", 3), "*", std::nullopt);
    EXPECT_FALSE(nul.ok());
}

TEST_F(FolderList, CommandRepliesWithSortedCompactJson) {
    write_file(dir_ / "a.pdf", "pdf");
    write_file(dir_ / "b.txt", "t");
    set_mtime(dir_ / "a.pdf", 1700000100);
    set_mtime(dir_ / "b.txt", 1700000200);
    test::EnvGuard::set("HOME", root_.string());
    auto reply = list({{"path", "~/dl"}, {"glob", "*.pdf"}, {"modifiedSince", "2023-11-14T22:13:20Z"}});
    const std::string d = (root_ / "dl").string();
    EXPECT_EQ(reply["success"], true);
    EXPECT_EQ(reply["error"], "");
    EXPECT_EQ(reply["output"].get<std::string>(),
              R"({"data":{"count":1,"files":[{"mtime":1700000100.0,"name":"a.pdf","path":")" + d +
                  R"(/a.pdf","size":3}],"glob":"*.pdf","ok":true,"path":")" + d + R"("},"message":"Found 1 files"})");
    EXPECT_TRUE(logs_.contains(spdlog::level::info,
                               "[desktop] list_files path=" + d + " glob=*.pdf since=1700000000s"));
    ASSERT_EQ(app_->events().size(), 1u);
    const auto ev = app_->events()[0].payload;
    EXPECT_EQ(ev["detail"], "[Desktop] list_files " + d + " *.pdf → 1 files");
    EXPECT_EQ(ev["event"], "command");
    EXPECT_FALSE(ev.contains("server"));
}

TEST_F(FolderList, CommandDefaultsAndRefusals) {
    write_file(dir_ / "x", "1");
    // Without glob "*"; an unreadable modifiedSince is no filter and no error.
    auto r = list({{"path", dir_.string()}, {"modifiedSince", "yesterday"}});
    EXPECT_EQ(r["success"], true);
    auto out = json::parse(r["output"].get<std::string>());
    EXPECT_EQ(out["data"]["glob"], "*");
    EXPECT_EQ(out["data"]["count"], 1);
    EXPECT_TRUE(logs_.contains("[desktop] list_files path=" + dir_.string() + " glob=* since=none"));

    fresh_link();
    auto empty_glob = list({{"path", dir_.string()}, {"glob", ""}});
    EXPECT_EQ(json::parse(empty_glob["output"].get<std::string>())["data"]["count"], 0);

    const std::string missing =
        "Missing required arg: path (Windows abs path; ~/%USERPROFILE%/%APPDATA%/%LOCALAPPDATA%/%TEMP% are expanded)";
    for (const json& args : {json(), json::object(), json{{"path", ""}}, json{{"path", 5}}, json::array({"/tmp"})}) {
        app_->clear();
        fresh_link();
        auto refused = list(args);
        EXPECT_EQ(refused, (json{{"error", missing}, {"output", ""}, {"success", false}})) << args.dump();
        EXPECT_TRUE(app_->events().empty());
    }
}

TEST_F(FolderList, CommandOnMissingFolderFailsAfterTheActivityEntry) {
    const std::string p = (root_ / "absent").string();
    auto r = list({{"path", p}});
    EXPECT_EQ(r, (json{{"error", "list_files failed: No such file or directory"}, {"output", ""}, {"success", false}}));
    EXPECT_TRUE(logs_.contains(spdlog::level::warn, "[desktop] list_files failed: No such file or directory"));
    ASSERT_EQ(activity().size(), 1u);
    EXPECT_EQ(activity()[0], "[Desktop] list_files " + p + " * → 0 files");
}

}  // namespace
}  // namespace vorn::commands
