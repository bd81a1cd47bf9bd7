#include "commands/result_reply.hpp"

#include "commands/path_norm.hpp"
#include "link/reply.hpp"

namespace vorn::commands {

using nlohmann::json;

std::string result_text(const json& result, const char* key) {
    if (!result.is_object()) return {};
    auto it = result.find(key);
    return it != result.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool result_success(const json& result) {
    if (!result.is_object()) return false;
    auto it = result.find("success");
    return it != result.end() && it->is_boolean() && it->get<bool>();
}

core::WsMessage result_reply(const std::string& id, const json& result, const std::string& error) {
    std::string output = result_text(result, "output");
    if (result.is_object()) {
        if (auto it = result.find("data"); it != result.end()) {
            json data = *it;
            normalize_paths_in_json(data);
            output = core::data_message_text(std::move(data), std::move(output));
        }
    }
    return core::WsMessage::command_result_with_meta(id, result_success(result), std::move(output), error, result);
}

core::WsMessage result_reply(const std::string& id, const json& result) {
    return result_reply(id, result, result_text(result, "error"));
}

core::Task<void> send_result_reply(const core::WsContext& ctx, const std::string& id, const json& result) {
    co_await link::send_ws_message_ctx(ctx, result_reply(id, result));
}

}  // namespace vorn::commands
