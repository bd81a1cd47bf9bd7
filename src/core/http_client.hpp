// Blocking HTTP requests on libcurl, one deadline per request, for the local bridges and the
// update manifest and download. Run them on the blocking pool.
#pragma once

#include "core/result.hpp"

#include <chrono>
#include <string>

namespace vorn::core {

struct HttpResponse {
    long status = 0;
    std::string body;
};

struct HttpError {
    enum class Kind { refused, timeout, other };
    Kind kind = Kind::other;
    std::string text;  // libcurl's description
};

// Either a response (any status, 404 and 500 included) or an error.
struct HttpResult {
    // The peer answered with some status; says nothing about whether that status is a success.
    bool answered() const { return got_response; }
    HttpResponse response;
    HttpError error;
    bool got_response = false;
};

HttpResult http_get(const std::string& url, std::chrono::milliseconds limit);
// A GET that counts as answered once the status line and headers are in; the body is not read.
HttpResult http_get_headers(const std::string& url, std::chrono::milliseconds limit);
HttpResult http_post_json(const std::string& url, const std::string& body, std::chrono::milliseconds limit);

// "OK", "Not Found", ... for the standard status codes; empty for others.
const char* reason_phrase(long status);

}  // namespace vorn::core
