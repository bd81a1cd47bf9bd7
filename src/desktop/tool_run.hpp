// Running a desktop tool whose output the agent reads: started directly (never through a shell)
// in a process group of its own, awaited on the runtime (its end seen through a pidfd, its pipes
// read asynchronously and capped), and killed with its whole group once the time limit passes or
// the awaiting request is cancelled. No thread is held while a tool runs.
#pragma once

#include "core/runtime.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vorn::desktop {

// Bytes kept of each of a tool's standard output and standard error; the rest is read and
// dropped so the tool never blocks on a full pipe. Large enough for a PNG of any real screen.
inline constexpr std::size_t tool_output_cap = 256u << 20;

struct ToolRun {
    std::optional<std::string> start_error;  // the system's text when the tool could not start
    std::optional<int> exit_code;            // none when a signal ended it (the time limit included)
    bool timed_out = false;
    std::string out;  // standard output, bytes as written (at most tool_output_cap)
    std::string err;  // standard error, bytes as written (at most tool_output_cap)

    bool started() const { return !start_error; }
    bool succeeded() const { return !start_error && exit_code == 0; }
};

// Completes when the tool has ended, with what its pipes held by then: a background process it
// left holding them open is not waited for. At `limit` the group is killed and the tool reaped.
core::Task<ToolRun> run_tool(std::vector<std::string> argv, std::chrono::milliseconds limit);

// The same with the agent's limit for desktop tools.
core::Task<ToolRun> run_tool(std::vector<std::string> argv);

// The same run on an event loop of the calling thread, for plain threads and tests; never call it
// on the runtime thread or the blocking pool.
ToolRun run_tool_sync(std::vector<std::string> argv, std::chrono::milliseconds limit);

// "Some(1)" for an exit code, "None" after a signal.
std::string exit_code_text(const std::optional<int>& code);

}  // namespace vorn::desktop
