// watch_files against real folders: matches, time-outs, argument defaults and a folder that
// appears while the watch runs.
#include "commands/file_ops.hpp"
#include "file_fixture.hpp"

#include <thread>

namespace vorn::commands {
namespace {

using nlohmann::json;
using test::set_mtime;
using test::write_file;
using namespace std::chrono_literals;

constexpr const char* kHint =
    "No file matched the glob within timeoutMs. The download may have failed, the glob may be wrong, or the file "
    "landed before this watch call started (since defaults to NOW — pass an explicit `since` if you want to detect "
    "a file that may have already arrived).";

class FolderWatch : public test::FileTest {
protected:
    void SetUp() override {
        FileTest::SetUp();
        dir_ = root_ / "dl";
        test::fs::create_directories(dir_);
    }
    json watch(json args) {
        fresh_link();
        app_->clear();
        run(cmd_watch_files(app_, ctx_, request("command", json::object(), "w-1"), std::move(args)));
        return only_reply();
    }
    static json output(const json& reply) { return json::parse(reply["output"].get<std::string>()); }
    test::fs::path dir_;
};

TEST_F(FolderWatch, MatchReportsTheNewestFile) {
    write_file(dir_ / "a.zip", "aa");
    write_file(dir_ / "b.zip", "bbb");
    write_file(dir_ / "c.txt", "c");
    set_mtime(dir_ / "a.zip", 1700000100);
    set_mtime(dir_ / "b.zip", 1700000200);
    set_mtime(dir_ / "c.txt", 1700000300);
    auto reply = watch({{"path", dir_.string()}, {"glob", "*.zip"}, {"since", 1700000000}, {"timeoutMs", 0}});
    ASSERT_EQ(reply["success"], true);
    EXPECT_EQ(reply["error"], "");
    const auto out = output(reply);
    const auto elapsed = out["data"]["elapsedMs"].get<std::uint64_t>();
    const std::string d = dir_.string();
    EXPECT_EQ(reply["output"].get<std::string>(),
              R"({"data":{"elapsedMs":)" + std::to_string(elapsed) +
                  R"(,"file":{"mtime":1700000200.0,"name":"b.zip","path":")" + d +
                  R"(/b.zip","size":3},"glob":"*.zip","ok":true,"path":")" + d + R"("},"message":"match found"})");
    ASSERT_EQ(activity().size(), 1u);
    EXPECT_EQ(activity()[0], "[Desktop] watch_files matched " + d + "/b.zip after " + std::to_string(elapsed) + "ms");
    EXPECT_FALSE(app_->events()[0].payload.contains("server"));
    EXPECT_TRUE(logs_.contains(spdlog::level::info, "[desktop] watch_files path=" + d +
                                                        " glob=*.zip since=1700000000s timeoutMs=0 pollMs=1000"));
}

TEST_F(FolderWatch, WithoutSinceAnOlderFileIsNotFoundAndTimeZeroGivesTheTimeout) {
    write_file(dir_ / "there.pdf", "x");
    set_mtime(dir_ / "there.pdf", 1700000000);
    auto reply = watch({{"path", dir_.string()}, {"timeoutMs", 0}});
    ASSERT_EQ(reply["success"], true);
    const auto out = output(reply);
    const auto elapsed = out["data"]["elapsedMs"].get<std::uint64_t>();
    const std::string d = dir_.string();
    EXPECT_EQ(reply["output"].get<std::string>(), R"({"data":{"_hint":)" + json(kHint).dump() +
                                                       R"(,"elapsedMs":)" + std::to_string(elapsed) +
                                                       R"(,"error":"timeout","glob":"*","ok":false,"path":")" + d +
                                                       R"("},"message":"timeout"})");
    ASSERT_EQ(activity().size(), 1u);
    EXPECT_EQ(activity()[0], "[Desktop] watch_files TIMEOUT after " + std::to_string(elapsed) + "ms (path=" + d +
                                 ", glob=*)");
}

TEST_F(FolderWatch, FutureFileMatchesAtOnce) {
    write_file(dir_ / "later.bin", "x");
    set_mtime(dir_ / "later.bin", 4102444800);  // 2100-01-01
    auto out = output(watch({{"path", dir_.string()}, {"timeoutMs", 0}}));
    EXPECT_EQ(out["data"]["ok"], true);
    EXPECT_EQ(out["data"]["file"]["name"], "later.bin");
}

TEST_F(FolderWatch, FolderCreatedDuringTheWatch) {
    const auto later = root_ / "later";
    std::thread maker([&] {
        std::this_thread::sleep_for(300ms);
        test::fs::create_directories(later);
        write_file(later / "arrived.iso", "iso");
    });
    auto reply = watch({{"path", later.string()}, {"glob", "*.iso"}, {"timeoutMs", 10000}, {"pollMs", 0}});
    maker.join();
    auto out = output(reply);
    EXPECT_EQ(out["message"], "match found");
    EXPECT_EQ(out["data"]["file"]["name"], "arrived.iso");
    auto lines = logs_.matching("[desktop] watch_files path=" + later.string() + " glob=*.iso since=");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("s timeoutMs=10000 pollMs=100")) << lines[0];
}

TEST_F(FolderWatch, ArgumentDefaultsAndLimits) {
    write_file(dir_ / "f", "1");
    set_mtime(dir_ / "f", 1000);
    struct Case {
        json timeout, poll;
        const char* logged;
    };
    const Case cases[] = {
        {json(3600000), json(100), "timeoutMs=600000 pollMs=100"},
        {json("5000"), json(0), "timeoutMs=60000 pollMs=100"},
        {json(-1), json(50), "timeoutMs=60000 pollMs=100"},
        {json(1.5), json(250.0), "timeoutMs=60000 pollMs=1000"},
        {json(), json(18446744073709551615ull), "timeoutMs=60000 pollMs=18446744073709551615"},
        {json(0), json(), "timeoutMs=0 pollMs=1000"},
    };
    for (const auto& c : cases) {
        logs_.clear();
        json args = {{"path", dir_.string()}, {"since", 999}, {"glob", json(7)}};
        if (!c.timeout.is_null()) args["timeoutMs"] = c.timeout;
        if (!c.poll.is_null()) args["pollMs"] = c.poll;
        auto out = output(watch(args));
        EXPECT_EQ(out["message"], "match found") << args.dump();
        EXPECT_EQ(out["data"]["glob"], "*");
        EXPECT_TRUE(logs_.contains("[desktop] watch_files path=" + dir_.string() + " glob=* since=999s " + c.logged))
            << args.dump();
    }
}

TEST_F(FolderWatch, HugePauseEndsAfterOneListingWithoutWrapping) {
    auto reply = watch({{"path", dir_.string()}, {"timeoutMs", 600000}, {"pollMs", 18446744073709551615ull}});
    EXPECT_EQ(output(reply)["message"], "timeout");
}

TEST_F(FolderWatch, MissingPathIsRefused) {
    for (const json& args : {json(), json::object(), json{{"path", ""}}, json{{"path", 1}}}) {
        auto reply = watch(args);
        EXPECT_EQ(reply, (json{{"error", "Missing required arg: path"}, {"output", ""}, {"success", false}}))
            << args.dump();
        EXPECT_TRUE(app_->events().empty());
    }
}

}  // namespace
}  // namespace vorn::commands
