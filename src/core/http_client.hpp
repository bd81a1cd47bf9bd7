// Asynchronous HTTP requests on libcurl's multi interface, driven from the runtime's io_context:
// the transfers' sockets are watched with Asio descriptors and libcurl's one timer is an Asio
// timer, so a request holds no thread while it waits. Each request has its own time-out (connect
// to end of body) and a bound on its body, and a cancelled request ends its transfer at once.
// For the local bridges, the status probes and the updater's manifest and download.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::core {

struct HttpResponse {
    long status = 0;
    std::string body;  // empty when the request has a sink
    std::optional<std::uint64_t> content_length;  // as the headers announced it
};

struct HttpError {
    // client: no transfer could be set up; too_large: the body passed the request's bound.
    enum class Kind { refused, timeout, client, too_large, other };
    Kind kind = Kind::other;
    std::string text;  // libcurl's description, or ours for client and too_large
};

// Either a response (any status, 404 and 500 included) or an error before the final response's
// headers were in. A response whose body then failed carries that failure in `body_error`.
struct HttpResult {
    // The peer answered with some status; says nothing about whether that status is a success.
    bool answered() const { return got_response; }
    // Answered, and the whole body arrived within its bound.
    bool complete() const { return got_response && !body_error; }
    HttpResponse response;
    HttpError error;
    std::optional<HttpError> body_error;
    bool got_response = false;
};

struct HttpRequest {
    std::string url;
    std::optional<std::string> post_json;  // POSTed as application/json when given, else a GET
    std::chrono::milliseconds limit{0};    // the whole request, connect to end of body
    // A body longer than this ends the transfer with a too_large body error; no more than this is
    // ever held.
    std::size_t max_body = std::numeric_limits<std::size_t>::max();
    // Done once the final status line and headers are in; the body is not read.
    bool headers_only = false;
    // The URL and every redirect must be https (TLS verified at each hop), at most
    // `kMaxRedirects` of them. Without it no redirect is followed.
    bool https_only = false;
    // When set, each piece of the body goes here instead of into the response; a returned text
    // ends the transfer with that text as the body error.
    std::function<std::optional<std::string>(std::string_view)> sink;
};

inline constexpr long kMaxRedirects = 5;

// Runs on the calling coroutine's executor (the runtime's io_context).
Task<HttpResult> http_request(HttpRequest req);

// "OK", "Not Found", ... for the standard status codes; empty for others.
const char* reason_phrase(long status);

}  // namespace vorn::core
