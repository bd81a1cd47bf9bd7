#include "core/http_client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/ssl.h>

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

CURLcode system_trust(CURL*, void* ssl_ctx, void*) {
    // libcurl loads only the CA bundle it was built with; OpenSSL's default locations add the
    // system store as OpenSSL is told of it (SSL_CERT_FILE, SSL_CERT_DIR), like the WebSocket links.
    SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_ctx));
    return CURLE_OK;
}

// Ends the transfer at the blank line after the final response's headers (interim 1xx answers
// have their own): the status is all a headers-only probe waits for.
size_t stop_after_headers(char* data, size_t size, size_t n, void* handle) {
    std::string_view line(data, size * n);
    if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(static_cast<CURL*>(handle), CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200) return 0;
    }
    return size * n;
}

HttpResult perform(const std::string& url, const std::string* post_body, std::chrono::milliseconds limit,
                   bool headers_only = false) {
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
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, system_trust);
    if (headers_only) {
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, stop_after_headers);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, c);
    }
    if (post_body) {
        headers = curl_slist_append(headers, "Content-Type: application/json");
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, post_body->c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(post_body->size()));
    }
    CURLcode rc = curl_easy_perform(c);
    // The probe's own stop at the end of the headers.
    if (headers_only && rc == CURLE_WRITE_ERROR) {
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200) rc = CURLE_OK;
    }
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

HttpResult http_get_headers(const std::string& url, std::chrono::milliseconds limit) {
    return perform(url, nullptr, limit, true);
}

HttpResult http_post_json(const std::string& url, const std::string& body, std::chrono::milliseconds limit) {
    return perform(url, &body, limit);
}

const char* reason_phrase(long s) {
    switch (s) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "";
    }
}

}  // namespace vorn::core
