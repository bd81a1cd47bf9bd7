// Captures log records for the life of the object (level and exact text).
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <vector>

namespace vorn::test {

struct LogLine {
    spdlog::level::level_enum level;
    std::string text;
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<LogLine> lines() const;
    std::vector<std::string> texts() const;
    bool contains(const std::string& text) const;
    bool contains(spdlog::level::level_enum level, const std::string& text) const;
    // Lines whose text contains `needle`.
    std::vector<std::string> matching(const std::string& needle) const;
    void clear();

private:
    struct Sink;
    std::shared_ptr<Sink> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace vorn::test
