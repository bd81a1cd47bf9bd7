#include "updater/check.hpp"

#include "core/http_client.hpp"
#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "core/timings.hpp"
#include "updater/version.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace vorn::updater {

std::string manifest_url(std::string_view host) {
    return fmt::format("https://{}/static/apps/vorn-desktop/version.json", host);
}

std::string http_status_text(long status) {
    std::string_view reason = core::reason_phrase(status);
    if (reason.empty()) return fmt::format("HTTP {}", status);
    return fmt::format("HTTP {} {}", status, reason);
}

core::Task<core::Result<UpdaterStatus>> check_for_update(core::AppHandlePtr app, SharedStatusPtr status,
                                                         std::string current_version, std::string url) {
    auto started_at = core::rfc3339_now();
    auto limit = core::timings().update_check_limit;
    core::HttpRequest req;
    req.url = url;
    req.limit = limit;
    req.max_body = core::timings().update_manifest_max_bytes;
    req.https_only = true;
    auto got = co_await core::http_request(std::move(req));
    if (!got.answered()) {
        if (got.error.kind == core::HttpError::Kind::client)
            co_return core::err(fmt::format("client build: {}", got.error.text));
        co_return core::err(fmt::format("fetch: {}", got.error.text));
    }
    auto code = got.response.status;
    // The status is recorded before the body's fate: a non-2xx answer whose body then fails still
    // sets the error.
    if (code < 200 || code > 299) {
        auto text = http_status_text(code);
        auto st = status->write([&](UpdaterStatus& s) {
            s.last_check_at = started_at;
            s.last_check_error = text;
        });
        if (!st) co_return core::err(fmt::format("status lock: {}", st.error()));
        co_return core::err(std::move(text));
    }
    if (got.body_error) co_return core::err(fmt::format("read body: {}", got.body_error->text));
    auto manifest = parse_manifest(got.response.body);
    if (!manifest) co_return core::err(fmt::format("parse manifest: {}", manifest.error()));
    if (manifest->manifest_version > 1)
        spdlog::warn("version.json manifest_version={} but this client only knows v1; ignoring",
                     manifest->manifest_version);
    bool newer = version_gt(manifest->version, current_version);

    UpdaterStatus next;
    next.current_version = current_version;
    next.latest_version = manifest->version;
    next.update_available = newer;
    next.last_check_at = started_at;
    next.minimum_required = manifest->minimum_required;
    next.manifest = *manifest;
    auto st = status->write([&](UpdaterStatus& s) {
        next.installing = s.installing;
        s = next;
    });
    if (!st) co_return core::err(fmt::format("status lock: {}", st.error()));

    app->emit("updater-status", status_payload(next));
    if (newer) {
        nlohmann::json available;
        available["current"] = current_version;
        available["latest"] = manifest->version;
        available["minimum_required"] =
            manifest->minimum_required ? nlohmann::json(*manifest->minimum_required) : nlohmann::json(nullptr);
        app->emit("update-available", available);
        spdlog::info("Update available: {} -> {} (manifest from {})", current_version, core::log_excerpt(manifest->version), core::log_excerpt(url));
    } else {
        spdlog::debug("Update check: on latest ({} == {})", current_version, core::log_excerpt(manifest->version));
    }
    co_return next;
}

}  // namespace vorn::updater
