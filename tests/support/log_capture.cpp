#include "support/log_capture.hpp"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <mutex>

namespace vorn::test {

struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
    std::vector<LogLine> lines;
    std::mutex m;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::lock_guard lk(m);
        lines.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()), previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::info);
    spdlog::set_default_logger(logger);
}

LogCapture::~LogCapture() { spdlog::set_default_logger(previous_); }

std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard lk(sink_->m);
    return sink_->lines;
}

std::vector<std::string> LogCapture::texts() const {
    std::vector<std::string> out;
    for (auto& l : lines()) out.push_back(l.text);
    return out;
}

bool LogCapture::contains(const std::string& text) const {
    auto ls = lines();
    return std::any_of(ls.begin(), ls.end(), [&](const LogLine& l) { return l.text == text; });
}

bool LogCapture::contains(spdlog::level::level_enum level, const std::string& text) const {
    auto ls = lines();
    return std::any_of(ls.begin(), ls.end(), [&](const LogLine& l) { return l.level == level && l.text == text; });
}

std::vector<std::string> LogCapture::matching(const std::string& needle) const {
    std::vector<std::string> out;
    for (auto& l : lines())
        if (l.text.find(needle) != std::string::npos) out.push_back(l.text);
    return out;
}

void LogCapture::clear() {
    std::lock_guard lk(sink_->m);
    sink_->lines.clear();
}

}  // namespace vorn::test
