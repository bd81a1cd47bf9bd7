#include "core/window_command.hpp"

#include <fmt/format.h>

namespace vorn::core {

namespace {

Error invalid(std::string_view key, std::string_view command, const std::string& reason) {
    return err(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
}

// How the JSON reader names a value it did not expect.
std::string describe(const nlohmann::json& v) {
    switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case nlohmann::json::value_t::string: return fmt::format("string {}", v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
    }
}

Result<const nlohmann::json*> member(const nlohmann::json& args, std::string_view key, std::string_view command) {
    if (args.is_object()) {
        auto it = args.find(std::string(key));
        if (it != args.end()) return &*it;
    }
    return invalid(key, command, fmt::format("command {} missing required key {}", command, key));
}

constexpr std::uint64_t kOrderedSubtype = 0x6f;

}  // namespace

nlohmann::json ordered_result(std::string text) {
    return nlohmann::json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kOrderedSubtype);
}

std::string answer_text(const nlohmann::json& value) {
    if (value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == kOrderedSubtype) {
        const auto& bytes = value.get_binary();
        return std::string(bytes.begin(), bytes.end());
    }
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::string> arg_text(const nlohmann::json& args, std::string_view key, std::string_view command) {
    auto m = member(args, key, command);
    if (!m) return err(m.error());
    const auto& v = **m;
    if (!v.is_string()) return invalid(key, command, fmt::format("invalid type: {}, expected a string", describe(v)));
    return v.get<std::string>();
}

Result<bool> arg_bool(const nlohmann::json& args, std::string_view key, std::string_view command) {
    auto m = member(args, key, command);
    if (!m) return err(m.error());
    const auto& v = **m;
    if (!v.is_boolean()) return invalid(key, command, fmt::format("invalid type: {}, expected a boolean", describe(v)));
    return v.get<bool>();
}

Result<std::uint64_t> arg_uint(const nlohmann::json& args, std::string_view key, std::string_view command) {
    auto m = member(args, key, command);
    if (!m) return err(m.error());
    const auto& v = **m;
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if (i >= 0) return static_cast<std::uint64_t>(i);
        return invalid(key, command, fmt::format("invalid value: integer `{}`, expected u64", i));
    }
    return invalid(key, command, fmt::format("invalid type: {}, expected u64", describe(v)));
}

Result<nlohmann::json> arg_value(const nlohmann::json& args, std::string_view key, std::string_view command) {
    auto m = member(args, key, command);
    if (!m) return err(m.error());
    if ((*m)->is_null()) return invalid(key, command, "invalid type: null, expected a map");
    return **m;
}

}  // namespace vorn::core
