// Running SHA-256 over data fed in pieces (OpenSSL EVP).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

struct evp_md_ctx_st;

namespace vorn::core {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void update(std::span<const std::uint8_t> data);
    // 64 lower-case hexadecimal digits; the object is spent afterwards.
    std::string finish_hex();

private:
    evp_md_ctx_st* ctx_ = nullptr;
};

}  // namespace vorn::core
