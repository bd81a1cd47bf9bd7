#include "updater/status.hpp"

#include "core/window_command.hpp"

namespace vorn::updater {

namespace {

nlohmann::ordered_json text_or_null(const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json to_json(const UpdaterStatus& s) {
    nlohmann::ordered_json o;
    o["current_version"] = s.current_version;
    o["latest_version"] = text_or_null(s.latest_version);
    o["update_available"] = s.update_available;
    o["last_check_at"] = text_or_null(s.last_check_at);
    o["last_check_error"] = text_or_null(s.last_check_error);
    o["minimum_required"] = text_or_null(s.minimum_required);
    o["manifest"] = s.manifest ? to_json(*s.manifest) : nlohmann::ordered_json(nullptr);
    o["installing"] = s.installing;
    return o;
}

nlohmann::json status_payload(const UpdaterStatus& s) {
    return core::ordered_result(to_json(s).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

SharedStatusPtr make_status(std::string current_version) {
    UpdaterStatus s;
    s.current_version = std::move(current_version);
    return std::make_shared<SharedStatus>(std::move(s));
}

const char* app_version() { return VORN_APP_VERSION; }

}  // namespace vorn::updater
