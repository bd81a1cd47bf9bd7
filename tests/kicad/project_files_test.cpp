// Reading a project folder's KiCad files: which entries count, what a file object holds, the
// size limit, and the project name taken from the path.
#include "commands/file_fixture.hpp"
#include "core/base64.hpp"
#include "core/timings.hpp"
#include "kicad/project_files.hpp"
#include "kicad/project_push.hpp"
#include "support/text_helpers.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace vorn::kicad {
namespace {

using nlohmann::json;
using test::write_file;
namespace fs = std::filesystem;

using test::b64;

json file_object(const std::string& name, const std::string& content) {
    return {{"data", b64(content)}, {"name", name}, {"path", name}, {"size", content.size()}};
}

std::vector<json> by_name(std::vector<json> files) {
    std::sort(files.begin(), files.end(), [](const json& a, const json& b) { return a["name"] < b["name"]; });
    return files;
}

class ProjectFiles : public test::FileTest {};

TEST_F(ProjectFiles, CollectsTheRegularKiCadFilesDirectlyInTheFolder) {
    const fs::path d = root_ / "proj";
    fs::create_directories(d / "sub");
    fs::create_directories(d / "folder.kicad_pcb");
    const std::string binary("pcb\0\xff\x01 data", 11);
    write_file(d / "board.kicad_pcb", binary);
    write_file(d / "top.kicad_sch", "(kicad_sch)");
    write_file(d / "proj.kicad_pro", "{}");
    write_file(d / "empty.kicad_sch", "");
    write_file(d / "v1.2.kicad_pcb", "two dots");
    write_file(d / "bad\xff.kicad_pcb", "odd name");
    // Never pushed: other extensions and letter cases, a dot-only name, nested files.
    write_file(d / "BOARD.KICAD_PCB", "x");
    write_file(d / "board.kicad_pcb.bak", "x");
    write_file(d / ".kicad_pcb", "x");
    write_file(d / "notes.txt", "x");
    write_file(d / "sub" / "inner.kicad_pcb", "x");
    // Pushed: links to regular files inside the project folder, by full path or relative, into a
    // subfolder too (pushed under the link's name).
    fs::create_symlink(d / "top.kicad_sch", d / "alias.kicad_sch");
    fs::create_symlink("sub/inner.kicad_pcb", d / "rel.kicad_pcb");
    // Never pushed, each named once in a warning: links that leave the folder, however they do.
    fs::create_directories(home_ / ".ssh");
    write_file(home_ / ".ssh" / "id_ed25519", "PRIVATE KEY");
    fs::create_directories(home_ / ".vorn");
    write_file(home_ / ".vorn" / "config.json", R"({"servers":[]})");
    write_file(root_ / "beside.kicad_sch", "next to the project");
    fs::create_symlink(home_ / ".ssh" / "id_ed25519", d / "key.kicad_pcb");
    fs::create_symlink(home_ / ".vorn" / "config.json", d / "cfg.kicad_pro");
    fs::create_symlink("../beside.kicad_sch", d / "up.kicad_sch");
    fs::create_symlink("sub/../../beside.kicad_sch", d / "roundabout.kicad_sch");
    // Never pushed, silently: special files, links to them or to folders, dangling links.
    fs::create_symlink(d / "gone", d / "dangling.kicad_pcb");
    ASSERT_EQ(::mkfifo((d / "pipe.kicad_sch").c_str(), 0600), 0);
    fs::create_symlink("pipe.kicad_sch", d / "to-pipe.kicad_sch");
    fs::create_symlink("sub", d / "to-folder.kicad_pcb");

    const std::vector<json> expected{file_object("alias.kicad_sch", "(kicad_sch)"),
                                     file_object("bad\xef\xbf\xbd.kicad_pcb", "odd name"),
                                     file_object("board.kicad_pcb", binary),
                                     json{{"data", ""}, {"name", "empty.kicad_sch"}, {"path", "empty.kicad_sch"}, {"size", 0}},
                                     file_object("proj.kicad_pro", "{}"),
                                     file_object("rel.kicad_pcb", "x"),
                                     file_object("top.kicad_sch", "(kicad_sch)"),
                                     file_object("v1.2.kicad_pcb", "two dots")};
    EXPECT_EQ(by_name(collect_project_files(d.string())), expected);
    // A trailing slash names the same folder; so does a link to it.
    EXPECT_EQ(by_name(collect_project_files(d.string() + "/")), expected);
    fs::create_symlink(d, root_ / "proj-link");
    EXPECT_EQ(by_name(collect_project_files((root_ / "proj-link").string())), expected);

    auto warned = logs_.matching("Project watch: skipped link");
    std::sort(warned.begin(), warned.end());
    std::vector<std::string> once;
    for (auto* name : {"cfg.kicad_pro", "key.kicad_pcb", "roundabout.kicad_sch", "up.kicad_sch"})
        once.push_back("Project watch: skipped link " + (d / name).string() +
                       " — its target is outside the project folder");
    EXPECT_EQ(warned.size(), once.size() + 4) << "one warning per link and folder path, not per collection";
    for (const auto& w : once) EXPECT_EQ(std::count(warned.begin(), warned.end(), w), 1) << w;
    EXPECT_TRUE(logs_.contains(spdlog::level::warn, once[0]));
}

TEST_F(ProjectFiles, AFileOverTheWholeFilePullLimitIsLeftOutWithALogLine) {
    core::Timings t;
    t.pull_files_max_bytes = 8;
    core::set_timings(t);
    const fs::path d = root_ / "proj";
    fs::create_directories(d);
    write_file(d / "fits.kicad_pcb", "12345678");
    write_file(d / "big.kicad_pcb", "123456789");

    EXPECT_EQ(collect_project_files(d.string()), (std::vector<json>{file_object("fits.kicad_pcb", "12345678")}));
    EXPECT_EQ(logs_.matching("Project watch: skipped"),
              (std::vector<std::string>{"Project watch: skipped " + (d / "big.kicad_pcb").string() +
                                        " — larger than 8 bytes"}));
    EXPECT_TRUE(logs_.contains(spdlog::level::warn,
                               "Project watch: skipped " + (d / "big.kicad_pcb").string() + " — larger than 8 bytes"));
}

TEST_F(ProjectFiles, AFolderThatCannotBeListedGivesNoFiles) {
    write_file(root_ / "plain.kicad_pcb", "x");
    for (const std::string& p : {(root_ / "missing").string(), (root_ / "plain.kicad_pcb").string(), std::string(),
                                 root_.string() + std::string("\0/x", 3)})
        EXPECT_TRUE(collect_project_files(p).empty()) << p;
}

TEST(ProjectName, IsTheLastComponentOfThePath) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/home/u/amp", "amp"},  {"/home/u/amp/", "amp"}, {"amp", "amp"},         {"//a//b//", "b"},
        {"/a/b/.", "b"},         {"/", "unknown"},        {"", "unknown"},        {"/a/..", "unknown"},
        {".", "unknown"},        {"..", "unknown"},       {"/a/b\xff", "b\xef\xbf\xbd"},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(project_name(path), name) << path;
}

TEST(ProjectUpdateMessage, CarriesTheSixKeysInByteOrder) {
    auto msg = project_update_message("/", {file_object("a.kicad_pcb", "A")}, {"a.kicad_pcb"});
    EXPECT_EQ(msg.type, "project_watch_update");
    EXPECT_EQ(msg.id.size(), 36u);
    auto text = msg.to_text();
    ASSERT_TRUE(text);
    const std::string ts = msg.payload["timestamp"];
    EXPECT_EQ(*text, R"({"type":"project_watch_update","id":")" + msg.id +
                         R"(","payload":{"changedFiles":["a.kicad_pcb"],"files":[{"data":"QQ==","name":"a.kicad_pcb",)"
                         R"("path":"a.kicad_pcb","size":1}],"projectName":"unknown","projectPath":"/","timestamp":")" +
                         ts + R"(","trigger":"file_changed"}})");
    EXPECT_NE(project_update_message("/", {}, {}).id, msg.id);
}

}  // namespace
}  // namespace vorn::kicad
