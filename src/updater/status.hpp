// The one updater status of the process: what the last check found and whether an install runs.
// Shared by the window commands, the supervisor and the install behind a blocking lock.
#pragma once

#include "core/result.hpp"
#include "updater/manifest.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace vorn::updater {

struct UpdaterStatus {
    std::string current_version;
    std::optional<std::string> latest_version;
    bool update_available = false;
    std::optional<std::string> last_check_at;
    std::optional<std::string> last_check_error;
    std::optional<std::string> minimum_required;
    std::optional<VersionManifest> manifest;
    bool installing = false;
    bool operator==(const UpdaterStatus&) const = default;
};

// Keys in declaration order, absent values as null.
nlohmann::ordered_json to_json(const UpdaterStatus& s);
// The same record as an event payload or a window command's answer: carried as its compact text
// (core::ordered_result), so it reaches the page in that order.
nlohmann::json status_payload(const UpdaterStatus& s);

// A blocking read-write lock around the status. A writer that throws while holding it leaves the
// lock unusable, and every later access reports the lock's own text.
class SharedStatus {
public:
    explicit SharedStatus(UpdaterStatus initial) : status_(std::move(initial)) {}

    core::Result<UpdaterStatus> read() const {
        std::shared_lock lk(m_);
        if (poisoned_) return core::err(poisoned_text);
        return status_;
    }

    // Runs `f` on the status under the write lock.
    template <class F>
    core::Status write(F&& f) {
        std::unique_lock lk(m_);
        if (poisoned_) return core::err(poisoned_text);
        try {
            f(status_);
        } catch (...) {
            poisoned_ = true;
            throw;
        }
        return {};
    }

    static constexpr const char* poisoned_text = "poisoned lock: another task failed inside";

private:
    mutable std::shared_mutex m_;
    UpdaterStatus status_;
    bool poisoned_ = false;
};

using SharedStatusPtr = std::shared_ptr<SharedStatus>;

// The status at set-up: the running version, nothing checked, nothing installing.
SharedStatusPtr make_status(std::string current_version);

// The running program's version text.
const char* app_version();

}  // namespace vorn::updater
