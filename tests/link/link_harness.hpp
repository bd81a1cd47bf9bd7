// A running agent runtime for link tests: one runtime thread, a recording window, shared state,
// scaled-down timings and a loopback WebSocket peer.
#pragma once

#include "core/state.hpp"
#include "core/timings.hpp"
#include "link/dispatch.hpp"
#include "link/loop.hpp"
#include "peers/ws_peer.hpp"
#include "support/log_capture.hpp"
#include "support/recording_app.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace vorn::test {

using namespace std::chrono_literals;

inline core::Timings fast_timings() {
    core::Timings t;
    t.connect_limit = 1500ms;
    t.idle_wait = 300ms;
    t.answer_wait = 200ms;
    t.stale_limit = 5s;
    t.backoff_unit = 20ms;
    t.long_lived_threshold = 10s;
    t.supervisor_tick = 200ms;
    t.close_frame_limit = 300ms;
    t.status_probe_limit = 400ms;
    t.text_send_limit = 500ms;
    // Ports nobody listens on unless a test starts a fake bridge there.
    t.kicad_bridge_port = 1;
    t.fusion_bridge_port = 1;
    t.browser_bridge_port = 1;
    return t;
}

class LinkHarness : public ::testing::Test {
protected:
    void SetUp() override {
        core::set_timings(timings_);
        state_ = std::make_shared<core::AppState>(core::AppConfig{});
        env_ = std::make_shared<link::LinkEnv>(link::LinkEnv{app_, state_, handlers_});
        runtime_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        work_.reset();
        io_.stop();
        if (runtime_.joinable()) runtime_.join();
    }

    // Runs a task on the runtime thread and waits for its result.
    template <class T>
    T on_runtime(core::Task<T> t) {
        std::promise<T> p;
        auto f = p.get_future();
        boost::asio::co_spawn(io_, std::move(t), [&p](std::exception_ptr e, auto... v) {
            if (e) p.set_exception(e);
            else p.set_value(std::move(v)...);
        });
        return f.get();
    }
    void on_runtime(core::Task<void> t) {
        std::promise<void> p;
        auto f = p.get_future();
        boost::asio::co_spawn(io_, std::move(t), [&p](std::exception_ptr e) {
            if (e) p.set_exception(e);
            else p.set_value();
        });
        f.get();
    }

    void set_handlers(link::RequestHandlers h) {
        handlers_ = std::move(h);
        env_ = std::make_shared<link::LinkEnv>(link::LinkEnv{app_, state_, handlers_});
    }

    core::ServerEntry server(const std::string& url, const std::string& name = "Lab") {
        return core::ServerEntry{"srv-1", name, url, "tok-123", true, true};
    }

    void start_loop(const core::ServerEntry& s) { link::spawn_ws_loop(io_.get_executor(), env_, s); }

    std::shared_ptr<core::ServerConnection> connection(const std::string& id = "srv-1") {
        auto map = state_->connections.read_blocking();
        auto it = map->find(id);
        return it == map->end() ? nullptr : it->second;
    }

    std::vector<std::string> statuses() {
        std::vector<std::string> out;
        for (auto& e : app_->events_named("server-status")) out.push_back(e.payload["status"]);
        return out;
    }
    std::vector<std::string> activity(const std::string& kind = "") {
        std::vector<std::string> out;
        for (auto& e : app_->events_named("activity-log"))
            if (kind.empty() || e.payload["event"] == kind) out.push_back(e.payload["detail"]);
        return out;
    }

    bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (pred()) return true;
            std::this_thread::sleep_for(2ms);
        }
        return pred();
    }

    // Declared first so it is destroyed last: links still held by the state must go before it.
    boost::asio::io_context io_;
    core::Timings timings_ = fast_timings();
    LogCapture logs_;
    std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
    core::AppStatePtr state_;
    link::RequestHandlers handlers_;
    link::LinkEnvPtr env_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};
    std::thread runtime_;
};

}  // namespace vorn::test
