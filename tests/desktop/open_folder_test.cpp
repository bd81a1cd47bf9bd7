// open_folder: folders go to xdg-open as written; files are revealed by the file manager over
// D-Bus (dbus-send stand-in) or by opening their folder, and are never opened themselves.
#include "desktop_fixture.hpp"

namespace vorn::test {
namespace {

class OpenFolder : public DesktopFixture {
protected:
    void SetUp() override {
        DesktopFixture::SetUp();
        tool("xdg-open");
        work_ = dir_ / "work dir";
        fs::create_directories(work_);
    }
    fs::path work_;
};

TEST_F(OpenFolder, FolderIsOpenedAsWritten) {
    const std::string path = work_.string() + "/";
    auto r = run("open_folder", {{"path", path}});
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.output, R"({"data":{"isFile":false,"path":")" + path + R"("},"message":"Opened folder: )" + path + R"("})");
    ASSERT_TRUE(wait_calls("xdg-open", 1));
    EXPECT_EQ(calls("xdg-open"), (std::vector<std::vector<std::string>>{{path}}));
    auto acts = activity();
    ASSERT_EQ(acts.size(), 1u);
    EXPECT_EQ(acts[0]["detail"], "[Desktop] open_folder → " + path);
    EXPECT_EQ(acts[0]["server"], "Lab");
    EXPECT_TRUE(logs_.contains(spdlog::level::info, "Opening in file manager: " + path));
}

TEST_F(OpenFolder, FileIsShownByTheFileManagerAndNeverOpened) {
    tool("dbus-send");
    const fs::path file = work_ / "notes, draft #1.sh";
    write_file(file, "#!/bin/sh\ntouch ran\n");
    ::chmod(file.c_str(), 0755);
    // Relative to the working folder: the file manager is given the absolute path.
    fs::current_path(dir_);
    auto r = run("open_folder", {{"path", "work dir/notes, draft #1.sh"}});
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.output,
              R"({"data":{"isFile":true,"path":"work dir/notes, draft #1.sh"},)"
              R"("message":"Opened folder and highlighted file: work dir/notes, draft #1.sh"})");
    ASSERT_EQ(calls("dbus-send").size(), 1u);
    EXPECT_EQ(calls("dbus-send")[0],
              (std::vector<std::string>{"--session", "--print-reply", "--dest=org.freedesktop.FileManager1",
                                        "--type=method_call", "/org/freedesktop/FileManager1",
                                        "org.freedesktop.FileManager1.ShowItems",
                                        "array:string:file://" + dir_.string() + "/work%20dir/notes%2C%20draft%20%231.sh",
                                        "string:"}));
    // A folder opened after it reaches xdg-open, which then holds that one call only: had the
    // file been opened, its call would have been recorded first.
    const std::string folder = work_.string() + "/";
    ASSERT_TRUE(run("open_folder", {{"path", folder}}).success);
    ASSERT_TRUE(wait_calls("xdg-open", 1));
    EXPECT_EQ(calls("xdg-open"), (std::vector<std::vector<std::string>>{{folder}}));
}

TEST_F(OpenFolder, WithoutAFileManagerTheFilesFolderIsOpened) {
    tool("dbus-send", "echo 'Error org.freedesktop.DBus.Error.ServiceUnknown' >&2; exit 1");
    const fs::path file = work_ / "setup.desktop";
    write_file(file, "[Desktop Entry]\nExec=touch ran\n");
    auto r = run("open_folder", {{"path", file.string()}});
    ASSERT_TRUE(r.success) << r.error;
    ASSERT_TRUE(wait_calls("xdg-open", 1));
    EXPECT_EQ(calls("xdg-open"), (std::vector<std::vector<std::string>>{{work_.string()}}));

    // No dbus-send at all: the same.
    fs::remove(bin_ / "dbus-send");
    forget("xdg-open");
    r = run("open_folder", {{"path", file.string()}});
    ASSERT_TRUE(r.success) << r.error;
    ASSERT_TRUE(wait_calls("xdg-open", 1));
    EXPECT_EQ(calls("xdg-open"), (std::vector<std::vector<std::string>>{{work_.string()}}));
}

TEST_F(OpenFolder, BackslashInANameIsReportedAsASlash) {
    tool("dbus-send");
    const fs::path file = work_ / "a\\b.txt";
    write_file(file, "x");
    auto r = run("open_folder", {{"path", file.string()}});
    ASSERT_TRUE(r.success) << r.error;
    const std::string shown = work_.string() + "/a/b.txt";
    EXPECT_EQ(r.output, R"({"data":{"isFile":true,"path":")" + shown +
                            R"("},"message":"Opened folder and highlighted file: )" + shown + R"("})");
}

TEST_F(OpenFolder, Refusals) {
    const std::vector<std::pair<json, std::string>> cases = {
        {nullptr, "Missing required arg: path (file or folder path to reveal in Explorer)"},
        {{{"path", 7}}, "Missing required arg: path (file or folder path to reveal in Explorer)"},
        {{{"path", ""}}, "Path does not exist: "},
        {{{"path", (dir_ / "nope").string()}}, "Path does not exist: " + (dir_ / "nope").string()},
        // The NUL would cut the name short to the system: it names no existing path.
        {{{"path", work_.string() + std::string("\0/x", 3)}}, "Path does not exist: " + work_.string() + std::string("\0/x", 3)},
    };
    for (const auto& [args, error] : cases) {
        app_->clear();
        auto r = run("open_folder", args);
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.error, error) << args.dump();
        EXPECT_EQ(activity().size(), args.is_object() && args["path"].is_string() ? 1u : 0u) << args.dump();
    }
    fs::remove(bin_ / "xdg-open");
    auto r = run("open_folder", {{"path", work_.string()}});
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "Failed to open file manager: No such file or directory");
    EXPECT_TRUE(logs_.contains(spdlog::level::err, "Failed to open file manager: No such file or directory"));
}

}  // namespace
}  // namespace vorn::test
