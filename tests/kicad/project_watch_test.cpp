// The project watch loop, cycle by cycle on a clock of the test's own: when it idles, what counts
// as a change, the debounce, and what a push carries.
#include "commands/file_fixture.hpp"
#include "core/timings.hpp"
#include "kicad/project_watch.hpp"

#include <functional>
#include <optional>
#include <set>

namespace vorn::kicad {
namespace {

using namespace std::chrono_literals;
using core::Clock;
using core::Duration;
using nlohmann::json;
using test::set_mtime;
using test::write_file;
namespace fs = std::filesystem;

struct Push {
    std::set<std::string> changed;
    std::set<std::string> files;
    bool operator==(const Push&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Push& p) {
    os << "changed {";
    for (auto& c : p.changed) os << c << ' ';
    os << "} files {";
    for (auto& f : p.files) os << f << ' ';
    return os << '}';
}

class WatchLoop : public test::FileTest {
protected:
    void SetUp() override {
        FileTest::SetUp();
        core::set_timings(core::Timings{});  // the shipped five-second nap and one-second unit
        dir_ = root_ / "proj";
        fs::create_directories(dir_);
        // One connected link whose frames are recorded.
        auto conn = std::make_shared<core::ServerConnection>("srv-1");
        conn->write_half->attach_blocking(writer_);
        conn->status_tx.send(core::ConnectionStatus::connected);
        state_->connections.write_blocking()->emplace("srv-1", conn);
        loop_.emplace(io_.get_executor(), state_,
                      WatchClock{[this] { return now_; },
                                 [this](Duration d) {
                                     slept_.push_back(d);
                                     now_ += d;
                                     return true;
                                 }});
    }

    void configure(std::optional<core::ProjectWatchConfig> w) { state_->config.write_blocking()->project_watch = w; }
    core::ProjectWatchConfig watching(const fs::path& folder, std::uint64_t poll, std::uint64_t debounce) {
        return {true, folder.string(), poll, debounce};
    }

    // One cycle, then every push it started, run to its end.
    std::vector<Push> cycle() {
        slept_.clear();
        EXPECT_TRUE(loop_->cycle());
        io_.restart();
        io_.run();
        std::vector<Push> out;
        auto frames = writer_->text_messages();
        for (std::size_t i = seen_frames_; i < frames.size(); ++i) {
            const auto& p = frames[i]["payload"];
            Push push;
            for (auto& n : p["changedFiles"]) push.changed.insert(n.get<std::string>());
            for (auto& f : p["files"]) push.files.insert(f["name"].get<std::string>());
            out.push_back(push);
        }
        seen_frames_ = frames.size();
        return out;
    }

    // Sets a file's content and modification time.
    void save(const std::string& name, const std::string& content, std::int64_t mtime, long nanos = 0) {
        write_file(dir_ / name, content);
        set_mtime(dir_ / name, mtime, nanos);
    }

    fs::path dir_;
    Clock::time_point now_ = Clock::time_point() + 1000h;
    std::vector<Duration> slept_;
    std::optional<ProjectWatchLoop> loop_;
    std::size_t seen_frames_ = 0;
};

// One cycle of a script: what the user does first, what the loop then sleeps, what it pushes.
struct Step {
    std::string what;
    std::function<void()> before;
    Duration sleep;
    std::vector<Push> pushed;
};

TEST_F(WatchLoop, DetectsChangesOfKnownFilesAndPushesOnceTheyHaveBeenQuietForTheDebounce) {
    save("board.kicad_pcb", "v1", 100);
    save("top.kicad_sch", "s1", 100);
    for (const char* ignored : {"BOARD.KICAD_PCB", "board.kicad_pcb.bak", ".kicad_pcb", "notes.txt"})
        save(ignored, "i1", 100);
    fs::create_directories(dir_ / "sub");
    write_file(dir_ / "sub" / "inner.kicad_pcb", "i1");
    write_file(root_ / "elsewhere.kicad_pcb", "e1");
    fs::create_symlink(root_ / "elsewhere.kicad_pcb", dir_ / "link.kicad_pcb");
    state_->project_watch_enabled = true;
    configure(watching(dir_, 0, 3));  // a poll of 0 is one second

    const Push board_only{{"board.kicad_pcb"}, {"board.kicad_pcb", "top.kicad_sch"}};
    auto nothing = [] {};
    const std::vector<Step> script = {
        {"first scan only records", nothing, 1s, {}},
        {"size change", [&] { save("board.kicad_pcb", "v22", 100); }, 1s, {}},
        {"quiet 1", nothing, 1s, {}},
        {"mtime change puts the push off", [&] { set_mtime(dir_ / "board.kicad_pcb", 100, 1); }, 1s, {}},
        {"quiet 1 after the second change", nothing, 1s, {}},
        {"quiet 2", nothing, 1s, {}},
        {"debounce reached: one push", nothing, 1s, {board_only}},
        {"nothing more to push", nothing, 1s, {}},
        {"a new file alone is no change", [&] { save("extra.kicad_sch", "n1", 100); }, 1s, {}},
        {"quiet", nothing, 1s, {}},
        {"quiet", nothing, 1s, {}},
        {"quiet", nothing, 1s, {}},
        {"ignored names, nested files and links change",
         [&] {
             for (const char* ignored : {"BOARD.KICAD_PCB", "board.kicad_pcb.bak", ".kicad_pcb", "notes.txt"})
                 save(ignored, "i22", 200);
             write_file(dir_ / "sub" / "inner.kicad_pcb", "i22");
             write_file(root_ / "elsewhere.kicad_pcb", "e22");
         },
         1s,
         {}},
        {"quiet", nothing, 1s, {}},
        {"quiet", nothing, 1s, {}},
        {"quiet", nothing, 1s, {}},
        {"a known file changes", [&] { set_mtime(dir_ / "top.kicad_sch", 100, 500); }, 1s, {}},
        {"quiet", nothing, 1s, {}},
        {"quiet", nothing, 1s, {}},
        {"the push names the known file and carries the new one", nothing, 1s,
         {Push{{"top.kicad_sch"}, {"board.kicad_pcb", "extra.kicad_sch", "top.kicad_sch"}}}},
        {"a deleted file is no change", [&] { fs::remove(dir_ / "extra.kicad_sch"); }, 1s, {}},
        {"quiet", nothing, 1s, {}},
        {"quiet", nothing, 1s, {}},
        {"quiet", nothing, 1s, {}},
        {"created again with another signature, it is a change",
         [&] { save("extra.kicad_sch", "n22", 300); }, 1s, {}},
        {"quiet", nothing, 1s, {}},
        {"quiet", nothing, 1s, {}},
        {"pushed", nothing, 1s, {Push{{"extra.kicad_sch"}, {"board.kicad_pcb", "extra.kicad_sch", "top.kicad_sch"}}}},
    };
    for (const auto& step : script) {
        step.before();
        auto pushed = cycle();
        EXPECT_EQ(slept_, std::vector<Duration>{step.sleep}) << step.what;
        EXPECT_EQ(pushed, step.pushed) << step.what;
    }
    EXPECT_TRUE(logs_.contains(spdlog::level::info, R"(Project watch: 1 file(s) changed: ["board.kicad_pcb"])"));
    EXPECT_TRUE(logs_.contains(spdlog::level::info, "Project watch: sent update (2 files) to 1 server(s)"));
}

// A link whose target stays inside the project is watched (its target's changes count) and pushed
// under its own name; one leaving the project is neither, and is named in one warning only.
TEST_F(WatchLoop, ALinkInsideTheProjectIsWatchedAndOneLeavingItIsSkippedWithOneWarning) {
    save("board.kicad_pcb", "v1", 100);
    fs::create_directories(dir_ / "lib");
    write_file(dir_ / "lib" / "shared.kicad_sch", "s1");
    set_mtime(dir_ / "lib" / "shared.kicad_sch", 100);
    fs::create_symlink("lib/shared.kicad_sch", dir_ / "top.kicad_sch");
    write_file(root_ / "elsewhere.kicad_pcb", "e1");
    set_mtime(root_ / "elsewhere.kicad_pcb", 100);
    fs::create_symlink(root_ / "elsewhere.kicad_pcb", dir_ / "out.kicad_pcb");
    state_->project_watch_enabled = true;
    configure(watching(dir_, 1, 1));

    const Push linked{{"top.kicad_sch"}, {"board.kicad_pcb", "top.kicad_sch"}};
    auto nothing = [] {};
    const std::vector<Step> script = {
        {"first scan only records", nothing, 1s, {}},
        {"the link's target changes", [&] { set_mtime(dir_ / "lib" / "shared.kicad_sch", 200); }, 1s, {}},
        {"pushed under the link's name", nothing, 1s, {linked}},
        {"the outside target changes", [&] { set_mtime(root_ / "elsewhere.kicad_pcb", 200); }, 1s, {}},
        {"quiet", nothing, 1s, {}},
        {"quiet", nothing, 1s, {}},
    };
    for (const auto& step : script) {
        step.before();
        auto pushed = cycle();
        EXPECT_EQ(pushed, step.pushed) << step.what;
    }
    const std::string warning = "Project watch: skipped link " + (dir_ / "out.kicad_pcb").string() +
                                " — its target is outside the project folder";
    EXPECT_EQ(logs_.matching("skipped link"), std::vector<std::string>{warning});
    EXPECT_TRUE(logs_.contains(spdlog::level::warn, warning));
    // The pushed file is the target's content.
    auto frames = writer_->text_messages();
    ASSERT_EQ(frames.size(), 1u);
    for (auto& f : frames[0]["payload"]["files"])
        if (f["name"] == "top.kicad_sch") {
            EXPECT_EQ(f["data"], "czE=");  // "s1"
        }
}

// A push goes to every entry of the connection map and counts them all; a link that is not up
// fails its send, logged as any send is.
TEST_F(WatchLoop, APushGoesToEveryEntryOfTheMapAndCountsThem) {
    auto down = std::make_shared<core::ServerConnection>("srv-2");
    down->status_tx.send(core::ConnectionStatus::reconnecting);
    state_->connections.write_blocking()->emplace("srv-2", down);
    save("board.kicad_pcb", "v1", 100);
    state_->project_watch_enabled = true;
    configure(watching(dir_, 1, 1));
    EXPECT_TRUE(cycle().empty());
    save("board.kicad_pcb", "v22", 100);
    EXPECT_TRUE(cycle().empty());
    EXPECT_EQ(cycle().size(), 1u);
    EXPECT_TRUE(logs_.contains(spdlog::level::info, "Project watch: sent update (1 files) to 2 server(s)"));
    EXPECT_TRUE(logs_.contains(spdlog::level::warn, "[srv-2] Cannot send WS message: not connected"));
}

TEST_F(WatchLoop, TwoFilesChangedTogetherAreNamedInOnePush) {
    save("a.kicad_pcb", "1", 100);
    save("b.kicad_sch", "1", 100);
    state_->project_watch_enabled = true;
    configure(watching(dir_, 2, 0));  // a debounce of 0 is one second
    EXPECT_TRUE(cycle().empty());
    EXPECT_EQ(slept_, std::vector<Duration>{2s});
    save("a.kicad_pcb", "22", 100);
    save("b.kicad_sch", "22", 100);
    EXPECT_TRUE(cycle().empty());
    EXPECT_EQ(cycle(), (std::vector<Push>{{{"a.kicad_pcb", "b.kicad_sch"}, {"a.kicad_pcb", "b.kicad_sch"}}}));
    auto lines = logs_.matching("file(s) changed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0] == R"(Project watch: 2 file(s) changed: ["a.kicad_pcb", "b.kicad_sch"])" ||
                lines[0] == R"(Project watch: 2 file(s) changed: ["b.kicad_sch", "a.kicad_pcb"])")
        << lines[0];
}

TEST_F(WatchLoop, IdlesWhileSwitchedOffAndForgetsOnlyWhenTheFlagIsCleared) {
    save("board.kicad_pcb", "v1", 100);
    const fs::path other = root_ / "other";
    fs::create_directories(other);
    write_file(other / "o.kicad_pcb", "o1");
    auto nothing = [] {};
    const std::vector<Step> script = {
        {"flag clear: naps five seconds", nothing, 5s, {}},
        {"flag set, no watch configured: naps", [&] { state_->project_watch_enabled = true; }, 5s, {}},
        {"configured but disabled: naps",
         [&] {
             auto w = watching(dir_, 1, 1);
             w.enabled = false;
             configure(w);
         },
         5s,
         {}},
        {"enabled: first scan", [&] { configure(watching(dir_, 1, 1)); }, 1s, {}},
        {"disabled by the configuration, edited meanwhile",
         [&] {
             auto w = watching(dir_, 1, 1);
             w.enabled = false;
             configure(w);
             save("board.kicad_pcb", "v22", 100);
         },
         5s,
         {}},
        {"enabled again: the edit is seen", [&] { configure(watching(dir_, 1, 1)); }, 1s, {}},
        {"pushed after the debounce", nothing, 1s, {Push{{"board.kicad_pcb"}, {"board.kicad_pcb"}}}},
        {"flag cleared", [&] { state_->project_watch_enabled = false; }, 5s, {}},
        {"flag set again after an edit", [&] {
             save("board.kicad_pcb", "v333", 100);
             state_->project_watch_enabled = true;
         }, 1s, {}},
        {"the edit made while clear is not pushed", nothing, 1s, {}},
        {"another folder", [&] { configure(watching(other, 1, 1)); }, 1s, {}},
        {"its files are only recorded", nothing, 1s, {}},
        {"the same folder with a trailing slash starts over",
         [&] {
             write_file(other / "o.kicad_pcb", "o22");
             configure(watching(other.string() + "/", 1, 1));
         },
         1s,
         {}},
        {"so the edit before it is not pushed", nothing, 1s, {}},
    };
    for (const auto& step : script) {
        step.before();
        auto pushed = cycle();
        EXPECT_EQ(slept_, std::vector<Duration>{step.sleep}) << step.what;
        EXPECT_EQ(pushed, step.pushed) << step.what;
    }
    state_->project_watch_enabled = false;
    cycle();
    EXPECT_FALSE(loop_->scanner().folder().has_value());
}

TEST_F(WatchLoop, AChangeWhoseFilesAreAllGoneByThePushSendsNothing) {
    save("board.kicad_pcb", "v1", 100);
    state_->project_watch_enabled = true;
    configure(watching(dir_, 1, 2));
    cycle();
    save("board.kicad_pcb", "v22", 100);
    cycle();
    fs::remove(dir_ / "board.kicad_pcb");
    EXPECT_TRUE(cycle().empty());
    EXPECT_TRUE(cycle().empty());  // the deadline has passed
    EXPECT_TRUE(logs_.contains(R"(Project watch: 1 file(s) changed: ["board.kicad_pcb"])"));
    // The deleted file keeps its entry: coming back as it was is no change.
    save("board.kicad_pcb", "v22", 100);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(cycle().empty()) << i;
    EXPECT_TRUE(writer_->frames().empty());
}

TEST_F(WatchLoop, AFolderThatGoesAwayKeepsWhatWasSeen) {
    save("board.kicad_pcb", "v1", 100);
    state_->project_watch_enabled = true;
    configure(watching(dir_, 1, 1));
    cycle();
    fs::rename(dir_, root_ / "away");
    EXPECT_TRUE(cycle().empty());
    EXPECT_TRUE(cycle().empty());
    fs::rename(root_ / "away", dir_);
    save("board.kicad_pcb", "v22", 100);
    EXPECT_TRUE(cycle().empty());
    EXPECT_EQ(cycle(), (std::vector<Push>{{{"board.kicad_pcb"}, {"board.kicad_pcb"}}}));
}

}  // namespace
}  // namespace vorn::kicad
