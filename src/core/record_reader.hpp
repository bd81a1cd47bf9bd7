// Reading records out of JSON values by the rules the servers' JSON library applies to derived
// records: object or array form, defaults for trailing fields, and its refusal texts.
#pragma once

#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::core::detail {

Error invalid_type(const nlohmann::json& v, std::string_view expected);

Result<std::string> read_string(const nlohmann::json& v);
Result<bool> read_bool(const nlohmann::json& v);
Result<std::uint64_t> read_u64(const nlohmann::json& v);
Result<std::vector<std::string>> read_string_list(const nlohmann::json& v);

// A list read element by element; the first element that fails fails the list.
template <class T, class F>
Result<std::vector<T>> read_list(const nlohmann::json& v, F read_one) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        auto r = read_one(e);
        if (!r) return err(r.error());
        out.push_back(std::move(*r));
    }
    return out;
}

struct Field {
    std::string_view key;
    bool required;
    // Stores the field's value into the record being built.
    std::function<Status(const nlohmann::json&)> read;
};

// A field's `read` that stores what `reader` accepts into `dst`.
template <class T, class R>
auto into(T& dst, R (*reader)(const nlohmann::json&)) {
    return [&dst, reader](const nlohmann::json& v) -> Status {
        auto r = reader(v);
        if (!r) return err(r.error());
        dst = std::move(*r);
        return {};
    };
}

// `fields` in declaration order; fields left out keep the values the record was built with.
Status read_record(const nlohmann::json& v, std::string_view name, std::initializer_list<Field> fields);

}  // namespace vorn::core::detail
