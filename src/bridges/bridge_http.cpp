#include "bridges/bridge_http.hpp"

#include "core/port_owner.hpp"
#include "core/timings.hpp"

namespace vorn::bridges {

using namespace vorn::core;

namespace {

HttpResult refused(std::string text) {
    HttpResult r;
    r.error.kind = HttpError::Kind::refused;
    r.error.text = std::move(text);
    return r;
}

}  // namespace

Task<HttpResult> bridge_http(std::uint16_t port, std::string path, std::optional<std::string> post_body,
                             std::chrono::milliseconds limit, bool headers_only) {
    // The kernel's answer is asked here (the poller probes every bridge each round, and a trip
    // through the pool wakes two threads); reading /proc/net/tcp*, where the kernel does not
    // answer, is short local work for the pool. The request itself waits on the runtime.
    auto owner = kernel_listener_owner(port);
    if (!owner) owner = co_await run_blocking([port] { return loopback_listener_owner(port); });
    switch (*owner) {
        case ListenerOwner::none:
            co_return refused("Couldn't connect to server");
        case ListenerOwner::foreign:
            co_return refused("port " + port_text(port) + " is held by another user's process");
        case ListenerOwner::unknown:
            co_return refused("the listeners of port " + port_text(port) + " cannot be read");
        case ListenerOwner::own:
            break;
    }
    HttpRequest req;
    req.url = "http://127.0.0.1:" + port_text(port) + path;
    req.post_json = std::move(post_body);
    req.limit = limit;
    req.max_body = timings().bridge_answer_max_bytes;
    req.headers_only = headers_only;
    co_return co_await http_request(std::move(req));
}

std::string port_text(std::uint16_t port) { return std::to_string(port); }

}  // namespace vorn::bridges
