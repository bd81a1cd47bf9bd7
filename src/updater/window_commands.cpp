#include "core/config_file.hpp"
#include "updater/check.hpp"
#include "updater/install.hpp"
#include "updater/updater.hpp"

#include <fmt/format.h>

namespace vorn::updater {

namespace {

using core::CommandAnswer;
using nlohmann::json;

// Lowers the window-check flag however the check ends, also when its task is dropped.
struct InFlight {
    std::atomic<bool>& flag;
    ~InFlight() { flag.store(false); }
};

core::Task<CommandAnswer> check_now(UpdaterPtr u) {
    if (u->check_in_flight.exchange(true)) co_return core::err("check already in flight");
    InFlight lower{u->check_in_flight};
    auto url = manifest_url(u->update_host);
    auto r = co_await check_for_update(u->app, u->status, u->current_version, std::move(url));
    if (!r) co_return core::err(r.error());
    co_return status_payload(*r);
}

core::Task<CommandAnswer> set_mode(UpdaterPtr u, json args) {
    auto text = core::arg_text(args, "mode", "updater_set_mode");
    if (!text) co_return core::err(text.error());
    core::UpdateMode mode;
    if (*text == "prompt") {
        mode = core::UpdateMode::prompt;
    } else if (*text == "auto") {
        mode = core::UpdateMode::auto_;
    } else if (*text == "off") {
        mode = core::UpdateMode::off;
    } else {
        co_return core::err(fmt::format("unknown update_mode '{}'; expected auto/prompt/off", *text));
    }
    auto cfg = co_await u->state->config.write();
    cfg->update_mode = mode;
    auto snapshot = *cfg;
    // The save runs under the lock, so two mode changes reach the file in the order they were made.
    auto save = [&snapshot] { return core::save_config(snapshot); };
    auto saved = core::report_save(*u->app, co_await core::run_blocking(std::move(save)));
    if (!saved) co_return core::err(saved.error());
    co_return json(nullptr);
}

core::Task<CommandAnswer> install(UpdaterPtr u) {
    auto r = co_await download_and_install(u->app, u->status, u->current_version, u->quit_cleanup);
    if (!r) co_return core::err(r.error());
    co_return json(nullptr);
}

}  // namespace

core::WindowCommandTable window_commands(UpdaterPtr u) {
    core::WindowCommandTable t;
    t.push_back({"updater_get_status", core::MainThreadCommand([u](const json&) -> CommandAnswer {
                     auto s = u->status->read();
                     if (!s) return core::err(fmt::format("status lock: {}", s.error()));
                     return status_payload(*s);
                 })});
    t.push_back({"updater_check_now", core::TaskCommand([u](json) { return check_now(u); })});
    t.push_back({"updater_set_mode", core::TaskCommand([u](json args) { return set_mode(u, std::move(args)); })});
    t.push_back({"updater_install", core::TaskCommand([u](json) { return install(u); })});
    return t;
}

}  // namespace vorn::updater
