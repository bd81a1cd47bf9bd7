#include "desktop/tool_run.hpp"

#include "core/oneshot.hpp"
#include "core/process.hpp"
#include "core/timings.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

namespace vorn::desktop {

using namespace vorn::core;

namespace {

// One output pipe read on the runtime. Only the runtime thread touches it.
struct Pipe {
    Pipe(Executor ex, int fd) : desc(ex) {
        if (fd >= 0) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            desc.assign(fd);
        }
        auto [tx, rx] = make_oneshot<Unit>();
        finished_tx = std::move(tx);
        finished_rx = std::move(rx);
    }

    void keep(const char* data, std::size_t n) {
        bytes.append(data, std::min(n, tool_output_cap - std::min(tool_output_cap, bytes.size())));
    }

    // Takes what the pipe holds right now, without waiting for more.
    void take_what_is_there() {
        if (!desc.is_open()) return;
        std::array<char, 64 * 1024> buf;
        for (;;) {
            ssize_t n = ::read(desc.native_handle(), buf.data(), buf.size());
            if (n > 0) {
                keep(buf.data(), static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            break;
        }
    }

    void close() {
        boost::system::error_code ignored;
        desc.close(ignored);
    }

    asio::posix::stream_descriptor desc;
    std::string bytes;
    bool stopping = false;
    OneshotSender<Unit> finished_tx;
    OneshotReceiver<Unit> finished_rx;
};

// Reads until end of file, an error, or a stop; the descriptor stays open for a last look.
Task<void> read_pipe(std::shared_ptr<Pipe> p) {
    if (p->desc.is_open()) {
        std::array<char, 64 * 1024> buf;
        while (!p->stopping) {
            auto [ec, n] = co_await p->desc.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            p->keep(buf.data(), n);
            if (ec) break;
        }
    }
    p->finished_tx.send(Unit{});
}

// Stops the reader and collects what the pipe still holds; what a leftover process writes
// later is not waited for.
Task<void> finish(std::shared_ptr<Pipe> p) {
    if (!p->finished_rx.wait_would_complete()) {
        p->stopping = true;
        boost::system::error_code ignored;
        p->desc.cancel(ignored);
        co_await p->finished_rx.wait();
    }
    p->take_what_is_there();
    p->close();
}

// Ends a tool that is still running: the whole group is killed while the leader is unreaped, so
// the group id cannot have passed to anyone else.
void end_group(ChildProcess& child, Pipe& out, Pipe& err) {
    core::kill_process_group(child.pid());
    out.stopping = err.stopping = true;
    out.close();
    err.close();
}

}  // namespace

Task<ToolRun> run_tool(std::vector<std::string> argv, std::chrono::milliseconds limit) {
    ToolRun run;
    SpawnOptions opts;
    opts.argv = std::move(argv);
    opts.new_process_group = true;
    opts.stdin_mode = Stdio::null;
    opts.stdout_mode = Stdio::pipe;
    opts.stderr_mode = Stdio::pipe;
    auto spawned = spawn_process(opts);
    if (!spawned) {
        run.start_error = spawned.error();
        co_return run;
    }
    ChildProcess child = std::move(*spawned);
    auto ex = co_await asio::this_coro::executor;
    auto out = std::make_shared<Pipe>(ex, child.take_stdout());
    auto err = std::make_shared<Pipe>(ex, child.take_stderr());
    core::spawn(ex, read_pipe(out));
    core::spawn(ex, read_pipe(err));

    std::optional<int> status;
    try {
        status = co_await with_timeout(limit, child.wait_ended());
    } catch (...) {
        // The request was cancelled, or the wait itself failed: nothing will look at this tool
        // again. The handle reaps it in the background.
        end_group(child, *out, *err);
        throw;
    }
    if (!status) {
        run.timed_out = true;
        core::kill_process_group(child.pid());
        try {
            status = co_await child.wait_ended();
        } catch (...) {
            end_group(child, *out, *err);
            throw;
        }
    }
    // A process the tool left behind in its group and that still holds a pipe is ended with it.
    if (!out->finished_rx.wait_would_complete() || !err->finished_rx.wait_would_complete())
        core::kill_process_group(child.pid());
    co_await finish(out);
    co_await finish(err);
    run.out = std::move(out->bytes);
    run.err = std::move(err->bytes);
    (void)child.try_wait();
    const int code = exit_code_of(*status);
    if (code >= 0) run.exit_code = code;
    co_return run;
}

Task<ToolRun> run_tool(std::vector<std::string> argv) {
    return run_tool(std::move(argv), core::timings().desktop_tool_limit);
}

ToolRun run_tool_sync(std::vector<std::string> argv, std::chrono::milliseconds limit) {
    asio::io_context io;
    std::optional<ToolRun> result;
    std::exception_ptr failure;
    asio::co_spawn(io, run_tool(std::move(argv), limit), [&](std::exception_ptr e, ToolRun r) {
        failure = e;
        if (!e) result = std::move(r);
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

std::string exit_code_text(const std::optional<int>& code) {
    if (!code) return "None";
    return "Some(" + std::to_string(*code) + ")";
}

}  // namespace vorn::desktop
