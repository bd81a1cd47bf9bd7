#include "core/config_file.hpp"
#include "support/log_capture.hpp"
#include "support/recording_app.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

using namespace vorn::core;
using vorn::test::LogCapture;
namespace fs = std::filesystem;

// While set, every rename in this test program fails with EBUSY (the definition takes the place
// of the C library's), so the direct-write fall-back of a save can be reached.
static std::atomic<bool> g_fail_rename{false};

extern "C" int rename(const char* from, const char* to) noexcept {
    using Fn = int (*)(const char*, const char*);
    static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "rename"));
    if (g_fail_rename.load()) {
        errno = EBUSY;
        return -1;
    }
    return real(from, to);
}

namespace {

const char* kTwoServers = R"({
  "servers": [
    {"id": "a", "name": "A", "url": "ws://a", "auth_token": "ta", "auto_connect": true, "enabled": true},
    {"id": "b", "name": "B", "url": "ws://b", "auth_token": "tb", "auto_connect": false, "enabled": true}
  ],
  "update_mode": "off"
})";

// A temporary home per test; the configuration file lives below it.
class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vorn-cfg-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        home_ = root_ / "home";
        fs::create_directories(home_);
        setenv("HOME", home_.c_str(), 1);
        setenv("USERNAME", "tester", 1);
        unsetenv("USERPROFILE");
        unsetenv("LOCALAPPDATA");
        unsetenv("XDG_CONFIG_HOME");
        old_umask_ = umask(022);
        old_cwd_ = fs::current_path();
    }
    void TearDown() override {
        fs::current_path(old_cwd_);
        umask(old_umask_);
        fs::remove_all(root_);
    }

    fs::path cfg() const { return home_ / ".vorn" / "config.json"; }
    fs::path local() const { return root_ / "local"; }
    fs::path legacy() const { return local() / "inc.vorn.desktop" / "config.json"; }

    static void write(const fs::path& p, const std::string& text, mode_t mode = 0644) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
        chmod(p.c_str(), mode);
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static mode_t mode_of(const fs::path& p) {
        struct stat st {};
        stat(p.c_str(), &st);
        return st.st_mode & 07777;
    }
    std::vector<fs::path> backups() const {
        std::vector<fs::path> out;
        if (!fs::exists(cfg().parent_path())) return out;
        for (const auto& e : fs::directory_iterator(cfg().parent_path()))
            if (e.path().filename().string().rfind("config.json.bak-", 0) == 0) out.push_back(e.path());
        return out;
    }
    static AppConfig one_server() {
        AppConfig c;
        c.servers = {{"s1", "Ünï", "wss://h/ws", "tok", true, true}};
        c.kicad_library_paths = {"/k"};
        c.file_receive_directory = "/recv";
        return c;
    }

    fs::path root_, home_, old_cwd_;
    mode_t old_umask_ = 0;
};

TEST_F(ConfigFile, NothingAnywhereStartsFreshWithoutWriting) {
    setenv("LOCALAPPDATA", local().c_str(), 1);
    LogCapture log;
    auto c = load_config();
    EXPECT_EQ(c, AppConfig::defaults());
    EXPECT_EQ(log.texts(), (std::vector<std::string>{
                               "load_config: path=" + cfg().string(),
                               "read_config_from: FAILED to read " + cfg().string() + ": No such file or directory",
                               "load_config: trying legacy path " + legacy().string(),
                               "read_config_from: FAILED to read " + legacy().string() + ": No such file or directory",
                               "load_config: no config found — starting fresh",
                           }));
    EXPECT_TRUE(log.contains(spdlog::level::warn,
                             "read_config_from: FAILED to read " + cfg().string() + ": No such file or directory"));
    EXPECT_FALSE(fs::exists(cfg()));
    EXPECT_EQ(mode_of(cfg().parent_path()), 0700u);
}

TEST_F(ConfigFile, FileWithServersIsUsedAndLegacyNotRead) {
    setenv("LOCALAPPDATA", local().c_str(), 1);
    write(cfg(), kTwoServers, 0600);
    write(legacy(), R"({"servers":[{"id":"z","name":"Z","url":"ws://z","auth_token":"","auto_connect":true,"enabled":true}]})");
    LogCapture log;
    auto c = load_config();
    ASSERT_EQ(c.servers.size(), 2u);
    EXPECT_EQ(c.servers[1], (ServerEntry{"b", "B", "ws://b", "tb", false, true}));
    EXPECT_EQ(c.update_mode, UpdateMode::off);
    EXPECT_TRUE(log.contains("load_config: 2 servers from " + cfg().string()));
    EXPECT_TRUE(log.contains("read_config_from: " + cfg().string() + " — 2 servers, 0 kicad_paths"));
    EXPECT_TRUE(log.matching("legacy").empty());
}

TEST_F(ConfigFile, NoServersKeepsTheOtherSettings) {
    write(cfg(), R"({"servers":[],"update_mode":"off","kicad_library_paths":["/k"],"file_receive_directory":"/in"})", 0600);
    LogCapture log;
    auto c = load_config();
    EXPECT_TRUE(c.servers.empty());
    EXPECT_EQ(c.update_mode, UpdateMode::off);
    EXPECT_EQ(c.kicad_library_paths, std::vector<std::string>{"/k"});
    EXPECT_EQ(c.file_receive_directory, "/in");
    EXPECT_TRUE(log.contains("load_config: no config found — starting fresh"));
    // Without an absolute LOCALAPPDATA there is no legacy location to try.
    EXPECT_TRUE(log.matching("legacy").empty());
}

TEST_F(ConfigFile, MigratesLegacyFileByteForByte) {
    setenv("LOCALAPPDATA", local().c_str(), 1);
    write(cfg(), R"({"servers": []})", 0600);
    const std::string old = std::string(kTwoServers) + "\n\n  ";
    write(legacy(), old);
    LogCapture log;
    auto c = load_config();
    ASSERT_EQ(c.servers.size(), 2u);
    EXPECT_EQ(c.update_mode, UpdateMode::off);
    EXPECT_EQ(read(cfg()), old);
    EXPECT_EQ(mode_of(cfg()), 0600u);
    EXPECT_TRUE(log.contains("load_config: trying legacy path " + legacy().string()));
    EXPECT_TRUE(log.contains("load_config: migrating 2 servers from legacy path"));
    EXPECT_TRUE(log.contains("load_config: migrated config to " + cfg().string()));
    EXPECT_TRUE(backups().empty());

    // Once migrated, the new file is the one that counts.
    log.clear();
    EXPECT_EQ(load_config().servers.size(), 2u);
    EXPECT_TRUE(log.matching("legacy").empty());
}

TEST_F(ConfigFile, LegacyIgnoredUnlessLocalAppDataIsAbsolute) {
    const std::string legacy_text =
        R"({"servers":[{"id":"z","name":"Z","url":"ws://z","auth_token":"","auto_connect":true,"enabled":true}]})";
    write(root_ / "inc.vorn.desktop" / "config.json", legacy_text);
    write(root_ / "rel" / "inc.vorn.desktop" / "config.json", legacy_text);
    fs::current_path(root_);
    for (const char* value : {static_cast<const char*>(nullptr), "rel", ""}) {
        if (value) {
            setenv("LOCALAPPDATA", value, 1);
        } else {
            unsetenv("LOCALAPPDATA");
        }
        LogCapture log;
        auto c = load_config();
        EXPECT_TRUE(c.servers.empty()) << (value ? value : "(unset)");
        EXPECT_TRUE(log.matching("legacy").empty());
        EXPECT_TRUE(log.contains("load_config: no config found — starting fresh"));
        EXPECT_FALSE(fs::exists(cfg()));
    }
}

TEST_F(ConfigFile, LenientReadingKeyByKey) {
    struct Case {
        const char* text;
        std::size_t servers;
        std::size_t paths;
        bool watch;
        UpdateMode mode;
        bool default_dir;
    };
    const Case cases[] = {
        // The second server lacks `enabled`: no servers at all.
        {R"({"servers":[{"id":"a","name":"A","url":"ws://a","auth_token":"t","auto_connect":true,"enabled":true},
                        {"id":"b","name":"B","url":"ws://b","auth_token":"t","auto_connect":true}],"kicad_library_paths":["/k"]})",
         0, 1, false, UpdateMode::prompt, true},
        {R"({"servers":[["a","A","ws://a","t",true,true]],"file_receive_directory":"","kicad_library_paths":["/k",2]})", 1, 0,
         false, UpdateMode::prompt, true},
        {R"({"servers":[],"project_watch":{"enabled":true,"project_path":"/p"},"update_mode":{"auto":null},"file_receive_directory":"/in"})",
         0, 0, true, UpdateMode::auto_, false},
        {R"({"project_watch":{"enabled":true,"project_path":"/p","poll_interval_secs":2.5},"update_mode":"Auto"})", 0, 0, false,
         UpdateMode::prompt, true},
        {R"([1,2,3])", 0, 0, false, UpdateMode::prompt, true},
    };
    for (const auto& c : cases) {
        write(cfg(), c.text, 0600);
        auto r = read_config_from(cfg());
        EXPECT_EQ(r.servers.size(), c.servers) << c.text;
        EXPECT_EQ(r.kicad_library_paths.size(), c.paths) << c.text;
        EXPECT_EQ(r.project_watch.has_value(), c.watch) << c.text;
        EXPECT_EQ(r.update_mode, c.mode) << c.text;
        EXPECT_EQ(r.file_receive_directory, c.default_dir ? home_.string() : "/in") << c.text;
    }
}

TEST_F(ConfigFile, ReadFailuresWarnWithTheirReason) {
    LogCapture log;
    write(cfg(), "{broken", 0600);
    EXPECT_EQ(read_config_from(cfg()), AppConfig::defaults());
    EXPECT_TRUE(log.contains(spdlog::level::warn, "read_config_from: JSON parse FAILED for " + cfg().string() +
                                                      ": key must be a string at line 1 column 2"));
    write(cfg(), "{\"servers\":[\"\xff\"]}", 0600);
    EXPECT_EQ(read_config_from(cfg()), AppConfig::defaults());
    EXPECT_TRUE(log.contains(spdlog::level::warn,
                             "read_config_from: FAILED to read " + cfg().string() + ": stream did not contain valid UTF-8"));
    write(cfg(), "", 0600);
    EXPECT_EQ(read_config_from(cfg()), AppConfig::defaults());
    EXPECT_TRUE(log.contains("read_config_from: read 0 bytes from " + cfg().string()));
    EXPECT_TRUE(log.contains("read_config_from: JSON parse FAILED for " + cfg().string() +
                             ": EOF while parsing a value at line 1 column 0"));
}

TEST_F(ConfigFile, SaveMergesSortedPrettyWithoutFinalNewline) {
    write(cfg(),
          R"({"server_url":"ws://old","auth_token":"x","auto_connect":true,"zeta":{"keep":[1,2.5,"é"],"none":{}},"alpha":[],"servers":[]})",
          0600);
    AppConfig c = one_server();
    c.project_watch = ProjectWatchConfig{true, "/proj", 2, 3};
    c.update_mode = UpdateMode::auto_;
    LogCapture log;
    (void)save_config(c);
    const std::string expected = R"({
  "alpha": [],
  "file_receive_directory": "/recv",
  "kicad_library_paths": [
    "/k"
  ],
  "project_watch": {
    "debounce_secs": 3,
    "enabled": true,
    "poll_interval_secs": 2,
    "project_path": "/proj"
  },
  "servers": [
    {
      "auth_token": "tok",
      "auto_connect": true,
      "enabled": true,
      "id": "s1",
      "name": "Ünï",
      "url": "wss://h/ws"
    }
  ],
  "update_mode": "auto",
  "zeta": {
    "keep": [
      1,
      2.5,
      "é"
    ],
    "none": {}
  }
})";
    EXPECT_EQ(read(cfg()), expected);
    EXPECT_TRUE(log.contains("save_config: OK — wrote " + std::to_string(expected.size()) + " bytes to " + cfg().string()));
    EXPECT_EQ(mode_of(cfg()), 0600u);
    EXPECT_FALSE(fs::exists(cfg().string() + ".tmp"));
    EXPECT_TRUE(backups().empty());

    // The next start reads back what was saved.
    EXPECT_EQ(load_config(), c);

    AppConfig none = one_server();
    (void)save_config(none);
    EXPECT_NE(read(cfg()).find("\"project_watch\": null,"), std::string::npos);
}

TEST_F(ConfigFile, SaveLogsItsCaller) {
    LogCapture log;
    const auto line = __LINE__ + 1;
    (void)save_config(one_server());
    EXPECT_TRUE(log.contains("save_config: 1 servers → " + cfg().string() + " [caller=" + __FILE__ + ":" +
                             std::to_string(line) + ", user=tester, pid=" + std::to_string(getpid()) + "]"))
        << log.texts().front();
    unsetenv("USERNAME");
    log.clear();
    (void)save_config(one_server());
    EXPECT_EQ(log.matching("user=unknown,").size(), 1u);
}

TEST_F(ConfigFile, EmptyListOverServersIsBlockedUnlessAllowed) {
    write(cfg(), kTwoServers, 0600);
    AppConfig empty = one_server();
    empty.servers.clear();
    LogCapture log;
    auto here = std::source_location::current();
    (void)save_config(empty, EmptyServerList::refuse, here);
    EXPECT_TRUE(log.contains(spdlog::level::warn, std::string("save_config BLOCKED: refusing to overwrite 2 servers with 0 [caller=") +
                                                      here.file_name() + ":" + std::to_string(here.line()) + "]"));
    EXPECT_EQ(read(cfg()), kTwoServers);
    EXPECT_EQ(load_config().servers.size(), 2u);

    (void)save_config(empty, EmptyServerList::allow);
    auto c = read_config_from(cfg());
    EXPECT_TRUE(c.servers.empty());
    EXPECT_EQ(c.kicad_library_paths, std::vector<std::string>{"/k"});
    EXPECT_NE(read(cfg()).find("\"servers\": [],"), std::string::npos);
}

TEST_F(ConfigFile, FirstSaveCreatesPrivateFolderAndFile) {
    LogCapture log;
    AppConfig empty = one_server();
    empty.servers.clear();
    // No file yet: the guard has nothing to protect.
    (void)save_config(empty);
    EXPECT_TRUE(log.matching("BLOCKED").empty());
    ASSERT_TRUE(fs::exists(cfg()));
    EXPECT_EQ(mode_of(cfg().parent_path()), 0700u);
    EXPECT_EQ(mode_of(cfg()), 0600u);
    EXPECT_TRUE(backups().empty());
}

TEST_F(ConfigFile, LoadTightensAFolderAndFileOthersCanReach) {
    struct Case {
        mode_t dir, file;
        bool warn_dir, warn_file;
    };
    // Write bits count as much as read bits.
    const Case cases[] = {
        {0755, 0644, true, true}, {0700, 0620, false, true}, {0701, 0602, true, true},
        {0770, 0600, true, false}, {0700, 0600, false, false},
    };
    for (const auto& c : cases) {
        write(cfg(), kTwoServers, c.file);
        chmod(cfg().parent_path().c_str(), c.dir);
        LogCapture log;
        EXPECT_EQ(load_config().servers.size(), 2u);
        EXPECT_EQ(mode_of(cfg()), 0600u) << std::oct << c.file;
        EXPECT_EQ(mode_of(cfg().parent_path()), 0700u) << std::oct << c.dir;
        EXPECT_EQ(log.contains(spdlog::level::warn, "load_config: " + cfg().string() +
                                                        " was open to other users — restricted it to its owner (0600)"),
                  c.warn_file);
        EXPECT_EQ(log.contains(spdlog::level::warn, "load_config: " + cfg().parent_path().string() +
                                                        " was open to other users — restricted it to its owner (0700)"),
                  c.warn_dir);
        log.clear();
        load_config();
        EXPECT_TRUE(log.matching("open to other users").empty());
    }
}

TEST_F(ConfigFile, SymlinksInThePlaceOfTheFilesAreNeverFollowed) {
    const fs::path outside = root_ / "outside.json";
    write(outside, kTwoServers, 0644);
    fs::create_directories(cfg().parent_path());
    fs::create_symlink(outside, cfg());
    LogCapture log;
    load_config();
    // What the link points to keeps its mode.
    EXPECT_EQ(mode_of(outside), 0644u);
    EXPECT_TRUE(log.matching("config.json was open to other users").empty());

    // A link planted as the temporary file is not written through.
    fs::remove(cfg());
    write(cfg(), kTwoServers, 0600);
    fs::create_symlink(outside, cfg().string() + ".tmp");
    (void)save_config(one_server());
    EXPECT_TRUE(log.contains(spdlog::level::err, "save_config: write tmp FAILED: Too many levels of symbolic links"));
    EXPECT_EQ(read(outside), kTwoServers);
    EXPECT_EQ(read(cfg()), kTwoServers);
}

TEST_F(ConfigFile, EveryCopyWrittenIsOwnerOnlyEvenOverAnOpenFile) {
    // A temporary file left 0644 is made owner-only as it is reused.
    write(cfg(), kTwoServers, 0600);
    write(cfg().string() + ".tmp", "old", 0644);
    (void)save_config(one_server());
    EXPECT_EQ(mode_of(cfg()), 0600u);
    EXPECT_EQ(read_config_from(cfg()).servers, one_server().servers);
    EXPECT_FALSE(fs::exists(cfg().string() + ".tmp"));

    // The direct write after a failed rename tightens the existing 0644 file it writes into.
    chmod(cfg().c_str(), 0644);
    LogCapture log;
    AppConfig two = one_server();
    two.servers.push_back({"s2", "Two", "ws://two", "t2", false, true});
    g_fail_rename = true;
    (void)save_config(two);
    g_fail_rename = false;
    EXPECT_TRUE(log.contains(spdlog::level::err, "save_config: rename FAILED: Device or resource busy — writing directly"));
    EXPECT_EQ(log.matching("save_config: OK — wrote").size(), 1u);
    EXPECT_EQ(read_config_from(cfg()).servers, two.servers);
    EXPECT_EQ(mode_of(cfg()), 0600u);
    EXPECT_EQ(mode_of(cfg().string() + ".tmp"), 0600u);

    // A legacy file 0644 migrates as an owner-only copy, through the temporary file.
    fs::remove_all(cfg().parent_path());
    setenv("LOCALAPPDATA", local().c_str(), 1);
    write(legacy(), kTwoServers, 0644);
    write(cfg(), R"({"servers":[]})", 0644);
    EXPECT_EQ(load_config().servers.size(), 2u);
    EXPECT_EQ(read(cfg()), kTwoServers);
    EXPECT_EQ(mode_of(cfg()), 0600u);
    EXPECT_FALSE(fs::exists(cfg().string() + ".tmp"));
}

TEST_F(ConfigFile, MigrationWritesThroughTheTemporaryFile) {
    setenv("LOCALAPPDATA", local().c_str(), 1);
    write(legacy(), kTwoServers, 0644);
    write(cfg(), R"({"servers":[]})", 0600);
    // With the rename failing, the temporary copy is left holding the migrated text.
    g_fail_rename = true;
    auto c = load_config();
    g_fail_rename = false;
    EXPECT_EQ(c.servers.size(), 2u);
    EXPECT_EQ(read(cfg().string() + ".tmp"), kTwoServers);
    EXPECT_EQ(read(cfg()), kTwoServers);
}

TEST_F(ConfigFile, AStaleTemporaryFileIsRemovedAtLoad) {
    write(cfg(), kTwoServers, 0600);
    const fs::path tmp = cfg().string() + ".tmp";
    write(tmp, kTwoServers, 0600);
    LogCapture log;
    EXPECT_EQ(load_config().servers.size(), 2u);
    EXPECT_FALSE(fs::exists(tmp));
    EXPECT_TRUE(log.contains(spdlog::level::info, "load_config: removed " + tmp.string() + " left by an interrupted save"));
    log.clear();
    load_config();
    EXPECT_TRUE(log.matching("interrupted save").empty());
}

TEST_F(ConfigFile, ASaveThatCannotBackUpUnreadableContentIsRefusedAndReported) {
    // A folder in the file's place cannot be read, nor copied aside.
    fs::create_directories(cfg());
    vorn::test::RecordingApp app;
    LogCapture log;
    Status saved = report_save(app, save_config(one_server()));
    ASSERT_FALSE(saved.ok());
    const std::string text = "Configuration not saved: " + cfg().string() +
                             " holds content that could not be read, and it could not be backed up: Is a directory";
    EXPECT_EQ(saved.error(), text);
    EXPECT_TRUE(log.contains(spdlog::level::err, "save_config: backup FAILED: Is a directory — not replacing " + cfg().string()));
    EXPECT_FALSE(fs::exists(cfg().string() + ".tmp"));
    EXPECT_TRUE(fs::is_directory(cfg()));
    auto entries = app.events_named("activity-log");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].payload["detail"], text);
    EXPECT_EQ(entries[0].payload["event"], "error");
    EXPECT_FALSE(entries[0].payload.contains("server"));

    // A save that works tells the window nothing.
    fs::remove(cfg());
    EXPECT_TRUE(report_save(app, save_config(one_server())).ok());
    EXPECT_EQ(app.events_named("activity-log").size(), 1u);
}

TEST_F(ConfigFile, UnreadableContentIsBackedUpBeforeTheFirstSave) {
    const std::string contents[] = {
        "{broken",
        "[1,2]",
        R"({"servers":"x","keep":1})",
        R"({"servers":[{"id":"a","name":"A"}]})",
        "{\"servers\":[],\"name\":\"\xff\"}",
    };
    for (const auto& content : contents) {
        fs::remove_all(cfg().parent_path());
        write(cfg(), content, 0600);
        LogCapture log;
        load_config();
        (void)save_config(one_server());
        auto found = backups();
        ASSERT_EQ(found.size(), 1u) << content;
        EXPECT_TRUE(std::regex_match(found[0].filename().string(), std::regex(R"(config\.json\.bak-\d{8}T\d{6}Z)")))
            << found[0];
        EXPECT_EQ(read(found[0]), content);
        EXPECT_EQ(mode_of(found[0]), 0600u);
        EXPECT_TRUE(log.contains(spdlog::level::info, "save_config: backed up " + cfg().string() + " to " +
                                                          found[0].string() +
                                                          " before replacing content that could not be read"));
        EXPECT_EQ(read_config_from(cfg()).servers, one_server().servers) << content;
        // The file reads well now: later saves replace it without another copy.
        (void)save_config(one_server());
        EXPECT_EQ(backups().size(), 1u);
    }
}

TEST_F(ConfigFile, MigrationOverUnreadableServersKeepsACopy) {
    setenv("LOCALAPPDATA", local().c_str(), 1);
    const std::string bad = R"({"servers":[{"id":"a"}],"update_mode":"off"})";
    write(cfg(), bad, 0600);
    write(legacy(), kTwoServers);
    auto c = load_config();
    EXPECT_EQ(c.servers.size(), 2u);
    EXPECT_EQ(read(cfg()), kTwoServers);
    auto found = backups();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(read(found[0]), bad);
}

TEST_F(ConfigFile, FailedTemporaryWriteLeavesTheFileAlone) {
    write(cfg(), kTwoServers, 0600);
    fs::create_directories(cfg().string() + ".tmp");
    LogCapture log;
    (void)save_config(one_server());
    EXPECT_TRUE(log.contains(spdlog::level::err, "save_config: write tmp FAILED: Is a directory"));
    EXPECT_EQ(read(cfg()), kTwoServers);
}

TEST_F(ConfigFile, PathFromUserProfileOrHome) {
    EXPECT_EQ(config_path().value(), home_ / ".vorn" / "config.json");
    setenv("USERPROFILE", "/profile", 1);
    EXPECT_EQ(config_path().value(), fs::path("/profile/.vorn/config.json"));
    setenv("USERPROFILE", "", 1);
    EXPECT_EQ(config_path().value(), fs::path(".vorn/config.json"));
    unsetenv("USERPROFILE");
    unsetenv("HOME");
    auto none = config_path();
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "Neither USERPROFILE nor HOME is set — cannot locate config.");
    LogCapture log;
    (void)save_config(one_server());
    EXPECT_TRUE(log.contains(spdlog::level::err, "save_config: Neither USERPROFILE nor HOME is set — cannot locate config."));
}

}  // namespace
