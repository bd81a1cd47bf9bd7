#include "core/config.hpp"
#include "support/text_helpers.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

using namespace vorn::core;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {


const char* kServer = R"({"id":"s1","name":"One","url":"wss://a.example/ws","auth_token":"t","auto_connect":true,"enabled":true})";

TEST(ConfigRecords, StrictRefusals) {
    const auto app = vorn::test::error_text_of(read_app_config);
    const auto server = vorn::test::error_text_of(read_server_entry);
    const auto watch = vorn::test::error_text_of(read_project_watch);
    const auto mode = vorn::test::error_text_of(read_update_mode);
    struct Case {
        const std::function<std::string(const json&)>* read;
        std::string input;
        const char* error;
    };
    const Case cases[] = {
        {&app, R"({"servers":[],"kicad_library_paths":[]})", "missing field `file_receive_directory`"},
        {&app, R"({"kicad_library_paths":[],"file_receive_directory":"/d"})", "missing field `servers`"},
        {&app, R"({"servers":[],"kicad_library_paths":[],"file_receive_directory":"/d","update_mode":null})",
         "invalid type: unit value, expected string or map"},
        {&app, R"({"servers":[{"id":"a","name":"n","url":"u","auth_token":"t","auto_connect":true}],"kicad_library_paths":[],"file_receive_directory":"/d"})",
         "missing field `enabled`"},
        {&app, R"({"servers":{},"kicad_library_paths":[],"file_receive_directory":"/d"})",
         "invalid type: map, expected a sequence"},
        {&app, R"({"servers":[],"kicad_library_paths":[1],"file_receive_directory":"/d"})",
         "invalid type: integer `1`, expected a string"},
        {&app, R"([[],[]])", "invalid length 2, expected struct AppConfig with 5 elements"},
        {&app, R"([[],[],"/d",null,"prompt","x"])", "invalid length 6, expected fewer elements in array"},
        {&app, R"("config")", "invalid type: string \"config\", expected struct AppConfig"},
        {&app, R"({"servers":[],"kicad_library_paths":[],"file_receive_directory":"/d","project_watch":{"enabled":true}})",
         "missing field `project_path`"},
        {&server, R"(["a","n","u","t",true])", "invalid length 5, expected struct ServerEntry with 6 elements"},
        {&server, R"(["a","n","u","t",true,false,1])", "invalid length 7, expected fewer elements in array"},
        {&server, R"({"id":"a","name":"n","url":"u","auth_token":"t","auto_connect":"yes","enabled":true})",
         "invalid type: string \"yes\", expected a boolean"},
        {&server, "42", "invalid type: integer `42`, expected struct ServerEntry"},
        {&watch, R"([true])", "invalid length 1, expected struct ProjectWatchConfig with 4 elements"},
        {&watch, R"({"enabled":true,"project_path":"/p","poll_interval_secs":2.5})",
         "invalid type: floating point `2.5`, expected u64"},
        {&watch, R"({"enabled":true,"project_path":"/p","debounce_secs":-1})", "invalid value: integer `-1`, expected u64"},
        {&watch, R"({"enabled":true,"project_path":"/p","debounce_secs":null})", "invalid type: unit value, expected u64"},
        {&watch, R"({"enabled":true,"project_path":"/p","poll_interval_secs":"2"})", "invalid type: string \"2\", expected u64"},
        {&mode, R"("Off")", "unknown variant `Off`, expected one of `prompt`, `auto`, `off`"},
        {&mode, R"({"Off":null})", "unknown variant `Off`, expected one of `prompt`, `auto`, `off`"},
        {&mode, R"({})", "invalid value: map, expected map with a single key"},
        {&mode, R"({"off":null,"auto":null})", "invalid value: map, expected map with a single key"},
        {&mode, R"({"off":1})", "invalid type: integer `1`, expected unit"},
        {&mode, "3", "invalid type: integer `3`, expected string or map"},
        {&mode, "null", "invalid type: unit value, expected string or map"},
        {&mode, R"(["off"])", "invalid type: sequence, expected string or map"},
    };
    for (const auto& c : cases) EXPECT_EQ((*c.read)(json::parse(c.input)), c.error) << c.input;
}

TEST(ConfigRecords, StrictReadsWithDefaults) {
    auto c = read_app_config(json::parse(R"({"servers":[],"kicad_library_paths":[],"file_receive_directory":"/d","x":1})"));
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_FALSE(c->project_watch.has_value());
    EXPECT_EQ(c->update_mode, UpdateMode::prompt);
    EXPECT_EQ(c->file_receive_directory, "/d");

    auto full = read_app_config(json::parse(std::string(R"({"servers":[)") + kServer +
                                            R"(,["s2","Two","ws://b","u",false,true]],"kicad_library_paths":["/k"],)"
                                            R"("file_receive_directory":"/d","project_watch":null,"update_mode":{"off":null}})"));
    ASSERT_TRUE(full.ok()) << full.error();
    ASSERT_EQ(full->servers.size(), 2u);
    EXPECT_EQ(full->servers[0], (ServerEntry{"s1", "One", "wss://a.example/ws", "t", true, true}));
    EXPECT_EQ(full->servers[1], (ServerEntry{"s2", "Two", "ws://b", "u", false, true}));
    EXPECT_EQ(full->update_mode, UpdateMode::off);

    auto arr = read_app_config(json::parse(R"([[],["/k"],"/d"])"));
    ASSERT_TRUE(arr.ok()) << arr.error();
    EXPECT_EQ(arr->kicad_library_paths, std::vector<std::string>{"/k"});

    auto extra = read_server_entry(json::parse(R"({"id":"a","name":"n","url":"u","auth_token":"t","auto_connect":true,"enabled":false,"color":"red"})"));
    ASSERT_TRUE(extra.ok()) << extra.error();

    auto w = read_project_watch(json::parse(R"({"enabled":true,"project_path":"/p"})"));
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(*w, (ProjectWatchConfig{true, "/p", 2, 3}));
    auto wa = read_project_watch(json::parse(R"([true,"/p",10])"));
    ASSERT_TRUE(wa.ok()) << wa.error();
    EXPECT_EQ(*wa, (ProjectWatchConfig{true, "/p", 10, 3}));

    for (auto [text, m] : {std::pair{R"("prompt")", UpdateMode::prompt}, {R"("auto")", UpdateMode::auto_},
                           {R"({"auto":null})", UpdateMode::auto_}, {R"("off")", UpdateMode::off}}) {
        auto r = read_update_mode(json::parse(text));
        ASSERT_TRUE(r.ok()) << text;
        EXPECT_EQ(*r, m) << text;
    }
}

TEST(ConfigRecords, AutoConnectSelectionKeepsOrder) {
    AppConfig c;
    c.servers = {{"1", "a", "ws://1", "t", true, true},
                 {"2", "b", "ws://2", "t", false, true},
                 {"3", "c", "ws://3", "t", true, false},
                 {"4", "d", "ws://4", "t", true, true}};
    auto picked = auto_connect_servers(c);
    ASSERT_EQ(picked.size(), 2u);
    EXPECT_EQ(picked[0].id, "1");
    EXPECT_EQ(picked[1].id, "4");
    EXPECT_EQ(c.servers.size(), 4u);
}

TEST(ConfigRecords, Writers) {
    AppConfig d;
    d.file_receive_directory = "/home/u/Downloads";
    EXPECT_EQ(to_compact_text(d),
              R"({"servers":[],"kicad_library_paths":[],"file_receive_directory":"/home/u/Downloads","project_watch":null,"update_mode":"prompt"})");

    AppConfig c = d;
    c.servers = {{"s1", "One", "wss://x", "tok", true, false}};
    c.kicad_library_paths = {"/k1", "/k2"};
    c.project_watch = ProjectWatchConfig{true, "/proj", 5, 7};
    c.update_mode = UpdateMode::auto_;
    EXPECT_EQ(to_compact_text(c),
              R"({"servers":[{"id":"s1","name":"One","url":"wss://x","auth_token":"tok","auto_connect":true,"enabled":false}],)"
              R"("kicad_library_paths":["/k1","/k2"],"file_receive_directory":"/home/u/Downloads",)"
              R"("project_watch":{"enabled":true,"project_path":"/proj","poll_interval_secs":5,"debounce_secs":7},"update_mode":"auto"})");

    EXPECT_EQ(to_json(c.servers[0]).dump(),
              R"({"auth_token":"tok","auto_connect":true,"enabled":false,"id":"s1","name":"One","url":"wss://x"})");
    EXPECT_EQ(to_json(*c.project_watch).dump(),
              R"({"debounce_secs":7,"enabled":true,"poll_interval_secs":5,"project_path":"/proj"})");
    EXPECT_EQ(to_json(UpdateMode::off), json("off"));

    // What is written reads back the same.
    auto back = read_app_config(json::parse(to_compact_text(c)));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, c);
}

// The receive folder follows the user's XDG folders under a temporary home.
class ReceiveDir : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vorn-recv-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        home_ = tmpl;
        setenv("HOME", home_.c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
        fs::create_directories(home_ / ".config");
    }
    void TearDown() override { fs::remove_all(home_); }
    void user_dirs(const fs::path& dir, const std::string& text) {
        fs::create_directories(dir);
        std::ofstream(dir / "user-dirs.dirs", std::ios::binary) << text;
    }
    fs::path home_;
};

TEST_F(ReceiveDir, FollowsUserDirsThenHome) {
    struct Case {
        std::string file;
        std::string expected;
    };
    const Case cases[] = {
        {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n", home_.string() + "/Dl"},
        {"XDG_DOWNLOAD_DIR=\"/srv/in coming\"\n", "/srv/in coming"},
        {"  XDG_DOWNLOAD_DIR = \"$HOME/My\\ Files\"\n", home_.string() + "/My Files"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/\"\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", home_.string() + "/Docs"},
        {"XDG_DOWNLOAD_DIR=relative\nXDG_DOCUMENTS_DIR=\"Docs\"\n", home_.string()},
        {"XDG_DOWNLOAD_DIR=\"/tmp/\xff\"\n", "/tmp/\xEF\xBF\xBD"},
        {"", home_.string()},
    };
    for (const auto& c : cases) {
        user_dirs(home_ / ".config", c.file);
        EXPECT_EQ(default_receive_dir(), c.expected) << c.file;
        EXPECT_EQ(AppConfig::defaults().file_receive_directory, c.expected);
    }
}

TEST_F(ReceiveDir, AbsoluteXdgConfigHomeIsUsed) {
    user_dirs(home_ / ".config", "XDG_DOWNLOAD_DIR=\"$HOME/FromHome\"\n");
    user_dirs(home_ / "elsewhere", "XDG_DOWNLOAD_DIR=\"$HOME/FromXdg\"\n");
    setenv("XDG_CONFIG_HOME", (home_ / "elsewhere").c_str(), 1);
    EXPECT_EQ(default_receive_dir(), home_.string() + "/FromXdg");
    setenv("XDG_CONFIG_HOME", "elsewhere", 1);
    EXPECT_EQ(default_receive_dir(), home_.string() + "/FromHome");
}

TEST(ConfigRecords, DefaultsHaveNothingConfigured) {
    auto d = AppConfig::defaults();
    EXPECT_TRUE(d.servers.empty());
    EXPECT_TRUE(d.kicad_library_paths.empty());
    EXPECT_FALSE(d.project_watch.has_value());
    EXPECT_EQ(d.update_mode, UpdateMode::prompt);
    EXPECT_FALSE(d.file_receive_directory.empty());
}

}  // namespace
