// Bridge forwarding figures: the round trip of a "kicad" command from a loopback WebSocket server
// through the link, the dispatcher and the forwarding to a running stand-in bridge, beside a
// direct HTTP POST of the same request to that stand-in, in one run.
#include "bridges/kicad_bridge.hpp"
#include "bridges/services.hpp"
#include "commands/commands.hpp"
#include "core/state.hpp"
#include "core/timings.hpp"
#include "link/dispatch.hpp"
#include "core/http_client.hpp"
#include "link/loop.hpp"
#include "peers/ws_peer.hpp"
#include "support/recording_app.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <unistd.h>

using namespace vorn;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

double median_us(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 300;
    spdlog::set_level(spdlog::level::warn);

    char tmpl[] = "/tmp/vorn-bridges-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path home = fs::path(tmpl);
    const fs::path script = home / "Vorn/vorn-desktop/plugins/kicad/server.py";
    fs::create_directories(script.parent_path());
    fs::copy_file(fs::path(VORN_PEERS_DIR) / "fake_bridge.py", script);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("USERPROFILE");

    boost::asio::io_context io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};
    auto app = std::make_shared<test::RecordingApp>();
    auto state = std::make_shared<core::AppState>(core::AppConfig{});
    std::thread runtime([&] { io.run(); });

    std::promise<void> started;
    boost::asio::co_spawn(io, bridges::kicad_bridge::start_kicad_bridge(app, state),
                          [&](std::exception_ptr) { started.set_value(); });
    started.get_future().get();

    commands::Services services;
    bridges::add_services(services, state);
    auto dispatcher = std::make_shared<commands::Dispatcher>(state, services);
    link::RequestHandlers handlers;
    handlers.command = [dispatcher](core::AppHandlePtr a, core::AppStatePtr, core::WsContext ctx, core::WsMessage msg) {
        return dispatcher->handle_command(a, ctx, msg);
    };
    auto env = std::make_shared<link::LinkEnv>(link::LinkEnv{app, state, handlers});

    test::WsPeer peer;
    peer.answer_json_pings();
    std::mutex m;
    std::condition_variable cv;
    std::string awaited;
    bool answered = false;
    peer.on_text([&](test::WsPeer&, std::size_t, const std::string& text) {
        std::lock_guard lk(m);
        if (!awaited.empty() && text.find("\"command_result\"") != std::string::npos &&
            text.find("\"id\":\"" + awaited + "\"") != std::string::npos) {
            answered = true;
            cv.notify_all();
        }
    });
    link::spawn_ws_loop(io.get_executor(), env, core::ServerEntry{"b", "Bench", peer.url(), "tok", true, true});
    if (!peer.wait_connections(1) || !peer.wait_texts(0, 1)) {
        std::fprintf(stderr, "no link\n");
        return 1;
    }

    const std::string args = R"({"side":"top","limit":10})";
    auto forwarded = [&](int i) {
        std::string id = "bench-" + std::to_string(i);
        {
            std::lock_guard lk(m);
            awaited = id;
            answered = false;
        }
        auto t0 = steady_clock::now();
        peer.send_text(0, R"({"type":"command","id":")" + id +
                              R"(","payload":{"app":"kicad","command":"kicad_list_footprints","args":)" + args + "}}");
        std::unique_lock lk(m);
        cv.wait_for(lk, 10s, [&] { return answered; });
        return duration<double, std::micro>(steady_clock::now() - t0).count();
    };
    const std::string body = R"({"args":)" + args + R"(,"command":"kicad_list_footprints"})";
    auto direct = [&] {
        auto t0 = steady_clock::now();
        core::HttpRequest req;
        req.url = "http://127.0.0.1:8772/command";
        req.post_json = body;
        req.limit = 10s;
        auto r = boost::asio::co_spawn(io, core::http_request(std::move(req)), boost::asio::use_future).get();
        if (!r.answered()) std::fprintf(stderr, "direct POST failed: %s\n", r.error.text.c_str());
        return duration<double, std::micro>(steady_clock::now() - t0).count();
    };

    for (int i = 0; i < 20; ++i) {
        forwarded(-1 - i);
        direct();
    }
    std::vector<double> fw, dr;
    for (int i = 0; i < rounds; ++i) {
        fw.push_back(forwarded(i));
        dr.push_back(direct());
    }
    const double f = median_us(fw), d = median_us(dr);
    std::printf("kicad command forwarded over the link (median of %d): %.0f us\n", rounds, f);
    std::printf("direct HTTP POST to the stand-in      (median of %d): %.0f us\n", rounds, d);
    std::printf("ratio forwarded / direct: %.2f\n", f / d);

    std::promise<void> stopped;
    boost::asio::co_spawn(io, bridges::stop_all(app, state), [&](std::exception_ptr) { stopped.set_value(); });
    stopped.get_future().get();
    work.reset();
    io.stop();
    runtime.join();
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
