#include "core/http_client.hpp"

#include <curl/curl.h>
#include <fcntl.h>

#include <mutex>

namespace vorn::core {

namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

int cloexec_socket(void*, curl_socket_t fd, curlsocktype) {
    // libcurl opens sockets without close-on-exec; children must not inherit them.
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    return CURL_SOCKOPT_OK;
}

HttpResult perform(const std::string& url, const std::string* post_body, std::chrono::milliseconds limit) {
    global_init();
    HttpResult r;
    CURL* c = curl_easy_init();
    if (!c) {
        r.error.text = "cannot create an HTTP client";
        return r;
    }
    curl_slist* headers = nullptr;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(c, CURLOPT_NOPROXY, "127.0.0.1,localhost");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.response.body);
    curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, cloexec_socket);
    if (post_body) {
        headers = curl_slist_append(headers, "Content-Type: application/json");
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, post_body->c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(post_body->size()));
    }
    CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_OK) {
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.response.status);
        r.got_response = true;
    } else {
        r.error.kind = rc == CURLE_COULDNT_CONNECT        ? HttpError::Kind::refused
                       : rc == CURLE_OPERATION_TIMEDOUT ? HttpError::Kind::timeout
                                                        : HttpError::Kind::other;
        r.error.text = curl_easy_strerror(rc);
        if (r.error.kind == HttpError::Kind::other && r.error.text.empty()) r.error.text = "request failed";
    }
    if (headers) curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    return r;
}

}  // namespace

HttpResult http_get(const std::string& url, std::chrono::milliseconds limit) { return perform(url, nullptr, limit); }

HttpResult http_post_json(const std::string& url, const std::string& body, std::chrono::milliseconds limit) {
    return perform(url, &body, limit);
}

const char* reason_phrase(long s) {
    switch (s) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 413: return "Payload Too Large";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

}  // namespace vorn::core
