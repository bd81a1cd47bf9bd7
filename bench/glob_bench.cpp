// Folder listing with hostile name patterns: a 100 KB pattern over a folder of 200 names, the
// work list_files does once and watch_files repeats at every poll. Prints the median time of one
// listing for each pattern shape.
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

}  // namespace

int main(int argc, char** argv) {
    int runs = 21;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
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
    std::printf("one listing of 200 names, median of %d:\n", runs);
    for (const auto& [name, pattern] : patterns) {
        std::vector<double> times;
        std::size_t matched = 0;
        for (int r = 0; r < runs; ++r) {
            const auto t0 = steady_clock::now();
            auto listed = vorn::commands::list_dir_filtered(dir.string(), pattern, std::nullopt);
            times.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
            matched = listed ? listed->size() : 0;
        }
        std::printf("  %-20s %10.3f ms  (%zu matched)\n", name, median(times), matched);
    }
    fs::remove_all(dir);
    return 0;
}
