#pragma once
// Small text helpers that several test programs share.

#include "core/base64.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace vorn::test {

// The base64 text of a byte string, as a server would send a file's data.
inline std::string b64(const std::string& s) {
    return core::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// A reader reduced to "its error text, or empty when it accepts", so that one table covers many.
template <class R>
std::function<std::string(const nlohmann::json&)> error_text_of(R (*fn)(const nlohmann::json&)) {
    return [fn](const nlohmann::json& v) {
        auto r = fn(v);
        return r.ok() ? std::string() : r.error();
    };
}

}  // namespace vorn::test
