// The one way the agent starts child processes: posix_spawn with default signal dispositions,
// only fds 0-2 inherited, optionally as the leader of a new process group, exit seen through a
// pidfd. Every child is reaped: await wait_exit(), or hand it to reap_in_background().
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorn::core {

// fd: the descriptor given in SpawnOptions, which the caller keeps and closes.
enum class Stdio { inherit, null, pipe, fd };

struct SpawnOptions {
    std::vector<std::string> argv;        // argv[0] is looked up on PATH when it has no slash
    std::optional<std::string> cwd;       // the child's working folder
    bool new_process_group = false;       // the child leads a group of its own (pgid = pid)
    Stdio stdin_mode = Stdio::null;
    Stdio stdout_mode = Stdio::null;
    Stdio stderr_mode = Stdio::null;
    int stdout_fd = -1;  // for Stdio::fd
    int stderr_fd = -1;
    std::map<std::string, std::string> extra_env;  // added to (or replacing in) the agent's environment
};

// A started child. Descriptors are close-on-exec in the agent; -1 where not piped.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(pid_t pid, int pidfd, int in, int out, int err);
    ChildProcess(ChildProcess&& o) noexcept;
    ChildProcess& operator=(ChildProcess&& o) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // A child dropped without being waited for is reaped in the background.
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    int pidfd() const { return pidfd_; }
    // Takes ownership of a pipe end (the caller closes it).
    int take_stdin() { return std::exchange(in_, -1); }
    int take_stdout() { return std::exchange(out_, -1); }
    int take_stderr() { return std::exchange(err_, -1); }

    // Non-blocking: the exit status if the child has ended (it is then reaped), else nothing.
    std::optional<int> try_wait();
    // Waits on the runtime for the child to end and reaps it; returns the raw wait status.
    Task<int> wait_exit();
    // Waits on the runtime for the child to end but leaves it unreaped, so its pid (and the process
    // group it leads) cannot be reused until try_wait() or wait_exit() reaps it. Returns the raw
    // wait status.
    Task<int> wait_ended();
    // SIGKILL to the child alone.
    void kill();
    bool exited() const { return reaped_; }

private:
    void close_fds();
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    bool reaped_ = false;
};

// On failure the text is the system's error message ("No such file or directory", ...).
Result<ChildProcess> spawn_process(const SpawnOptions& opts);

// Starts a child and forgets it; it is reaped by a background waiter when it ends.
Status spawn_detached(const SpawnOptions& opts);

// SIGKILL to a whole process group; refuses groups numbered 1 or less.
bool kill_process_group(std::int64_t pgid);
// `sig` to a whole process group; refuses groups numbered 1 or less and the agent's own group.
bool signal_process_group(std::int64_t pgid, int sig);

// The exit code of a raw wait status, or -1 when the child was ended by a signal.
int exit_code_of(int wait_status);

// Environment variables this process set for itself alone (its engines' settings): children
// started through spawn_process don't get them. Called once at start, before any thread exists.
void keep_from_children(std::vector<std::string> names);

}  // namespace vorn::core
