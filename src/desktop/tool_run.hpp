// Running a desktop tool whose output the agent reads: started directly (never through a shell)
// in a process group of its own, run to its end on the calling (blocking-pool) thread, and killed
// with its whole group once the time limit passes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vorn::desktop {

struct ToolRun {
    std::optional<std::string> start_error;  // the system's text when the tool could not start
    std::optional<int> exit_code;            // none when a signal ended it (the time limit included)
    bool timed_out = false;
    std::string out;  // standard output, bytes as written
    std::string err;  // standard error, bytes as written

    bool started() const { return !start_error; }
    bool succeeded() const { return !start_error && exit_code == 0; }
};

// Blocks until the tool has ended and both its output pipes are closed, or until `limit` has
// passed; then the group is killed and the tool reaped before this returns.
ToolRun run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// The same with the agent's limit for desktop tools.
ToolRun run_tool(const std::vector<std::string>& argv);

// "Some(1)" for an exit code, "None" after a signal.
std::string exit_code_text(const std::optional<int>& code);

}  // namespace vorn::desktop
