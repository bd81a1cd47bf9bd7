// A running agent runtime for tests: one runtime thread running one io_context, a recording
// window, shared state and the timings a test sets. Room fixtures derive from it and add their
// peers; run_async (support/async_test.hpp) is the variant that runs on the calling thread.
#pragma once

#include "core/state.hpp"
#include "core/timings.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "support/recording_app.hpp"
#include "support/settle_pools.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vorn::test {

using namespace std::chrono_literals;

class RuntimeHarness : public ::testing::Test {
protected:
    // Timings are set before the runtime starts; change `timings_` in the constructor or before
    // calling this.
    void SetUp() override {
        core::set_timings(timings_);
        state_ = std::make_shared<core::AppState>(core::AppConfig{});
        runtime_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        work_.reset();
        io_.stop();
        if (runtime_.joinable()) runtime_.join();
        settle_pools();
    }

    // Only while nothing runs on the runtime.
    void retime(const std::function<void(core::Timings&)>& change) {
        change(timings_);
        core::set_timings(timings_);
    }

    // Runs a task on the runtime thread and waits for its result (its exception is rethrown).
    template <class T>
    T on_runtime(core::Task<T> t) {
        return spawn_future(io_, std::move(t)).get();
    }

    // Starts a task on the runtime; the future is ready once it has ended.
    std::future<void> start(core::Task<void> t) { return spawn_future(io_, std::move(t)); }

    bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (pred()) return true;
            std::this_thread::sleep_for(2ms);
        }
        return pred();
    }

    // The details of the "activity-log" events of one kind ("" for every kind), in order.
    std::vector<std::string> activity(const std::string& kind = "") const {
        std::vector<std::string> out;
        for (auto& e : app_->events_named("activity-log"))
            if (kind.empty() || e.payload["event"] == kind) out.push_back(e.payload["detail"]);
        return out;
    }

    // Declared first so it is destroyed last: links and tasks still held by the state go before it.
    boost::asio::io_context io_;
    core::Timings timings_;
    LogCapture logs_;
    std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
    core::AppStatePtr state_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};
    std::thread runtime_;
};

}  // namespace vorn::test
