// Time from a `command` frame for `true` under auto-approval to its `command_result`, through the
// dispatcher with a recording writer, beside a bare posix_spawn of `sh -c true`; one at a time and
// 100 sent at once. Prints medians.
#include "commands/commands.hpp"
#include "core/state.hpp"
#include "core/ws_message.hpp"
#include "support/recording_app.hpp"
#include "support/recording_writer.hpp"

#include <boost/asio/io_context.hpp>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

extern char** environ;

using namespace vorn;
using Clock = std::chrono::steady_clock;

namespace {

double median_us(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double us_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

std::string frame(int i) {
    return R"({"type":"command","id":"bench-)" + std::to_string(i) +
           R"(","payload":{"app":"shell","command":"run","args":{"command":"true"}}})";
}

core::Task<void> serve(const commands::Dispatcher* d, core::AppHandlePtr app, core::WsContext ctx, std::string text) {
    auto msg = core::WsMessage::from_text(text);
    co_await d->handle_command(app, ctx, std::move(*msg));
}

// Runs `n` command frames at once to their replies; returns the wall time in microseconds.
double agent_round(const commands::Dispatcher& d, int n, int base) {
    boost::asio::io_context io;
    auto app = std::make_shared<test::RecordingApp>();
    auto [ctx, writer] = test::RecordingWriter::context("Bench");
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) boost::asio::co_spawn(io, serve(&d, app, ctx, frame(base + i)), boost::asio::detached);
    io.run();
    double t = us_since(t0);
    if (writer->text_messages().size() != static_cast<std::size_t>(n)) std::fprintf(stderr, "missing replies\n");
    return t;
}

double bare_round(int n) {
    char sh[] = "sh", c[] = "-c", t[] = "true";
    char* argv[] = {sh, c, t, nullptr};
    std::vector<pid_t> pids(n);
    auto t0 = Clock::now();
    for (auto& p : pids) posix_spawnp(&p, "sh", nullptr, nullptr, argv, environ);
    for (auto p : pids) {
        int st;
        waitpid(p, &st, 0);
    }
    return us_since(t0);
}

}  // namespace

int main() {
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>()));
    auto state = std::make_shared<core::AppState>(core::AppConfig{});
    *state->shell_auto_approve_until.lock_blocking() = core::Clock::now() + std::chrono::hours(1);
    commands::Dispatcher d(state, commands::Services{});

    for (int w = 0; w < 20; ++w) {  // warm-up
        agent_round(d, 1, 0);
        bare_round(1);
    }
    std::vector<double> agent1, bare1, agent100, bare100;
    for (int i = 0; i < 300; ++i) {
        agent1.push_back(agent_round(d, 1, i));
        bare1.push_back(bare_round(1));
    }
    for (int i = 0; i < 30; ++i) {
        agent100.push_back(agent_round(d, 100, i * 100));
        bare100.push_back(bare_round(100));
    }
    const double a1 = median_us(agent1), b1 = median_us(bare1), a100 = median_us(agent100), b100 = median_us(bare100);
    std::printf("one command:   agent %.0f us, bare posix_spawn %.0f us, ratio %.2f\n", a1, b1, a1 / b1);
    std::printf("100 at once:   agent %.0f us, bare posix_spawn %.0f us, ratio %.2f\n", a100, b100, a100 / b100);
    return 0;
}
