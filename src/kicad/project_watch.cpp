#include "kicad/project_watch.hpp"

#include "core/log.hpp"
#include "core/timings.hpp"
#include "core/utf8.hpp"
#include "kicad/project_files.hpp"
#include "kicad/project_push.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace vorn::kicad {

using core::Clock;
using core::Duration;

void ProjectScanner::forget() {
    folder_.reset();
    seen_.clear();
    changed_.clear();
    deadline_.reset();
}

void ProjectScanner::follow(const std::string& folder) {
    if (folder_ && *folder_ == folder) return;
    seen_.clear();
    changed_.clear();
    deadline_.reset();
    folder_ = folder;
}

std::optional<std::vector<std::string>> ProjectScanner::scan(Clock::time_point now, Duration debounce) {
    if (!folder_ || folder_->find('\0') != std::string::npos) return std::nullopt;
    const std::string& folder = *folder_;
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return std::nullopt;
    const int dir_fd = ::dirfd(dir);
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || !is_kicad_file_name(name)) continue;
        // The same files the push carries: a link counts only while its target stays inside.
        std::string path = (std::filesystem::path(folder) / name).string();
        auto entry = open_project_entry(dir_fd, name, path);
        if (!entry) continue;
        const struct stat& fst = entry->st;
        const Signature sig{static_cast<std::uint64_t>(fst.st_size), static_cast<std::int64_t>(fst.st_mtim.tv_sec),
                            fst.st_mtim.tv_nsec};
        auto it = seen_.find(path);
        if (it == seen_.end()) {
            seen_.emplace(std::move(path), sig);
        } else if (!(it->second == sig)) {
            it->second = sig;
            changed_.insert(std::move(path));
            deadline_ = core::saturating_add(now, debounce);
        }
    }
    ::closedir(dir);

    if (!deadline_ || now < *deadline_ || changed_.empty()) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& path : changed_) {
        auto last = std::filesystem::path(path).filename().string();
        if (!last.empty()) names.push_back(core::utf8_lossy(last));
    }
    changed_.clear();
    deadline_.reset();
    return names;
}

namespace {

// `n` seconds of the watch (at least one), in the scaled unit.
Duration watch_seconds(std::uint64_t n) {
    if (n == 0) n = 1;
    const auto unit = static_cast<std::uint64_t>(std::max<std::int64_t>(core::timings().project_watch_second.count(), 0));
    if (unit != 0 && n > UINT64_MAX / unit) return core::saturating_millis(UINT64_MAX);
    return core::saturating_millis(n * unit);
}

std::string escaped_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += core::quote_debug(names[i]);
    }
    return out + "]";
}

}  // namespace

ProjectWatchLoop::ProjectWatchLoop(core::Executor ex, core::AppStatePtr state, WatchClock clock)
    : ex_(std::move(ex)), state_(std::move(state)), clock_(std::move(clock)) {}

bool ProjectWatchLoop::cycle() {
    const auto idle = Duration(core::timings().project_watch_idle);
    if (!state_->project_watch_enabled.load(std::memory_order_relaxed)) {
        if (!clock_.sleep(idle)) return false;
        scanner_.forget();
        return true;
    }
    std::optional<core::ProjectWatchConfig> watch;
    {
        auto cfg = state_->config.read_blocking();
        watch = cfg->project_watch;
    }
    if (!watch || !watch->enabled) return clock_.sleep(idle);

    const Duration poll = watch_seconds(watch->poll_interval_secs);
    const Duration debounce = watch_seconds(watch->debounce_secs);
    scanner_.follow(watch->project_path);
    if (!clock_.sleep(poll)) return false;

    auto names = scanner_.scan(clock_.now(), debounce);
    if (!names) return true;
    spdlog::info("Project watch: {} file(s) changed: {}", names->size(), core::log_excerpt(escaped_list(*names)));
    auto files = collect_project_files(watch->project_path);
    if (!files.empty()) send_project_update(ex_, state_, watch->project_path, std::move(files), std::move(*names));
    return true;
}

void run_project_watch_loop(core::Executor ex, core::AppStatePtr state, std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any wake;
    WatchClock clock{
        [] { return Clock::now(); },
        [&](Duration d) {
            std::unique_lock lk(m);
            wake.wait_until(lk, stop, core::saturating_add(Clock::now(), d), [] { return false; });
            return !stop.stop_requested();
        },
    };
    ProjectWatchLoop loop(std::move(ex), std::move(state), std::move(clock));
    while (loop.cycle()) {
    }
}

void start_project_watch(core::Executor ex, core::AppStatePtr state) {
    std::thread([ex = std::move(ex), state = std::move(state)]() mutable {
        run_project_watch_loop(std::move(ex), std::move(state), std::stop_token{});
    }).detach();
}

}  // namespace vorn::kicad
