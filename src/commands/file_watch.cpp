// watch_files: list a folder again and again until a matching new file is there or time runs out.
#include "commands/file_ops.hpp"

#include "core/log.hpp"
#include "core/timings.hpp"
#include "link/events.hpp"
#include "link/reply.hpp"

#include <chrono>

namespace vorn::commands {

using nlohmann::json;
using std::chrono::milliseconds;

namespace {

constexpr const char* kTimeoutHint =
    "No file matched the glob within timeoutMs. The download may have failed, the glob may be wrong, or the file "
    "landed before this watch call started (since defaults to NOW — pass an explicit `since` if you want to detect "
    "a file that may have already arrived).";

// A JSON integer of 0 or more; anything else is nothing.
std::optional<std::uint64_t> non_negative_integer(const json& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

std::uint64_t whole_ms(core::Duration d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(d).count());
}

}  // namespace

core::Task<void> cmd_watch_files(core::AppHandlePtr app, core::WsContext ctx, core::WsMessage msg, json args) {
    const json* path_arg = args.is_object() && args.contains("path") ? &args["path"] : nullptr;
    if (!path_arg || !path_arg->is_string() || path_arg->get_ref<const std::string&>().empty()) {
        auto reply = core::WsMessage::command_result(msg.id, false, "", "Missing required arg: path");
        co_await link::send_ws_message_ctx(ctx, std::move(reply));
        co_return;
    }
    const auto& t = core::timings();
    std::string pattern = "*";
    if (auto it = args.find("glob"); it != args.end() && it->is_string()) pattern = it->get<std::string>();
    std::optional<FileTime> since;
    if (auto it = args.find("since"); it != args.end()) since = parse_since(*it);
    if (!since) since = file_time_now();

    const std::uint64_t max_timeout = static_cast<std::uint64_t>(t.watch_max_timeout.count());
    const std::uint64_t timeout_ms =
        std::min(non_negative_integer(args, "timeoutMs").value_or(static_cast<std::uint64_t>(t.watch_default_timeout.count())),
                 max_timeout);
    const std::uint64_t poll_ms =
        std::max(non_negative_integer(args, "pollMs").value_or(static_cast<std::uint64_t>(t.watch_default_poll.count())),
                 static_cast<std::uint64_t>(t.watch_min_poll.count()));
    const std::string path = expand_path(path_arg->get_ref<const std::string&>());
    spdlog::info("[desktop] watch_files path={} glob={} since={} timeoutMs={} pollMs={}", core::log_excerpt(path), core::log_excerpt(pattern),
                 format_since(*since), timeout_ms, poll_ms);

    const auto timeout = core::saturating_millis(timeout_ms);
    const auto pause = core::saturating_millis(poll_ms);
    const auto start = core::Clock::now();
    for (;;) {
        const std::uint64_t elapsed_ms = whole_ms(core::Clock::now() - start);
        std::vector<ListedFile> found;
        try {
            auto listed = co_await core::run_blocking([&] { return list_dir_filtered(path, pattern, since); });
            if (listed) found = std::move(*listed);
        } catch (...) {
            // A failed listing is an empty folder for the watch.
        }
        if (!found.empty()) {
            const ListedFile& file = found.front();
            link::emit_log(*app, "command",
                           fmt::format("[Desktop] watch_files matched {} after {}ms", core::log_excerpt(file.path), elapsed_ms));
            json data = json::object();
            data["elapsedMs"] = elapsed_ms;
            data["file"] = file.to_json();
            data["glob"] = pattern;
            data["ok"] = true;
            data["path"] = path;
            auto reply =
                core::WsMessage::command_result(msg.id, true, core::data_message_text(std::move(data), "match found"), "");
            co_await link::send_ws_message_ctx(ctx, std::move(reply));
            co_return;
        }
        // Give up as soon as the next listing would fall after the deadline; compared as
        // durations so a huge pause cannot wrap.
        if (core::saturating_add(core::Clock::now() - start, pause) > timeout) {
            link::emit_log(*app, "command",
                           fmt::format("[Desktop] watch_files TIMEOUT after {}ms (path={}, glob={})", elapsed_ms, core::log_excerpt(path),
                                       core::log_excerpt(pattern)));
            json data = json::object();
            data["_hint"] = kTimeoutHint;
            data["elapsedMs"] = elapsed_ms;
            data["error"] = "timeout";
            data["glob"] = pattern;
            data["ok"] = false;
            data["path"] = path;
            auto reply =
                core::WsMessage::command_result(msg.id, true, core::data_message_text(std::move(data), "timeout"), "");
            co_await link::send_ws_message_ctx(ctx, std::move(reply));
            co_return;
        }
        co_await core::sleep_for(pause);
    }
}

}  // namespace vorn::commands
