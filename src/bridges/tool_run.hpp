// Running the small outside programs the bridges need (which, npm, npx) to their end, with their
// output captured, without holding the runtime thread.
#pragma once

#include "core/process.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace vorn::bridges {

struct ToolRun {
    int exit_code = -1;  // -1 when ended by a signal
    std::string out;
    std::string err;
};

// Runs `opts` (its stdout and stderr are piped here) until it ends; each stream keeps its first
// `cap` bytes and the rest is drained. The error is the system's text when it cannot start.
core::Task<core::Result<ToolRun>> run_tool(core::SpawnOptions opts, std::size_t cap = 1u << 20);

// `which name`: its whole output, lossily decoded and trimmed, when it exits with 0 and names
// something that exists; `first_line_only` keeps only what comes before the first line feed.
core::Task<std::optional<std::string>> which(std::string name, bool first_line_only = false);

// True when a file-system object is at `p` (symbolic links followed).
bool something_at(const std::filesystem::path& p);

}  // namespace vorn::bridges
