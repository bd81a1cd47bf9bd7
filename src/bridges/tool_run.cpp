#include "bridges/tool_run.hpp"

#include "core/utf8.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>

#include <unistd.h>

namespace vorn::bridges {

using namespace vorn::core;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// One output pipe of a tool: what was kept of it so far, at most `cap` bytes; the rest is drained.
struct Capture {
    Capture(const Executor& ex, int fd, std::size_t cap) : desc(ex), cap(cap) {
        if (fd >= 0) desc.assign(fd);
    }
    asio::posix::stream_descriptor desc;
    std::size_t cap;
    std::string kept;

    void keep(const char* data, std::size_t n) {
        if (kept.size() < cap) kept.append(data, std::min(n, cap - kept.size()));
    }
};

// Reads until end of file or until cancelled.
Task<void> pump(std::shared_ptr<Capture> c) {
    if (!c->desc.is_open()) co_return;
    char buf[8192];
    for (;;) {
        auto [ec, n] = co_await c->desc.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (n > 0) c->keep(buf, n);
        if (ec) co_return;
    }
}

// What the pipe holds right now, without waiting for more: a grandchild may keep it open for good.
void take_rest(Capture& c) {
    if (!c.desc.is_open()) return;
    boost::system::error_code ec;
    c.desc.non_blocking(true, ec);
    if (ec) return;
    char buf[8192];
    for (;;) {
        std::size_t n = c.desc.read_some(asio::buffer(buf), ec);
        if (n > 0) c.keep(buf, n);
        if (ec) return;  // would_block, end of file or a failure
    }
}

std::string trim(std::string s) {
    const char* ws = " \t\r\n\v\f";
    auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

}  // namespace

Task<Result<ToolRun>> run_tool(SpawnOptions opts, std::size_t cap) {
    opts.stdout_mode = Stdio::pipe;
    opts.stderr_mode = Stdio::pipe;
    auto child = spawn_process(opts);
    if (!child) co_return err(child.error());
    auto ex = co_await asio::this_coro::executor;
    auto out = std::make_shared<Capture>(ex, child->take_stdout(), cap);
    auto errs = std::make_shared<Capture>(ex, child->take_stderr(), cap);
    // The run ends with the process: the pipes are read meanwhile, and once it has exited they
    // give what they hold then. A background process it left holding them is not waited for.
    auto ended = co_await (child->wait_exit() || (pump(out) && pump(errs)));
    int status = ended.index() == 0 ? std::get<0>(ended) : co_await child->wait_exit();
    take_rest(*out);
    take_rest(*errs);
    ToolRun run;
    run.out = std::move(out->kept);
    run.err = std::move(errs->kept);
    run.exit_code = exit_code_of(status);
    co_return run;
}

Task<std::optional<std::string>> which(std::string name, bool first_line_only) {
    SpawnOptions opts;
    opts.argv = {"which", std::move(name)};
    auto run = co_await run_tool(std::move(opts), 64 * 1024);
    if (!run || run->exit_code != 0) co_return std::nullopt;
    std::string text = utf8_lossy(run->out);
    if (first_line_only) {
        text = text.substr(0, text.find('\n'));
        if (!text.empty() && text.back() == '\r') text.pop_back();
    }
    text = trim(std::move(text));
    if (text.empty() || !something_at(text)) co_return std::nullopt;
    co_return text;
}

bool something_at(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
}

}  // namespace vorn::bridges
