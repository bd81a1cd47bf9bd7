// pull_files on real files: the per-path error table, the warning boundary, the cap and the
// agent's own configuration folder.
#include "commands/file_handler.hpp"
#include "core/base64.hpp"
#include "file_fixture.hpp"
#include "support/text_helpers.hpp"

#include <sys/stat.h>

namespace vorn::commands {
namespace {

using nlohmann::json;
using test::write_file;
namespace fs = std::filesystem;

using test::b64;

void make_sparse(const fs::path& p, std::uint64_t size) {
    write_file(p, "");
    fs::resize_file(p, size);
}

class PullFiles : public test::FileTest {
protected:
    json pull(std::vector<std::string> paths) { return pull_payload({{"files", paths}}); }
    json pull_payload(json payload) {
        fresh_link();
        run(handle_pull_files(app_, state_, ctx_, request("pull_files", std::move(payload))));
        auto r = replies();
        EXPECT_EQ(r.size(), 1u);
        if (r.empty()) return json();
        EXPECT_EQ(r.back()["type"], "pull_files_result");
        EXPECT_EQ(r.back()["id"], "req-1");
        return r.back()["payload"];
    }
    static json file_entry(const std::string& content, const std::string& name, const std::string& path) {
        return {{"data", b64(content)}, {"name", name}, {"path", path}, {"size", content.size()}};
    }
};

TEST_F(PullFiles, ReadsFilesAndListsEachFailure) {
    const fs::path d = root_ / "src";
    fs::create_directories(d / "folder");
    write_file(d / "a.txt", "hello");
    fs::create_directories(d / "...");
    write_file(d / "..." / "dots", "...");
    write_file(d / "empty", "");
    fs::create_symlink(d / "a.txt", d / "link.txt");
    ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
    const std::string D = d.string();

    struct Case {
        std::string path;
        std::optional<json> entry;  // read, or else
        std::string error;          // this message
    };
    const std::vector<Case> cases = {
        {D + "/a.txt", file_entry("hello", "a.txt", D + "/a.txt"), ""},
        {D + "/link.txt", file_entry("hello", "link.txt", D + "/link.txt"), ""},
        {D + "/empty", json{{"data", ""}, {"name", "empty"}, {"path", D + "/empty"}, {"size", 0}}, ""},
        {D + "/./a.txt", file_entry("hello", "a.txt", D + "/./a.txt"), ""},
        {D + "/.../dots", file_entry("...", "dots", D + "/.../dots"), ""},
        {"docs/a.txt", {}, "Rejected relative path 'docs/a.txt' — only absolute paths allowed"},
        {"C:\\x\\a.txt", {}, "Rejected relative path 'C:\\x\\a.txt' — only absolute paths allowed"},
        {D + "/../src/a.txt", {}, "Rejected path traversal in '" + D + "/../src/a.txt'"},
        {D + "/missing", {}, "Cannot access '" + D + "/missing': No such file or directory"},
        {D + "/folder", {}, "'" + D + "/folder' is not a file"},
        {D + "/fifo", {}, "'" + D + "/fifo' is not a file"},
        {"/dev/null", {}, "'/dev/null' is not a file"},
        {D + std::string("/a.txt\0.png", 11), {}, "Cannot access '" + D + std::string("/a.txt\0.png", 11) + "': Invalid argument"},
    };
    for (const auto& c : cases) {
        logs_.clear();
        auto r = pull({c.path});
        if (c.entry) {
            EXPECT_EQ(r, (json{{"error", nullptr}, {"files", {*c.entry}}, {"success", true}})) << c.path;
        } else {
            EXPECT_EQ(r, (json{{"error", c.error}, {"files", json::array()}, {"success", false}})) << c.path;
            EXPECT_TRUE(logs_.contains(spdlog::level::warn, c.error)) << c.path;
        }
    }
}

TEST_F(PullFiles, MixedRequestKeepsOrderAndJoinsErrors) {
    write_file(root_ / "x\\y.txt", "xy");
    const std::string good = (root_ / "x\\y.txt").string();
    auto r = pull({"rel", good, "/nope/../x"});
    const std::string errors = "Rejected relative path 'rel' — only absolute paths allowed; Rejected path traversal in '/nope/../x'";
    EXPECT_EQ(r, (json{{"error", errors},
                       {"files", {file_entry("xy", "x\\y.txt", (root_ / "x/y.txt").string())}},
                       {"success", false}}));
    EXPECT_TRUE(logs_.contains(spdlog::level::info,
                               "[Lab] Pull request for 3 file(s): [\"rel\", \"" + root_.string() +
                                   "/x\\\\y.txt\", \"/nope/../x\"]"));
    EXPECT_TRUE(logs_.contains(spdlog::level::info, "[Lab] Read file '" + good + "' (2 bytes)"));
    EXPECT_TRUE(logs_.contains(spdlog::level::info, "[Lab] Pull complete: 1/3 files read, errors: " + errors));
}

TEST_F(PullFiles, EmptyListAndUnreadablePayload) {
    EXPECT_EQ(pull({}), (json{{"error", nullptr}, {"files", json::array()}, {"success", true}}));
    EXPECT_TRUE(logs_.contains("[Lab] Pull request for 0 file(s): []"));
    EXPECT_TRUE(logs_.contains("[Lab] Pull complete: 0/0 files read"));

    auto r = pull_payload(json{{"files", "not a list"}});
    ASSERT_EQ(r["success"], false);
    const std::string text = r["error"];
    EXPECT_TRUE(text.starts_with("Failed to parse pull_files payload: ")) << text;
    EXPECT_TRUE(logs_.contains(spdlog::level::err, text));
}

TEST_F(PullFiles, LargeFileWarningBoundary) {
    make_sparse(root_ / "exact", 10485760);
    make_sparse(root_ / "over", 10485761);
    auto r = pull({(root_ / "exact").string(), (root_ / "over").string()});
    EXPECT_EQ(r["success"], true);
    EXPECT_EQ(r["files"][0]["size"], 10485760);
    EXPECT_EQ(r["files"][1]["size"], 10485761);
    EXPECT_EQ(logs_.matching("Large file warning").size(), 1u);
    EXPECT_TRUE(logs_.contains(spdlog::level::warn, "Large file warning: '" + (root_ / "over").string() + "' is 10 MB"));
}

TEST_F(PullFiles, CapAnswersTheFileTooLargeInsteadOfReadingOn) {
    core::Timings t;
    t.pull_files_max_bytes = 1000;
    core::set_timings(t);
    make_sparse(root_ / "at-cap", 1000);
    make_sparse(root_ / "over-cap", 1001);
    auto r = pull({(root_ / "at-cap").string(), (root_ / "over-cap").string()});
    EXPECT_EQ(r["files"].size(), 1u);
    EXPECT_EQ(r["files"][0]["size"], 1000);
    EXPECT_EQ(r["error"], "Failed to read '" + (root_ / "over-cap").string() + "': File too large");
    // Pseudo-files report size 0: they are read to their end, and the cap holds for them too.
    auto maps = pull({"/proc/self/maps"});
    EXPECT_EQ(maps["error"], "Failed to read '/proc/self/maps': File too large");
    core::set_timings(core::Timings{});
    auto status = pull({"/proc/self/status"});
    ASSERT_EQ(status["success"], true);
    EXPECT_GT(status["files"][0]["size"].get<std::uint64_t>(), 0u);
}

TEST_F(PullFiles, OneBudgetCoversTheWholeRequest) {
    core::Timings t;
    t.pull_files_max_bytes = 1000;
    t.pull_files_request_bytes = 2500;
    core::set_timings(t);
    for (const char* n : {"a", "b", "c"}) write_file(root_ / n, std::string(1000, *n));
    write_file(root_ / "small", std::string(500, 's'));
    write_file(root_ / "empty", "");
    auto p = [&](const char* n) { return (root_ / n).string(); };
    // The same file named twice counts twice; once the budget is spent only what fits is read.
    auto r = pull({p("a"), p("a"), p("c"), p("b"), p("small"), p("empty")});
    ASSERT_EQ(r["files"].size(), 4u) << r;
    EXPECT_EQ(r["files"][0]["path"], p("a"));
    EXPECT_EQ(r["files"][1]["path"], p("a"));
    EXPECT_EQ(r["files"][2]["path"], p("small"));
    EXPECT_EQ(r["files"][3]["path"], p("empty"));
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["error"], "Failed to read '" + p("c") + "': File too large; Failed to read '" + p("b") +
                              "': File too large");
    // The next request starts with a whole budget.
    EXPECT_EQ(pull({p("c"), p("b")})["success"], true);
}

TEST_F(PullFiles, AgentsOwnConfigurationIsRefused) {
    const fs::path vorn = home_ / ".vorn";
    fs::create_directories(vorn / "sub");
    write_file(vorn / "config.json", R"({"servers":[{"auth_token":"secret"}]})");
    write_file(vorn / "sub" / "deep.txt", "deep");
    fs::create_symlink(vorn / "config.json", root_ / "innocent.json");
    fs::create_hard_link(vorn / "config.json", root_ / "hardlink.json");
    fs::create_symlink(vorn, root_ / "dirlink");
    const std::string via_proc = "/proc/self/root" + (vorn / "config.json").string();
    const std::vector<std::string> paths = {(vorn / "config.json").string(), (root_ / "innocent.json").string(),
                                            (root_ / "hardlink.json").string(), (root_ / "dirlink" / "config.json").string(),
                                            (vorn / "sub" / "deep.txt").string(), via_proc};
    for (const auto& p : paths) {
        auto r = pull({p});
        EXPECT_EQ(r, (json{{"error", "Failed to read '" + p + "': Permission denied"}, {"files", json::array()}, {"success", false}}))
            << p;
    }
    // A file beside the folder is not affected.
    write_file(home_ / "notes.txt", "n");
    EXPECT_EQ(pull({(home_ / "notes.txt").string()})["success"], true);
}

}  // namespace
}  // namespace vorn::commands
