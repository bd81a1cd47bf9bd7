// One update check: fetch the manifest, read it, compare versions, store and tell the window.
#pragma once

#include "core/app_handle.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "updater/status.hpp"

#include <string>
#include <string_view>

namespace vorn::updater {

// https://{host}/static/apps/vorn-desktop/version.json
std::string manifest_url(std::string_view host);

// "HTTP 404 Not Found"; the number alone for a code without a standard reason phrase.
std::string http_status_text(long status);

// Returns the new status, or the failure text. Only a non-2xx answer is also recorded in the
// shared status; other failures leave it untouched.
core::Task<core::Result<UpdaterStatus>> check_for_update(core::AppHandlePtr app, SharedStatusPtr status,
                                                         std::string current_version, std::string manifest_url);

}  // namespace vorn::updater
