// A window stand-in that records every event raised to it.
#pragma once

#include "core/app_handle.hpp"

#include <mutex>
#include <vector>

namespace vorn::test {

struct RecordedEvent {
    std::string name;
    nlohmann::json payload;
};

class RecordingApp : public core::AppHandle {
public:
    void emit(const std::string& event, const nlohmann::json& payload) override {
        std::lock_guard lk(m_);
        events_.push_back({event, payload});
    }
    void show_main_window() override {
        std::lock_guard lk(m_);
        ++shows_;
    }
    void set_tray_tooltip(const std::string& text) override {
        std::lock_guard lk(m_);
        tooltip_ = text;
    }
    void request_exit(int code) override {
        std::lock_guard lk(m_);
        exit_code_ = code;
    }

    std::vector<RecordedEvent> events() const {
        std::lock_guard lk(m_);
        return events_;
    }
    std::vector<RecordedEvent> events_named(const std::string& name) const {
        std::lock_guard lk(m_);
        std::vector<RecordedEvent> out;
        for (auto& e : events_)
            if (e.name == name) out.push_back(e);
        return out;
    }
    void clear() {
        std::lock_guard lk(m_);
        events_.clear();
    }
    int shows() const {
        std::lock_guard lk(m_);
        return shows_;
    }
    std::string tooltip() const {
        std::lock_guard lk(m_);
        return tooltip_;
    }

private:
    mutable std::mutex m_;
    std::vector<RecordedEvent> events_;
    int shows_ = 0;
    std::string tooltip_;
    int exit_code_ = -1;
};

}  // namespace vorn::test
