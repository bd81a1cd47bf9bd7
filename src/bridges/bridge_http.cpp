#include "bridges/bridge_http.hpp"

#include "core/port_owner.hpp"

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
                                   std::chrono::milliseconds limit) {
    auto request = [port, path = std::move(path), body = std::move(post_body), limit]() -> HttpResult {
        switch (loopback_listener_owner(port)) {
            case ListenerOwner::none:
                return refused("Couldn't connect to server");
            case ListenerOwner::foreign:
                return refused("port " + port_text(port) + " is held by another user's process");
            case ListenerOwner::unknown:
                return refused("the listeners of port " + port_text(port) + " cannot be read");
            case ListenerOwner::own:
                break;
        }
        std::string url = "http://127.0.0.1:" + port_text(port) + path;
        return body ? http_post_json(url, *body, limit) : http_get(url, limit);
    };
    co_return co_await run_blocking(std::move(request));
}

std::string port_text(std::uint16_t port) { return std::to_string(port); }

}  // namespace vorn::bridges
