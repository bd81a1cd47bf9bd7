#include "core/log.hpp"
#include "kicad/protobuf_log.hpp"

#include <google/protobuf/stubs/logging.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <mutex>
#include <string>

namespace vorn::kicad_ipc {

namespace {

std::atomic<bool> logged_for_reply{false};

// The library's texts name fields and files, never payload bytes, but stay bounded anyway.
constexpr std::size_t max_message_bytes = 512;

void route(google::protobuf::LogLevel level, const char* file, int line, const std::string& message) {
    if (level == google::protobuf::LOGLEVEL_FATAL) {
        // The library aborts after a fatal message; keep its text for the crash report.
        spdlog::error("[KiCad IPC] protobuf {}:{}: {}", file, line, core::log_excerpt(message));
        return;
    }
    if (logged_for_reply.exchange(true)) return;
    std::string text = message.size() > max_message_bytes ? message.substr(0, max_message_bytes) + "…" : message;
    spdlog::warn("[KiCad IPC] protobuf: {}", text);
}

}  // namespace

void install_protobuf_log_handler() {
    static std::once_flag once;
    std::call_once(once, [] { google::protobuf::SetLogHandler(&route); });
}

void protobuf_log_new_reply() { logged_for_reply.store(false); }

}  // namespace vorn::kicad_ipc
