// Folder listing with hostile name patterns: a 100 KB pattern over a folder of 200 names, the
// work list_files does once and watch_files repeats at every poll. Prints the median time of one
// listing for each pattern shape beside the same listing done with readdir(3) and fnmatch(3), the
// C library's matcher, in the same round. fnmatch backtracks, so each reference listing runs in a
// child process with a time limit and is reported as "> limit" when it does not finish.
//
//   glob_bench [--runs N]
#include "commands/folder_listing.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fnmatch.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::string repeat(const std::string& unit, std::size_t bytes) {
    std::string s;
    while (s.size() < bytes) s += unit;
    s.resize(bytes);
    return s;
}

// One listing with readdir + fnmatch, timed in a child so a backtracking pattern cannot stall the
// bench. Returns the time in ms, or a negative value when the limit passed first.
double fnmatch_listing(const fs::path& dir, const std::string& pattern, unsigned limit_s, std::size_t& matched) {
    auto* shared = static_cast<double*>(
        ::mmap(nullptr, 2 * sizeof(double), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (shared == MAP_FAILED) return -1;
    shared[0] = -1;
    shared[1] = 0;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(limit_s);
        const auto t0 = steady_clock::now();
        std::vector<std::string> names;
        if (DIR* d = ::opendir(dir.c_str())) {
            while (const dirent* e = ::readdir(d)) {
                if (e->d_name[0] == '.') continue;
                if (::fnmatch(pattern.c_str(), e->d_name, FNM_PERIOD) == 0) names.emplace_back(e->d_name);
            }
            ::closedir(d);
        }
        std::sort(names.begin(), names.end());
        shared[0] = duration<double, std::milli>(steady_clock::now() - t0).count();
        shared[1] = static_cast<double>(names.size());
        ::_exit(0);
    }
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    const double ms = shared[0];
    matched = static_cast<std::size_t>(shared[1]);
    ::munmap(shared, 2 * sizeof(double));
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 21;
    unsigned limit_s = 5;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
        if (std::string(argv[i]) == "--limit") limit_s = static_cast<unsigned>(std::max(1, std::atoi(argv[i + 1])));
    }
    spdlog::set_level(spdlog::level::off);

    char tmpl[] = "/tmp/vorn-glob-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path dir = tmpl;
    for (int i = 0; i < 200; ++i) std::ofstream(dir / ("report-" + std::to_string(i) + "-aaaaaaaaaaaa.pdf")) << "x";

    constexpr std::size_t kPattern = 100 * 1024;
    const std::vector<std::pair<const char*, std::string>> patterns = {
        {"plain *.pdf", "*.pdf"},
        {"100 KB of literals", repeat("a", kPattern)},
        {"100 KB of stars", repeat("*", kPattern)},
        {"100 KB of *a", repeat("*a", kPattern)},
        {"100 KB of a*", repeat("a*", kPattern - 1) + "b"},
    };
    std::printf("one listing of 200 names, median of %d, agent beside readdir+fnmatch(3) (limit %u s):\n", runs,
                limit_s);
    std::printf("  %-20s %12s %12s %8s %s\n", "pattern", "agent", "fnmatch", "ratio", "matched");
    for (const auto& [name, pattern] : patterns) {
        std::vector<double> times, refs, ratios;
        std::size_t matched = 0, ref_matched = 0;
        bool ref_timed_out = false;
        for (int r = 0; r < runs; ++r) {
            const auto t0 = steady_clock::now();
            auto listed = vorn::commands::list_dir_filtered(dir.string(), pattern, std::nullopt);
            const double ms = duration<double, std::milli>(steady_clock::now() - t0).count();
            times.push_back(ms);
            matched = listed ? listed->size() : 0;
            if (ref_timed_out) continue;
            const double ref = fnmatch_listing(dir, pattern, limit_s, ref_matched);
            if (ref < 0) {
                ref_timed_out = true;
                continue;
            }
            refs.push_back(ref);
            ratios.push_back(ref / ms);
        }
        if (ref_timed_out)
            std::printf("  %-20s %9.3f ms %9s >%us %8s %zu / fnmatch did not finish\n", name, median(times), "", limit_s,
                        "", matched);
        else
            std::printf("  %-20s %9.3f ms %9.3f ms %7.2fx %zu / %zu\n", name, median(times), median(refs),
                        median(ratios), matched, ref_matched);
    }
    std::printf("ratio = fnmatch time / agent time per round (above 1: the agent is faster)\n");
    fs::remove_all(dir);
    return 0;
}
