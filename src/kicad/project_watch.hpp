// The project watch: a thread of its own that looks at the configured KiCad project folder every
// poll interval and, once its files have been quiet for the debounce time after a change, pushes
// them to every connected server.
#pragma once

#include "core/runtime.hpp"
#include "core/state.hpp"

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vorn::kicad {

// What the watch remembers from one scan to the next: the folder, the size and modification
// time of each KiCad file seen, the files changed since the last push, and when to push them.
class ProjectScanner {
public:
    const std::optional<std::string>& folder() const { return folder_; }

    // Forgets the folder and everything seen in it.
    void forget();
    // Starts over when `folder` is not, byte for byte, the remembered one.
    void follow(const std::string& folder);
    // Looks at the remembered folder once, at `now`. A file seen for the first time is only
    // recorded; a known file whose size or modification time differs is changed and puts the push
    // off until `debounce` after now. Returns the names of the changed files (their set emptied)
    // when the push is due, nothing otherwise or when the folder cannot be listed.
    std::optional<std::vector<std::string>> scan(core::Clock::time_point now, core::Duration debounce);

private:
    struct Signature {
        std::uint64_t size = 0;
        std::int64_t mtime_sec = 0;
        long mtime_nsec = 0;
        bool operator==(const Signature&) const = default;
    };

    std::optional<std::string> folder_;
    std::unordered_map<std::string, Signature> seen_;
    std::unordered_set<std::string> changed_;
    std::optional<core::Clock::time_point> deadline_;
};

// The loop's clock and sleeps, so tests can run it on time of their own.
struct WatchClock {
    std::function<core::Clock::time_point()> now;
    // False when the loop is to end instead of going on.
    std::function<bool(core::Duration)> sleep;
};

class ProjectWatchLoop {
public:
    // Pushes are sent by tasks on `ex`; the loop never waits for them.
    ProjectWatchLoop(core::Executor ex, core::AppStatePtr state, WatchClock clock);

    // One cycle: idles while the watch is switched off or unconfigured, else sleeps the poll
    // interval, scans and pushes what is due. False when a sleep ended because the loop is to end.
    bool cycle();

    const ProjectScanner& scanner() const { return scanner_; }

private:
    core::Executor ex_;
    core::AppStatePtr state_;
    WatchClock clock_;
    ProjectScanner scanner_;
};

// The thread body; returns only once `stop` is requested (which the program never does).
void run_project_watch_loop(core::Executor ex, core::AppStatePtr state, std::stop_token stop);

// Starts the watch thread for the life of the process; called once at set-up.
void start_project_watch(core::Executor ex, core::AppStatePtr state);

}  // namespace vorn::kicad
