// The desktop dispatcher's table, its answer to unknown names, the commands that only answer here,
// and the folder commands it hands to the commands room.
#include "desktop_fixture.hpp"

namespace vorn::test {
namespace {

using Dispatch = DesktopFixture;

TEST_F(Dispatch, NamesOutsideTheTableAreUnknown) {
    for (const std::string name : {"desktop_open_url", "Open_URL", "open_url ", "", "caption", "screenshot"}) {
        auto r = run(name, {{"url", "https://a.test"}});
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.output, "");
        EXPECT_EQ(r.error, "Unknown desktop command: " + name);
        EXPECT_TRUE(logs_.contains(spdlog::level::warn, "Unknown desktop command: " + name));
    }
    EXPECT_EQ(run("x").raw, R"({"type":"command_result","id":"req-1","payload":{"error":"Unknown desktop command: x","output":"","success":false}})");
}

struct Case {
    std::string command;
    json args;
    bool success;
    std::string output;
    std::string error;
};

TEST_F(Dispatch, WindowsOnlyCommandsAnswerExactly) {
    const std::string hwnd_or_title =
        "Missing required arg: hwnd (integer) OR titleContains (string, case-insensitive substring)";
    const std::vector<Case> cases = {
        {"bring_to_front", nullptr, false, "", hwnd_or_title},
        {"bring_to_front", {{"hwnd", 1.5}}, false, "", hwnd_or_title},
        {"bring_to_front", {{"hwnd", "12"}}, false, "", hwnd_or_title},
        {"bring_to_front", {{"hwnd", 1e3}}, false, "", hwnd_or_title},
        {"bring_to_front", {{"hwnd", 18446744073709551615ull}}, false, "", hwnd_or_title},
        {"bring_to_front", {{"titleContains", ""}}, false, "", "bring_to_front only supported on Windows"},
        {"bring_to_front", {{"hwnd", -5}, {"state", 3}}, false, "", "bring_to_front only supported on Windows"},
        {"set_window_state", {{"hwnd", 1}}, false, "",
         "Missing required arg: state (maximize, minimize, restore, show, hide)"},
        {"set_window_state", {{"state", "maximize"}}, false, "",
         "Missing required arg: hwnd (integer) OR titleContains (string)"},
        {"set_window_state", {{"hwnd", 1}, {"state", "sideways"}}, false, "", "set_window_state only supported on Windows"},
        {"set_window_state", {{"titleContains", "x"}, {"state", ""}}, false, "",
         "set_window_state only supported on Windows"},
        {"install_node", nullptr, true,
         R"({"data":{"error":"desktop_install_node is Windows-only (uses winget). On macOS install Node manually from )"
         R"(https://nodejs.org/en/download or via `brew install node`.","errorCode":"platform_unsupported","ok":false},)"
         R"("message":"unsupported"})",
         ""},
        {"install_kicad", {{"anything", true}}, true,
         R"({"data":{"error":"desktop_install_kicad is Windows-only (uses winget). On macOS install KiCad manually from )"
         R"(https://www.kicad.org/download/macos/.","errorCode":"platform_unsupported","ok":false},"message":"unsupported"})",
         ""},
    };
    for (const auto& c : cases) {
        auto r = run(c.command, c.args);
        EXPECT_EQ(r.success, c.success) << c.command << " " << c.args.dump();
        EXPECT_EQ(r.output, c.output) << c.command << " " << c.args.dump();
        EXPECT_EQ(r.error, c.error) << c.command << " " << c.args.dump();
    }
    EXPECT_TRUE(logs_.contains(spdlog::level::warn, "bring_to_front failed: bring_to_front only supported on Windows"));
    EXPECT_TRUE(
        logs_.contains(spdlog::level::warn, "set_window_state failed: set_window_state only supported on Windows"));
    EXPECT_TRUE(activity().empty());
}

TEST_F(Dispatch, FolderCommandsAreServedByTheFolderOperations) {
    write_file(home_ / "drop" / "a.txt", "abc");
    auto r = run("list_files", {{"path", "~/drop"}, {"glob", "*.txt"}});
    ASSERT_TRUE(r.success) << r.error;
    auto out = r.output_json();
    EXPECT_EQ(out["message"], "Found 1 files");
    EXPECT_EQ(out["data"]["path"], (home_ / "drop").string());
    EXPECT_EQ(out["data"]["files"][0]["name"], "a.txt");

    r = run("watch_files", {{"glob", "*"}});
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "Missing required arg: path");
}

}  // namespace
}  // namespace vorn::test
