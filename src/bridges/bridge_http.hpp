// HTTP to the local bridges on 127.0.0.1 through the runtime's HTTP client, each answer bounded by
// the bridge answer limit. A port whose listener belongs to another user is treated as closed: it
// gets no request at all.
#pragma once

#include "core/runtime.hpp"
#include "core/http_client.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vorn::bridges {

// GET `path`, or POST `post_body` as JSON when one is given. A refused connection, no listener,
// another user's listener and socket tables that cannot be read all come back as the refused error.
// `headers_only`: answered once the status line and headers are in, the body is not read.
core::Task<core::HttpResult> bridge_http(std::uint16_t port, std::string path, std::optional<std::string> post_body,
                                         std::chrono::milliseconds limit, bool headers_only = false);

// The decimal text of a port, as the events and the command line carry it.
std::string port_text(std::uint16_t port);

}  // namespace vorn::bridges
