#include "core/http_client.hpp"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>

#include <map>
#include <memory>
#include <mutex>

namespace vorn::core {

namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request in flight: its easy handle, what it collected, and how it ended.
struct Transfer {
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    HttpRequest req;
    HttpResult result;
    bool follows = false;       // redirects are followed
    bool headers_in = false;    // the final response's headers have arrived
    bool stopped_after_headers = false;
    bool location = false;      // the response being read names a Location
    std::optional<HttpError> stop;  // why the write callback ended the transfer
    std::size_t received = 0;
    bool done = false;
    std::optional<asio::steady_timer> wake;  // cancelled when the transfer ends

    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        if (headers) curl_slist_free_all(headers);
    }

    // At the blank line after each response's headers: the final response is the first one that
    // is neither interim (1xx) nor a redirect that will be followed.
    static size_t on_header(char* data, size_t size, size_t n, void* p) {
        auto* t = static_cast<Transfer*>(p);
        std::string_view line(data, size * n);
        if (line.starts_with("HTTP/")) t->location = false;
        if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0 &&
            line.substr(9).find_first_not_of(" \t\r\n") != std::string_view::npos)
            t->location = true;
        if (line != "\r\n" && line != "\n") return size * n;
        long status = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200) return size * n;
        // A redirect libcurl goes on to follow (or refuses to) is not the answer.
        if (t->follows && is_redirect(status) && t->location) return size * n;
        t->headers_in = true;
        t->result.response.status = status;
        if (t->req.headers_only) {
            t->stopped_after_headers = true;
            return 0;
        }
        return size * n;
    }

    static size_t on_body(char* data, size_t size, size_t n, void* p) {
        auto* t = static_cast<Transfer*>(p);
        const size_t len = size * n;
        if (len > t->req.max_body - t->received) {
            t->stop = HttpError{HttpError::Kind::too_large,
                                fmt::format("answer larger than {} bytes", t->req.max_body)};
            return 0;
        }
        t->received += len;
        if (t->req.sink) {
            if (auto failed = t->req.sink(std::string_view(data, len))) {
                t->stop = HttpError{HttpError::Kind::other, std::move(*failed)};
                return 0;
            }
        } else {
            t->result.response.body.append(data, len);
        }
        return len;
    }

    // The outcome once libcurl is done with the transfer.
    void finish(CURLcode rc) {
        if (stopped_after_headers && rc == CURLE_WRITE_ERROR) rc = CURLE_OK;
        if (headers_in) {
            result.got_response = true;
            curl_off_t announced = -1;
            if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced >= 0)
                result.response.content_length = static_cast<std::uint64_t>(announced);
            if (rc != CURLE_OK) result.body_error = stop ? *stop : HttpError{HttpError::Kind::other, curl_easy_strerror(rc)};
            return;
        }
        if (rc == CURLE_OK) {
            // Ended without the blank line (an HTTP/0.9-style answer); what came counts as the answer.
            result.got_response = true;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &result.response.status);
            return;
        }
        result.error.kind = rc == CURLE_COULDNT_CONNECT        ? HttpError::Kind::refused
                            : rc == CURLE_OPERATION_TIMEDOUT ? HttpError::Kind::timeout
                                                             : HttpError::Kind::other;
        result.error.text = curl_easy_strerror(rc);
        if (result.error.text.empty()) result.error.text = "request failed";
    }
};

// A socket libcurl asked us to watch.
struct Watched {
    Watched(const Executor& ex, curl_socket_t fd) : desc(ex, fd), fd(fd) {}
    asio::posix::stream_descriptor desc;
    curl_socket_t fd;
    int want = 0;  // CURL_POLL_IN / _OUT / _INOUT
    bool reading = false, writing = false;
    bool gone = false;
};

}  // namespace

// The one multi handle of an io_context, as an Asio service of that context: created on the first
// request, torn down with the context.
class CurlMulti : public asio::execution_context::service {
public:
    using key_type = CurlMulti;
    static inline asio::execution_context::id id;

    explicit CurlMulti(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
    ~CurlMulti() override { close(); }
    void shutdown() override { close(); }

    void start(const Executor& ex, const std::shared_ptr<Transfer>& t) {
        if (!multi_) {
            ex_ = ex;
            timer_.emplace(ex);
            multi_ = curl_multi_init();
            if (!multi_) throw std::runtime_error("cannot create the HTTP transfer set");
            curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlMulti::on_socket);
            curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
            curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlMulti::on_timer);
            curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
        }
        transfers_[t->easy] = t;
        if (CURLMcode mc = curl_multi_add_handle(multi_, t->easy); mc != CURLM_OK) {
            transfers_.erase(t->easy);
            throw std::runtime_error(curl_multi_strerror(mc));
        }
        // libcurl asks for its first call through the timer callback.
    }

    // The request's awaiter is gone (cancelled): the transfer ends here, untold.
    void abort(const std::shared_ptr<Transfer>& t) {
        if (t->done || !multi_) return;
        t->done = true;
        curl_multi_remove_handle(multi_, t->easy);
        transfers_.erase(t->easy);
    }

private:
    void close() {
        if (!multi_) return;
        for (auto& [easy, t] : transfers_) {
            curl_multi_remove_handle(multi_, easy);
            t->done = true;
        }
        transfers_.clear();
        closing_ = true;
        curl_multi_cleanup(multi_);
        multi_ = nullptr;
        for (auto& [fd, w] : watched_) forget(*w);
        watched_.clear();
        timer_.reset();
    }

    static void forget(Watched& w) {
        w.gone = true;
        boost::system::error_code ec;
        w.desc.cancel(ec);
        (void)w.desc.release();  // libcurl closes its own sockets
    }

    static int on_socket(CURL*, curl_socket_t fd, int what, void* self_p, void*) {
        auto* self = static_cast<CurlMulti*>(self_p);
        if (what == CURL_POLL_REMOVE) {
            if (auto it = self->watched_.find(fd); it != self->watched_.end()) {
                forget(*it->second);
                self->watched_.erase(it);
            }
            return 0;
        }
        if (self->closing_) return 0;
        auto& w = self->watched_[fd];
        if (!w) {
            try {
                w = std::make_shared<Watched>(self->ex_, fd);
            } catch (const std::exception&) {
                self->watched_.erase(fd);
                return -1;
            }
        }
        w->want = what;
        self->arm(w);
        return 0;
    }

    static int on_timer(CURLM*, long timeout_ms, void* self_p) {
        auto* self = static_cast<CurlMulti*>(self_p);
        if (!self->timer_) return 0;
        if (timeout_ms < 0) {
            self->timer_->cancel();
            return 0;
        }
        // Never called back from here: libcurl's callbacks must not re-enter the multi handle.
        self->timer_->expires_after(std::chrono::milliseconds(timeout_ms));
        self->timer_->async_wait([self](const boost::system::error_code& ec) {
            if (ec) return;
            self->act(CURL_SOCKET_TIMEOUT, 0);
        });
        return 0;
    }

    void arm(const std::shared_ptr<Watched>& w) {
        if ((w->want & CURL_POLL_IN) && !w->reading) {
            w->reading = true;
            // The reactor reports edges: a socket libcurl left readable would not be reported again,
            // so look before waiting.
            pollfd p{w->fd, POLLIN, 0};
            if (::poll(&p, 1, 0) > 0) {
                asio::post(ex_, [this, weak = std::weak_ptr<Watched>(w)] { ready(weak, CURL_CSELECT_IN); });
            } else {
                w->desc.async_wait(asio::posix::descriptor_base::wait_read,
                                   [this, weak = std::weak_ptr<Watched>(w)](const boost::system::error_code& ec) {
                                       if (!ec) ready(weak, CURL_CSELECT_IN);
                                       else if (auto s = weak.lock()) s->reading = false;
                                   });
            }
        }
        if ((w->want & CURL_POLL_OUT) && !w->writing) {
            w->writing = true;
            w->desc.async_wait(asio::posix::descriptor_base::wait_write,
                               [this, weak = std::weak_ptr<Watched>(w)](const boost::system::error_code& ec) {
                                   if (!ec) ready(weak, CURL_CSELECT_OUT);
                                   else if (auto s = weak.lock()) s->writing = false;
                               });
        }
    }

    void ready(const std::weak_ptr<Watched>& weak, int event) {
        auto w = weak.lock();
        if (!w) return;
        (event == CURL_CSELECT_IN ? w->reading : w->writing) = false;
        if (w->gone || !multi_) return;
        act(w->fd, event);
        if (!w->gone) arm(w);
    }

    void act(curl_socket_t fd, int event) {
        if (!multi_) return;
        int running = 0;
        curl_multi_socket_action(multi_, fd, event, &running);
        collect();
    }

    void collect() {
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
            if (m->msg != CURLMSG_DONE) continue;
            CURL* easy = m->easy_handle;
            CURLcode rc = m->data.result;
            auto it = transfers_.find(easy);
            if (it == transfers_.end()) continue;
            auto t = it->second;
            transfers_.erase(it);
            curl_multi_remove_handle(multi_, easy);
            t->finish(rc);
            t->done = true;
            if (t->wake) t->wake->cancel();
        }
    }

    CURLM* multi_ = nullptr;
    Executor ex_;
    std::optional<asio::steady_timer> timer_;
    std::map<CURL*, std::shared_ptr<Transfer>> transfers_;
    std::map<curl_socket_t, std::shared_ptr<Watched>> watched_;
    bool closing_ = false;
};

namespace {

// Sets up the easy handle; nothing when libcurl cannot give one.
std::optional<std::string> prepare(Transfer& t) {
    global_init();
    t.easy = curl_easy_init();
    if (!t.easy) return std::string("cannot create an HTTP client");
    CURL* c = t.easy;
    const HttpRequest& r = t.req;
    curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(r.limit.count()));
    curl_easy_setopt(c, CURLOPT_NOPROXY, "127.0.0.1,localhost");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, cloexec_socket);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, system_trust);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (r.https_only) {
        t.follows = true;
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
    } else {
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    }
    if (r.post_json) {
        t.headers = curl_slist_append(t.headers, "Content-Type: application/json");
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, t.headers);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.post_json->c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.post_json->size()));
    }
    return std::nullopt;
}

}  // namespace

Task<HttpResult> http_request(HttpRequest req) {
    auto ex = co_await asio::this_coro::executor;
    auto t = std::make_shared<Transfer>();
    t->req = std::move(req);
    if (auto failed = prepare(*t)) {
        t->result.error = HttpError{HttpError::Kind::client, std::move(*failed)};
        co_return std::move(t->result);
    }
    auto& multi = asio::use_service<CurlMulti>(asio::query(ex, asio::execution::context));
    // The transfer's end cancels this wait; a cancellation of the request ends the wait early.
    t->wake.emplace(ex, asio::steady_timer::time_point::max());
    try {
        multi.start(ex, t);
    } catch (const std::exception& e) {
        t->result.error = HttpError{HttpError::Kind::client, e.what()};
        co_return std::move(t->result);
    }
    if (!t->done) (void)co_await t->wake->async_wait(asio::as_tuple(asio::use_awaitable));
    if (!t->done) {
        multi.abort(t);
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_return std::move(t->result);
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
