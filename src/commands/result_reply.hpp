// How the JSON result of a KiCad, Fusion 360 or browser service becomes the server's reply, the
// one rule the KiCad IPC entry and the three bridge handlers share.
#pragma once

#include "core/runtime.hpp"
#include "core/state.hpp"
#include "core/ws_message.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace vorn::commands {

// The value of `key` in `result` when it is an object holding a text there, else "".
std::string result_text(const nlohmann::json& result, const char* key);
// True only for the JSON value true under "success".
bool result_success(const nlohmann::json& result);

// success, output and error from `result`, with a "data" member (paths normalised) folded into the
// output as {"data","message"}, plus the reply extras `result` holds; `error` replaces its error.
core::WsMessage result_reply(const std::string& id, const nlohmann::json& result, const std::string& error);
core::WsMessage result_reply(const std::string& id, const nlohmann::json& result);

// Sends result_reply(id, result).
core::Task<void> send_result_reply(const core::WsContext& ctx, const std::string& id, const nlohmann::json& result);

}  // namespace vorn::commands
