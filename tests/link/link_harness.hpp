// The runtime harness for link tests: scaled-down timings and the link's environment.
#pragma once

#include "core/state.hpp"
#include "core/timings.hpp"
#include "link/disconnect.hpp"
#include "link/dispatch.hpp"
#include "link/loop.hpp"
#include "peers/ws_peer.hpp"
#include "support/runtime_harness.hpp"

#include <memory>
#include <string>
#include <vector>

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

class LinkHarness : public RuntimeHarness {
protected:
    LinkHarness() { timings_ = fast_timings(); }

    void SetUp() override {
        RuntimeHarness::SetUp();
        env_ = std::make_shared<link::LinkEnv>(link::LinkEnv{app_, state_, handlers_});
    }

    // Every link still running is disconnected and its loop waited for before the runtime stops:
    // a loop left suspended would outlive the runtime's io_context, and work of its on the
    // blocking pool (a lookup, a large read) could later wake it on a dead one.
    void TearDown() override {
        std::vector<std::string> ids;
        {
            auto map = state_->connections.read_blocking();
            for (auto& [id, c] : *map) ids.push_back(id);
        }
        for (auto& id : ids) (void)on_runtime(link::disconnect_server(env_, id));
        eventually([&] { return state_->connections.read_blocking()->empty(); }, 10s);
        RuntimeHarness::TearDown();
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

    link::RequestHandlers handlers_;
    link::LinkEnvPtr env_;
};

}  // namespace vorn::test
