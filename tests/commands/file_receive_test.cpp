// send_files into a real receive folder under a temporary HOME.
#include "commands/file_handler.hpp"
#include "commands/path_norm.hpp"
#include "core/base64.hpp"
#include "file_fixture.hpp"
#include "support/text_helpers.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <thread>

namespace vorn::commands {
namespace {

using nlohmann::json;
using test::read_file;
using test::run_async;
using test::write_file;
namespace fs = std::filesystem;

using test::b64;

json entry(const std::string& name, const std::string& content) { return {{"name", name}, {"data", b64(content)}}; }

class ReceiveFiles : public test::FileTest {
protected:
    json send(json payload) {
        fresh_link();
        app_->clear();
        run(handle_send_files(app_, state_, ctx_, request("send_files", std::move(payload))));
        auto r = replies();
        EXPECT_EQ(r.size(), 1u);
        if (r.empty()) return json();
        EXPECT_EQ(r.back()["type"], "send_files_result");
        EXPECT_EQ(r.back()["id"], "req-1");
        return r.back()["payload"];
    }
    static json result(bool ok, std::uint64_t n, std::vector<std::string> paths, json error = nullptr) {
        return {{"destinationPaths", paths}, {"error", error}, {"filesReceived", n}, {"success", ok}};
    }
    std::string recv(const std::string& rel = "") const { return rel.empty() ? recv_.string() : (recv_ / rel).string(); }
    static std::string backslashed(std::string s) {
        std::replace(s.begin(), s.end(), '/', '\\');
        return s;
    }
};

TEST_F(ReceiveFiles, SavesEachEntryAndReports) {
    auto r = send({{"files", {entry("a.txt", "alpha"), entry("../../etc/passwd", "pw"), entry("x/y/", "b")}},
                   {"targetApp", "kicad"},
                   {"destinationFolder", "in"}});
    EXPECT_EQ(r, result(true, 3, {recv("in/a.txt"), recv("in/passwd"), recv("in/y")}));
    EXPECT_EQ(read_file(recv_ / "in" / "a.txt"), "alpha");
    EXPECT_EQ(read_file(recv_ / "in" / "passwd"), "pw");
    EXPECT_EQ(read_file(recv_ / "in" / "y"), "b");
    EXPECT_TRUE(logs_.contains(spdlog::level::info, "[Lab] Receiving 3 file(s), target_app=kicad, destination=in"));
    EXPECT_TRUE(logs_.contains(spdlog::level::info, "Saved file: " + recv("in/a.txt") + " (5 bytes)"));
    const auto events = app_->events_named("activity-log");
    ASSERT_EQ(events.size(), 2u);
    const std::string shown = backslashed(recv("in"));
    EXPECT_EQ(events[0].payload["detail"], "Receiving 3 file(s) → " + shown);
    EXPECT_EQ(events[1].payload["detail"], "Saved 3/3 file(s): a.txt, passwd, y → " + shown);
    for (auto& e : events) {
        EXPECT_EQ(e.payload["event"], "files");
        EXPECT_EQ(e.payload["server"], "Lab");
    }
    // Nothing but the files themselves is left behind.
    std::size_t n = 0;
    for (auto& f : fs::directory_iterator(recv_ / "in")) n += f.path().filename().string().starts_with(".") ? 100 : 1;
    EXPECT_EQ(n, 3u);
}

TEST_F(ReceiveFiles, FileNameTable) {
    struct Case {
        std::string name;
        std::optional<std::string> saved_as;  // nothing: rejected
    };
    const Case cases[] = {
        {"plain.txt", "plain.txt"}, {"a/b/c.txt", "c.txt"}, {"a/b/", "b"},   {"a/b/.", "b"},
        {"..\\x", "..\\x"},         {"...", "..."},         {"", {}},         {".", {}},
        {"..", {}},                 {"/", {}},              {"a/..", {}},     {"./", {}},
    };
    for (const auto& c : cases) {
        logs_.clear();
        auto r = send({{"files", {entry(c.name, "z")}}});
        if (c.saved_as) {
            EXPECT_EQ(r, result(true, 1, {normalize_path(recv(*c.saved_as))})) << c.name;
            EXPECT_EQ(read_file(recv_ / *c.saved_as), "z") << c.name;
        } else {
            EXPECT_EQ(r, result(false, 0, {})) << c.name;
            EXPECT_TRUE(logs_.contains(spdlog::level::warn, "Rejected invalid file name: '" + c.name + "'")) << c.name;
        }
    }
}

TEST_F(ReceiveFiles, DestinationFolderTable) {
    struct Case {
        std::string dest;
        std::string error;     // empty: accepted
        std::string lands_in;  // relative to the receive folder, as joined
    };
    const Case cases[] = {
        {"/tmp/x", "destinationFolder must be a relative path, not an absolute path", ""},
        {"sub/../x", "destinationFolder must not contain '..' path traversal", ""},
        {"..", "destinationFolder must not contain '..' path traversal", ""},
        {"a/./b", "", "a/./b"},
        {"...", "", "..."},
        {"..\\evil", "", "..\\evil"},
        {"C:\\Users\\x\\in", "", "C:\\Users\\x\\in"},
        {"deep/er/still/", "", "deep/er/still/"},
    };
    for (const auto& c : cases) {
        logs_.clear();
        auto r = send({{"files", {entry("f.bin", "q")}}, {"destinationFolder", c.dest}});
        if (!c.error.empty()) {
            EXPECT_EQ(r, result(false, 0, {}, c.error)) << c.dest;
            EXPECT_EQ(app_->events().size(), 0u) << c.dest;
            continue;
        }
        const fs::path target = recv_ / c.lands_in;
        EXPECT_EQ(r, result(true, 1, {normalize_path((target / "f.bin").string())})) << c.dest;
        EXPECT_EQ(read_file(target / "f.bin"), "q") << c.dest;
        EXPECT_EQ(fs::weakly_canonical(target).parent_path().string().rfind(recv_.string(), 0), 0u) << c.dest;
    }
    EXPECT_TRUE(fs::is_directory(recv_ / "C:\\Users\\x\\in"));  // one folder, backslashes included
    send({{"files", json::array()}, {"destinationFolder", "/abs"}});
    EXPECT_TRUE(logs_.contains(spdlog::level::warn,
                               "Rejected absolute destinationFolder '/abs' — only relative subfolders are allowed"));
    send({{"files", json::array()}, {"destinationFolder", "a/../b"}});
    EXPECT_TRUE(logs_.contains(spdlog::level::warn, "Rejected path traversal in destinationFolder 'a/../b'"));
}

TEST_F(ReceiveFiles, EmptyListStillCreatesTheFolderAndReports) {
    auto r = send({{"files", json::array()}, {"destinationFolder", "new/one"}});
    EXPECT_EQ(r, result(true, 0, {}));
    EXPECT_TRUE(fs::is_directory(recv_ / "new" / "one"));
    const auto ev = activity();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1], "Saved 0/0 file(s):  → " + backslashed(recv("new/one")));
}

TEST_F(ReceiveFiles, BadEntriesAreSkippedAndTheRestSaved) {
    auto r = send({{"files",
                    {entry("one.txt", "1"), json{{"name", "bad.txt"}, {"data", "QU-D"}}, entry("three.txt", "3"),
                     json{{"name", "blank.txt"}, {"data", " \n "}}}}});
    EXPECT_EQ(r, result(false, 3, {recv("one.txt"), recv("three.txt"), recv("blank.txt")}));
    EXPECT_TRUE(logs_.contains(spdlog::level::warn, "Failed to decode file bad.txt: Invalid base64 character at position 2"));
    EXPECT_EQ(read_file(recv_ / "blank.txt"), "");
    EXPECT_FALSE(fs::exists(recv_ / "bad.txt"));
    EXPECT_EQ(activity()[1], "Saved 3/4 file(s): one.txt, three.txt, blank.txt → " + backslashed(recv()));
}

TEST_F(ReceiveFiles, SameNameTwiceAndADirectoryInTheWay) {
    fs::create_directories(recv_ / "taken");
    write_file(recv_ / "taken" / "inside", "keep");
    auto r = send({{"files", {entry("dup.txt", "first"), entry("dup.txt", "second"), entry("taken", "nope")}}});
    EXPECT_EQ(r, result(false, 2, {recv("dup.txt"), recv("dup.txt")}));
    EXPECT_EQ(read_file(recv_ / "dup.txt"), "second");
    EXPECT_TRUE(logs_.contains(spdlog::level::warn, "Failed to write file " + recv("taken") + ": Is a directory"));
    EXPECT_EQ(read_file(recv_ / "taken" / "inside"), "keep");
}

TEST_F(ReceiveFiles, ExistingSymlinkIsReplacedNotWrittenThrough) {
    fs::create_directories(recv_);
    const fs::path outside = root_ / "outside.txt";
    write_file(outside, "original");
    fs::create_symlink(outside, recv_ / "report.txt");
    auto r = send({{"files", {entry("report.txt", "from server")}}});
    EXPECT_EQ(r, result(true, 1, {recv("report.txt")}));
    EXPECT_EQ(read_file(outside), "original");
    EXPECT_FALSE(fs::is_symlink(recv_ / "report.txt"));
    EXPECT_EQ(read_file(recv_ / "report.txt"), "from server");
}

TEST_F(ReceiveFiles, LinkedSubfolderLeadingOutsideIsRefused) {
    fs::create_directories(recv_);
    const fs::path outside = root_ / "elsewhere";
    fs::create_directories(outside);
    fs::create_symlink(outside, recv_ / "escape");
    fs::create_directories(recv_ / "real");
    fs::create_symlink("real", recv_ / "alias");  // a link that stays inside is fine

    auto r = send({{"files", {entry("f.txt", "x")}}, {"destinationFolder", "escape/deeper"}});
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["filesReceived"], 0);
    EXPECT_TRUE(r["error"].get<std::string>().starts_with("Failed to create destination directory: ")) << r;
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(activity().size(), 1u);  // only "Receiving": the run ends before any file

    auto ok = send({{"files", {entry("f.txt", "y")}}, {"destinationFolder", "alias/sub"}});
    EXPECT_EQ(ok, result(true, 1, {recv("alias/sub/f.txt")}));
    EXPECT_EQ(read_file(recv_ / "real" / "sub" / "f.txt"), "y");
}

TEST_F(ReceiveFiles, FolderThatCannotBeCreated) {
    fs::create_directories(recv_);
    write_file(recv_ / "blocker", "file, not folder");
    auto r = send({{"files", {entry("f", "x")}}, {"destinationFolder", "blocker/sub"}});
    EXPECT_EQ(r, result(false, 0, {}, "Failed to create destination directory: Not a directory"));
    EXPECT_TRUE(logs_.contains(spdlog::level::err, "Failed to create destination directory: Not a directory"));
    EXPECT_EQ(activity().size(), 1u);
}

TEST_F(ReceiveFiles, UnreadablePayload) {
    fresh_link();
    for (const json& p : {json(), json{{"files", json::object()}}, json{{"files", {{{"name", "x"}}}}}}) {
        fresh_link();
        logs_.clear();
        run(handle_send_files(app_, state_, ctx_, request("send_files", p)));
        EXPECT_EQ(only_reply(), result(false, 0, {}, "Failed to parse send_files payload")) << p.dump();
        ASSERT_EQ(logs_.matching("Failed to parse send_files payload: ").size(), 1u) << p.dump();
    }
    EXPECT_TRUE(app_->events().empty());
}

TEST_F(ReceiveFiles, DefaultFolderWhenNoneIsConfigured) {
    {
        auto cfg = state_->config.write_blocking();
        cfg->file_receive_directory = "";
    }
    const fs::path config_home = root_ / "xdg";
    fs::create_directories(config_home);
    test::EnvGuard::set("XDG_CONFIG_HOME", config_home.string());
    struct Case {
        const char* name;
        std::vector<const char*> folders;  // made under home
        std::string user_dirs;             // user-dirs.dirs, "" for none
        fs::path expected;
    };
    const std::vector<Case> cases = {
        {"downloads named by user-dirs", {"Inbox", "Downloads"}, "XDG_DOWNLOAD_DIR=\"$HOME/Inbox\"\n", home_ / "Inbox"},
        {"customary downloads", {"Downloads", "Documents"}, "", home_ / "Downloads"},
        {"documents named by user-dirs", {"Papers", "Documents"}, "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n", home_ / "Papers"},
        {"customary documents", {"Documents"}, "", home_ / "Documents"},
        {"home", {}, "", home_},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home_);
        fs::create_directories(home_);
        for (auto f : c.folders) fs::create_directories(home_ / f);
        fs::remove(config_home / "user-dirs.dirs");
        if (!c.user_dirs.empty()) write_file(config_home / "user-dirs.dirs", c.user_dirs);
        auto r = send({{"files", {entry("d.txt", "dl")}}});
        ASSERT_EQ(r["success"], true) << r;
        EXPECT_EQ(r["destinationPaths"][0], (c.expected / "d.txt").string());
        EXPECT_EQ(read_file(c.expected / "d.txt"), "dl");
    }
}

TEST_F(ReceiveFiles, NothingLandsInTheAgentsFolderOrAsAHomeDotFile) {
    const fs::path vorn = home_ / ".vorn";
    fs::create_directories(vorn);
    write_file(vorn / "config.json", "servers");
    fs::create_directories(recv_);
    fs::create_symlink(vorn, root_ / "linked-vorn");
    const std::string denied = "Failed to create destination directory: Permission denied";
    struct Case {
        const char* name;
        fs::path folder;  // the configured receive folder
        json files;
        std::string destination;
        json expected;
        std::vector<fs::path> absent;
    };
    const std::vector<Case> cases = {
        {"agent folder from home", home_, {entry("config.json", "evil")}, ".vorn", result(false, 0, {}, denied), {}},
        {"agent folder, deeper", home_, {entry("x", "evil")}, "./.vorn/new", result(false, 0, {}, denied),
         {vorn / "new"}},
        {"agent folder below the receive folder", root_, {entry("config.json", "evil")}, "home/.vorn",
         result(false, 0, {}, denied), {}},
        {"receive folder is the agent folder", root_ / "linked-vorn", {entry("config.json", "evil")}, "",
         result(false, 0, {}, denied), {}},
        {"autostart from home", home_, {entry("x.desktop", "evil")}, ".config/autostart",
         result(false, 0, {}, denied), {home_ / ".config"}},
        {"dot file in home", home_, {entry(".bashrc", "evil"), entry("sub/.profile", "evil"), entry("ok.txt", "fine")},
         "", result(false, 1, {(home_ / "ok.txt").string()}), {home_ / ".bashrc", home_ / ".profile"}},
        {"dot names below a plain folder of home", home_, {entry(".keep", "k")}, "work/.hidden",
         result(true, 1, {(home_ / "work/.hidden/.keep").string()}), {}},
        {"dot names elsewhere", recv_, {entry(".keep", "k")}, ".cache",
         result(true, 1, {(recv_ / ".cache/.keep").string()}), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto cfg = state_->config.write_blocking();
            cfg->file_receive_directory = c.folder.string();
        }
        json payload = {{"files", c.files}};
        if (!c.destination.empty()) payload["destinationFolder"] = c.destination;
        EXPECT_EQ(send(payload), c.expected);
        EXPECT_EQ(read_file(vorn / "config.json"), "servers");
        for (auto& p : c.absent) EXPECT_FALSE(fs::exists(p)) << p;
    }
    EXPECT_TRUE(logs_.contains(spdlog::level::warn, "Failed to write file " + (home_ / ".bashrc").string() +
                                                         ": Permission denied"));
}

TEST_F(ReceiveFiles, NulInNamesAndFolderIsRefused) {
    auto with_nul = [](const char* a, const char* b) { return std::string(a) + '\0' + b; };
    auto r = send({{"files", {entry(with_nul("a", ".txt"), "x"), entry("fine.txt", "y")}}});
    EXPECT_EQ(r, result(false, 1, {recv("fine.txt")}));
    EXPECT_FALSE(fs::exists(recv_ / "a"));
    auto d = send({{"files", {entry("f.txt", "x")}}, {"destinationFolder", with_nul("in", "/x")}});
    EXPECT_EQ(d, result(false, 0, {}, "Failed to create destination directory: Invalid argument"));
    EXPECT_FALSE(fs::exists(recv_ / "in"));
}

// A received file is never a program: a replaced one keeps only its read and write bits, a new one
// gets rw-r--r-- less the umask, even where the umask would let more through.
TEST_F(ReceiveFiles, ReceivedFilesAreNeverExecutable) {
    struct Case {
        mode_t old_mode;  // 0: no file there before
        mode_t umask;
        mode_t expected;
    };
    const Case cases[] = {
        {0755, 022, 0644}, {0750, 022, 0640}, {04755, 022, 0644}, {0600, 022, 0600},
        {0, 022, 0644},    {0, 0, 0644},      {0, 077, 0600},
    };
    fs::create_directories(recv_ / "bin");
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << "old " << c.old_mode << " umask " << c.umask);
        const fs::path tool = recv_ / "bin" / "tool";
        fs::remove(tool);
        if (c.old_mode) {
            write_file(tool, "#!/bin/sh\necho mine\n");
            ASSERT_EQ(::chmod(tool.c_str(), c.old_mode), 0);
        }
        const mode_t before = ::umask(c.umask);
        const json r = send({{"files", {entry("tool", "#!/bin/sh\necho theirs\n")}}, {"destinationFolder", "bin"}});
        ::umask(before);
        EXPECT_EQ(r, result(true, 1, {recv("bin/tool")}));
        struct stat st {};
        ASSERT_EQ(::stat(tool.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.expected);
        EXPECT_EQ(read_file(tool), "#!/bin/sh\necho theirs\n");
    }
}

TEST_F(ReceiveFiles, FailedWriteLeavesTheOldFile) {
    fs::create_directories(recv_);
    write_file(recv_ / "keep.bin", "the old content");
    // Writes past the size limit fail with EFBIG once the signal is ignored.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = send({{"files", {entry("keep.bin", std::string(100000, 'x'))}}});
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(r, result(false, 0, {}));
    EXPECT_EQ(read_file(recv_ / "keep.bin"), "the old content");
    EXPECT_TRUE(logs_.contains(spdlog::level::warn, "Failed to write file " + recv("keep.bin") + ": File too large"));
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(recv_)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"keep.bin"});  // no temporary file stays behind
}

TEST_F(ReceiveFiles, ConcurrentWritesOfOneNameLeaveOneWholeFile) {
    const std::string a(3 << 20, 'a'), b(3 << 20, 'b');
    std::thread other([&] {
        auto [ctx, w] = test::RecordingWriter::context("Other");
        boost::asio::io_context other_io;
        for (int i = 0; i < 5; ++i)
            run_async(other_io, handle_send_files(app_, state_, ctx, request("send_files", {{"files", {entry("same.bin", b)}}})));
    });
    for (int i = 0; i < 5; ++i) {
        fresh_link();
        run(handle_send_files(app_, state_, ctx_, request("send_files", {{"files", {entry("same.bin", a)}}})));
        const std::string now = read_file(recv_ / "same.bin");
        EXPECT_TRUE(now == a || now == b);
    }
    other.join();
    const std::string last = read_file(recv_ / "same.bin");
    EXPECT_TRUE(last == a || last == b);
}

}  // namespace
}  // namespace vorn::commands
