// The commands the control page calls by name. Each room contributes its entries to one table; the
// shell looks a call up there and answers it exactly once with the body's value or error text.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorn::core {

// A command's answer: the JSON result (null for "nothing"), or the error text the page receives.
using CommandAnswer = Result<nlohmann::json>;

// A result whose members must keep their declared order (a record such as the configuration):
// carries the compact JSON text itself. The shell writes it unchanged.
nlohmann::json ordered_result(std::string compact_json_text);
// The compact text of an answer's value, ordered results as they were given.
std::string answer_text(const nlohmann::json& value);

// Runs on the shell's main thread and answers before returning; does no network work and never
// waits on an asynchronous lock.
using MainThreadCommand = std::function<CommandAnswer(const nlohmann::json& args)>;
// Runs as a task of the runtime; calls run concurrently.
using TaskCommand = std::function<Task<CommandAnswer>(nlohmann::json args)>;

struct WindowCommand {
    std::string name;
    std::variant<MainThreadCommand, TaskCommand> body;
};

using WindowCommandTable = std::vector<WindowCommand>;

// Argument readers: the top-level member `key` of `args`, with the page's error texts for a
// missing key or a value of the wrong JSON type ("invalid args `key` for command `command`: …").
Result<std::string> arg_text(const nlohmann::json& args, std::string_view key, std::string_view command);
Result<bool> arg_bool(const nlohmann::json& args, std::string_view key, std::string_view command);
Result<std::uint64_t> arg_uint(const nlohmann::json& args, std::string_view key, std::string_view command);
// The member itself, present and not null (for records such as a configuration object).
Result<nlohmann::json> arg_value(const nlohmann::json& args, std::string_view key, std::string_view command);

}  // namespace vorn::core
