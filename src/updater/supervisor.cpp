#include "core/config.hpp"
#include "core/timings.hpp"
#include "updater/check.hpp"
#include "updater/install.hpp"
#include "updater/updater.hpp"

#include <spdlog/spdlog.h>

namespace vorn::updater {

std::string Updater::default_update_host() { return VORN_UPDATE_HOST; }

namespace {

core::Task<void> auto_install(UpdaterPtr u) {
    auto r = co_await download_and_install(u->app, u->status, u->current_version, u->quit_cleanup);
    if (!r) spdlog::error("Auto-install failed: {}", r.error());
}

}  // namespace

core::Task<void> run_supervisor(UpdaterPtr u) {
    co_await core::sleep_for(core::timings().update_first_check_delay);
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
                spdlog::warn("Update check failed: {}", r.error());
            } else if (r->update_available && mode == core::UpdateMode::auto_) {
                auto ex = co_await core::asio::this_coro::executor;
                core::spawn(ex, auto_install(u));
            }
        }
        co_await core::sleep_for(core::timings().update_check_interval);
    }
}

void start_supervisor(core::Executor ex, UpdaterPtr u) { core::spawn(ex, run_supervisor(std::move(u))); }

}  // namespace vorn::updater
