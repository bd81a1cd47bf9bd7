#include "commands/file_ops.hpp"

#include "core/log.hpp"
#include "link/events.hpp"
#include "link/reply.hpp"

#include <optional>

namespace vorn::commands {

using nlohmann::json;

namespace {

const json* arg(const json& args, const char* key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

std::optional<std::string> text_arg(const json& args, const char* key) {
    auto* v = arg(args, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

}  // namespace

core::Task<void> cmd_list_files(core::AppHandlePtr app, core::WsContext ctx, core::WsMessage msg, json args) {
    auto raw = text_arg(args, "path");
    if (!raw || raw->empty()) {
        auto reply = core::WsMessage::command_result(
            msg.id, false, "",
            "Missing required arg: path (Windows abs path; ~/%USERPROFILE%/%APPDATA%/%LOCALAPPDATA%/%TEMP% are "
            "expanded)");
        co_await link::send_ws_message_ctx(ctx, std::move(reply));
        co_return;
    }
    const std::string pattern = text_arg(args, "glob").value_or("*");
    const json* since_arg = arg(args, "modifiedSince");
    std::optional<FileTime> since;
    if (since_arg) since = parse_since(*since_arg);
    const std::string path = expand_path(*raw);
    std::string since_text = "none";
    if (since) since_text = format_since(*since);
    spdlog::info("[desktop] list_files path={} glob={} since={}", core::log_excerpt(path), core::log_excerpt(pattern), since_text);

    std::optional<core::Result<std::vector<ListedFile>>> listed;
    try {
        auto r = co_await core::run_blocking([&] { return list_dir_filtered(path, pattern, since); });
        listed.emplace(std::move(r));
    } catch (...) {
    }
    if (!listed) listed.emplace(core::err("background task failed"));
    auto& result = *listed;
    std::size_t count = 0;
    if (result) count = result->size();
    link::emit_log(*app, "command", fmt::format("[Desktop] list_files {} {} → {} files", core::log_excerpt(path), core::log_excerpt(pattern), count));
    if (!result) {
        spdlog::warn("[desktop] list_files failed: {}", core::log_excerpt(result.error()));
        auto reply = core::WsMessage::command_result(msg.id, false, "", "list_files failed: " + result.error());
        co_await link::send_ws_message_ctx(ctx, std::move(reply));
        co_return;
    }
    json files = json::array();
    for (const auto& f : *result) files.push_back(f.to_json());
    json data = json::object();
    data["count"] = result->size();
    data["files"] = std::move(files);
    data["glob"] = pattern;
    data["ok"] = true;
    data["path"] = path;
    auto output = core::data_message_text(std::move(data), fmt::format("Found {} files", result->size()));
    auto reply = core::WsMessage::command_result(msg.id, true, std::move(output), "");
    co_await link::send_ws_message_ctx(ctx, std::move(reply));
}

}  // namespace vorn::commands
