#include "desktop/tool_run.hpp"

#include "core/process.hpp"
#include "core/timings.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vorn::desktop {

namespace {

using Clock = std::chrono::steady_clock;

struct Fd {
    int fd = -1;
    ~Fd() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// Reads what is there without blocking; false once the pipe is closed (end of file or error).
bool drain(Fd& pipe, std::string& into) {
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(pipe.fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        pipe.close();
        return false;
    }
}

int millis_until(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left) + 1;
}

// Blocks until the child has ended (it stays unreaped, holding its group id).
void wait_ended(core::ChildProcess& child) {
    if (child.pidfd() >= 0) {
        pollfd p{child.pidfd(), POLLIN, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace

ToolRun run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    ToolRun run;
    core::SpawnOptions opts;
    opts.argv = argv;
    opts.new_process_group = true;
    opts.stdin_mode = core::Stdio::null;
    opts.stdout_mode = core::Stdio::pipe;
    opts.stderr_mode = core::Stdio::pipe;
    auto spawned = core::spawn_process(opts);
    if (!spawned) {
        run.start_error = spawned.error();
        return run;
    }
    core::ChildProcess child = std::move(*spawned);
    Fd out{child.take_stdout()}, err{child.take_stderr()};
    for (Fd* f : {&out, &err}) ::fcntl(f->fd, F_SETFL, ::fcntl(f->fd, F_GETFL) | O_NONBLOCK);

    const auto deadline = Clock::now() + limit;
    std::optional<int> status;
    for (;;) {
        if (!status) {
            if (auto st = child.try_wait()) status = *st;
        }
        if (status && out.fd < 0 && err.fd < 0) break;
        pollfd fds[3];
        nfds_t n = 0;
        if (out.fd >= 0) fds[n++] = {out.fd, POLLIN, 0};
        if (err.fd >= 0) fds[n++] = {err.fd, POLLIN, 0};
        if (!status && child.pidfd() >= 0) fds[n++] = {child.pidfd(), POLLIN, 0};
        const int wait = millis_until(deadline);
        if (wait == 0) {
            run.timed_out = true;
            break;
        }
        int r = ::poll(fds, n, wait);
        if (r < 0 && errno != EINTR) {
            run.timed_out = true;  // nothing more can be learned; end it the same way
            break;
        }
        if (out.fd >= 0) drain(out, run.out);
        if (err.fd >= 0) drain(err, run.err);
    }

    if (run.timed_out) {
        // The child is still unreaped here, so its group id cannot have passed to anyone else.
        core::kill_process_group(child.pid());
        if (!status) {
            wait_ended(child);
            if (auto st = child.try_wait()) status = *st;
        }
    }
    if (status) {
        int code = core::exit_code_of(*status);
        if (code >= 0) run.exit_code = code;
    }
    if (!child.exited()) {
        wait_ended(child);
        (void)child.try_wait();
    }
    return run;
}

ToolRun run_tool(const std::vector<std::string>& argv) { return run_tool(argv, core::timings().desktop_tool_limit); }

std::string exit_code_text(const std::optional<int>& code) {
    if (!code) return "None";
    return "Some(" + std::to_string(*code) + ")";
}

}  // namespace vorn::desktop
