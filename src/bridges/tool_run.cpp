#include "bridges/tool_run.hpp"

#include "core/utf8.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>

#include <unistd.h>

namespace vorn::bridges {

using namespace vorn::core;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

Task<std::string> read_capped(int fd, std::size_t cap) {
    std::string kept;
    if (fd < 0) co_return kept;
    asio::posix::stream_descriptor d(co_await asio::this_coro::executor, fd);
    char buf[8192];
    for (;;) {
        auto [ec, n] = co_await d.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (n > 0 && kept.size() < cap) kept.append(buf, std::min(n, cap - kept.size()));
        if (ec) break;
    }
    co_return kept;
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
    ToolRun run;
    auto [out, errs] = co_await (read_capped(child->take_stdout(), cap) && read_capped(child->take_stderr(), cap));
    run.out = std::move(out);
    run.err = std::move(errs);
    run.exit_code = exit_code_of(co_await child->wait_exit());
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
