// Full-screen capture figures: a `screenshot_screen` command from a loopback WebSocket server
// through the link and both dispatchers to its answer (PNG in Base64 inside the JSON reply),
// beside the capture tool the agent ends up using, run alone on the same screen. Medians in ms.
// Uses $DISPLAY when it answers, else starts a private Xvfb (800x600x24) on the display number it
// picks itself (-displayfd).
//
//   desktop_bench [--runs N]
#include "commands/commands.hpp"
#include "core/process.hpp"
#include "core/state.hpp"
#include "desktop/services.hpp"
#include "desktop/tool_run.hpp"
#include "link/dispatch.hpp"
#include "link/loop.hpp"
#include "peers/ws_peer.hpp"
#include "support/recording_app.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

using namespace vorn;
using namespace std::chrono;
using nlohmann::json;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

bool display_answers() { return desktop::run_tool_sync({"xwininfo", "-root"}, 5s).succeeded(); }

bool on_path(const std::string& program) { return desktop::run_tool_sync({"which", program}, 5s).succeeded(); }

}  // namespace

int main(int argc, char** argv) {
    int runs = 15;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    spdlog::set_level(spdlog::level::warn);

    std::optional<core::ChildProcess> xvfb;
    if (!std::getenv("DISPLAY") || !display_answers()) {
        core::SpawnOptions o;
        o.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"};
        o.stdout_mode = core::Stdio::pipe;
        auto x = core::spawn_process(o);
        if (!x) {
            std::fprintf(stderr, "cannot start Xvfb: %s\n", x.error().c_str());
            return 1;
        }
        xvfb = std::move(*x);
        // Xvfb writes the number it took once it accepts clients.
        std::string number;
        const int fd = xvfb->take_stdout();
        char c;
        while (::read(fd, &c, 1) == 1 && c != '\n') number += c;
        ::close(fd);
        if (number.empty()) {
            std::fprintf(stderr, "Xvfb gave no display number\n");
            return 1;
        }
        ::setenv("DISPLAY", (":" + number).c_str(), 1);
    }

    // The agent: one runtime thread, a link to the loopback server, the real dispatchers.
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    auto state = std::make_shared<core::AppState>(core::AppConfig{});
    commands::Services services;
    desktop::add_services(services);
    auto dispatcher = std::make_shared<commands::Dispatcher>(state, services);
    link::RequestHandlers h;
    h.command = [dispatcher](core::AppHandlePtr app, core::AppStatePtr, core::WsContext ctx, core::WsMessage msg) {
        return dispatcher->handle_command(app, ctx, msg);
    };
    auto env = std::make_shared<link::LinkEnv>(link::LinkEnv{std::make_shared<test::RecordingApp>(), state, h});

    std::mutex m;
    std::condition_variable cv;
    std::optional<std::pair<steady_clock::time_point, std::size_t>> answer;
    bool answer_ok = false;
    test::WsPeer peer;
    peer.on_text([&](test::WsPeer&, std::size_t, const std::string& text) {
        const auto at = steady_clock::now();
        auto j = json::parse(text, nullptr, false);
        if (!j.is_object() || j.value("type", "") != "command_result") return;
        std::lock_guard lk(m);
        answer_ok = j["payload"].value("success", false);
        answer = {at, text.size()};
        cv.notify_all();
    });
    link::spawn_ws_loop(io.get_executor(), env, core::ServerEntry{"bench", "Bench", peer.url(), "tok", true, true});
    std::thread runtime([&] { io.run(); });
    if (!peer.wait_texts(0, 1)) {
        std::fprintf(stderr, "the agent did not connect\n");
        return 1;
    }

    std::vector<double> agent_ms;
    std::size_t frame_bytes = 0;
    for (int i = 0; i < runs + 1; ++i) {
        {
            std::lock_guard lk(m);
            answer.reset();
        }
        const auto t0 = steady_clock::now();
        peer.send_text(0, R"({"type":"command","id":"shot-)" + std::to_string(i) +
                              R"(","payload":{"app":"desktop","command":"screenshot_screen","args":{}}})");
        std::unique_lock lk(m);
        if (!cv.wait_for(lk, 60s, [&] { return answer.has_value(); }) || !answer_ok) {
            std::fprintf(stderr, "capture %d failed or timed out\n", i);
            return 1;
        }
        if (i > 0) agent_ms.push_back(duration<double, std::milli>(answer->first - t0).count());  // first run warms up
        frame_bytes = answer->second;
    }

    // The tool alone: the first of the agent's three that is installed.
    std::vector<std::string> tool;
    const std::string file = "/tmp/vorn-bench-screencap.png";
    if (on_path("gnome-screenshot")) {
        tool = {"gnome-screenshot", "-f", file};
    } else if (on_path("scrot")) {
        tool = {"scrot", "-o", file};
    } else {
        tool = {"import", "-window", "root", file};
    }
    std::vector<double> tool_ms;
    for (int i = 0; i < runs + 1; ++i) {
        ::unlink(file.c_str());
        const auto t0 = steady_clock::now();
        auto r = desktop::run_tool_sync(tool, 60s);
        const double ms = duration<double, std::milli>(steady_clock::now() - t0).count();
        if (!r.succeeded()) {
            std::fprintf(stderr, "%s failed\n", tool[0].c_str());
            return 1;
        }
        if (i > 0) tool_ms.push_back(ms);
    }
    ::unlink(file.c_str());

    const double a = median(agent_ms), t = median(tool_ms);
    std::printf("screenshot_screen answered to the server: median %.1f ms over %d runs (reply frame %zu bytes)\n", a,
                runs, frame_bytes);
    std::printf("%s alone:%*s median %.1f ms over %d runs\n", tool[0].c_str(),
                static_cast<int>(std::max<std::size_t>(0, 36 - tool[0].size())), "", t, runs);
    std::printf("ratio agent / tool: %.2f\n", t > 0 ? a / t : 0.0);

    work.reset();
    io.stop();
    runtime.join();
    if (xvfb) ::kill(xvfb->pid(), SIGTERM);
    return 0;
}
