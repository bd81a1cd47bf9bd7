#include "core/config.hpp"
#include "core/log.hpp"
#include "core/timings.hpp"
#include "updater/check.hpp"
#include "updater/install.hpp"
#include "updater/updater.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <spdlog/spdlog.h>

namespace vorn::updater {

// Lives on the runtime: touched only by the supervisor's task and by what stop_supervisor posts.
struct SupervisorState {
    explicit SupervisorState(core::Executor ex) : timer(std::move(ex)) {}
    core::asio::steady_timer timer;
    bool stopping = false;
};

std::string Updater::default_update_host() { return VORN_UPDATE_HOST; }

namespace {

core::Task<void> auto_install(UpdaterPtr u) {
    auto r = co_await download_and_install(u->app, u->status, u->current_version, u->quit_cleanup);
    if (!r) spdlog::error("Auto-install failed: {}", core::log_excerpt(r.error()));
}

// False once the supervisor is asked to stop, also while it waits.
core::Task<bool> pause(SupervisorState& s, core::Duration d) {
    if (s.stopping) co_return false;
    s.timer.expires_after(d);
    co_await s.timer.async_wait(core::asio::as_tuple(core::asio::use_awaitable));
    co_return !s.stopping;
}

core::Task<void> run_supervisor(UpdaterPtr u, std::shared_ptr<SupervisorState> s) {
    // Folders of attempts that never ended (a crash, a kill) are cleared once per start.
    auto sweep = [] { return remove_stale_downloads(temp_folder(), kStaleDownloadAge); };
    (void)co_await core::run_blocking(std::move(sweep));
    if (!co_await pause(*s, core::timings().update_first_check_delay)) co_return;
    for (;;) {
        core::UpdateMode mode;
        {
            auto cfg = co_await u->state->config.read();
            mode = cfg->update_mode;
        }
        if (mode == core::UpdateMode::off) {
            spdlog::debug("Updater check skipped (update_mode = off)");
        } else {
            auto url = manifest_url(u->update_host);
            auto r = co_await check_for_update(u->app, u->status, u->current_version, std::move(url));
            if (!r) {
                spdlog::warn("Update check failed: {}", core::log_excerpt(r.error()));
            } else if (r->update_available && mode == core::UpdateMode::auto_) {
                auto ex = co_await core::asio::this_coro::executor;
                core::spawn(ex, auto_install(u));
            }
        }
        if (!co_await pause(*s, core::timings().update_check_interval)) co_return;
    }
}

}  // namespace

void start_supervisor(core::Executor ex, UpdaterPtr u) {
    auto s = std::make_shared<SupervisorState>(ex);
    u->supervisor = s;
    core::spawn(ex, run_supervisor(std::move(u), std::move(s)));
}

void stop_supervisor(const UpdaterPtr& u) {
    auto s = u->supervisor.lock();
    if (!s) return;
    core::asio::post(s->timer.get_executor(), [w = std::weak_ptr<SupervisorState>(s)] {
        if (auto s = w.lock()) {
            s->stopping = true;
            s->timer.cancel();
        }
    });
}

}  // namespace vorn::updater
