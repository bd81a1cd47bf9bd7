#pragma once
// Small text helpers that several test programs share.

#include "core/base64.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace vorn::test {

// The base64 text of a byte string, as a server would send a file's data.
inline std::string b64(const std::string& s) {
    return core::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// The SHA-256 of a byte string in lower-case hex, computed by OpenSSL: a reference of its own for
// what the agent hashes.
inline std::string sha256_hex(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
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
