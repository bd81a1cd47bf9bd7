// An HTTPS server on 127.0.0.1 for the updater and HTTP client tests: answers each path with a fixed
// status and body (or a redirect, a body cut after the headers, a long streamed body), or accepts
// and never answers, and records the paths asked for. The answer is written by hand, so it is sent
// exactly as told.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorn::test {

class HttpsPeer {
public:
    struct Reply {
        int status = 200;
        std::string body;
        bool silent = false;  // read the request, never answer
        std::string location{};  // sent as the Location header when set
        // Announce the whole body, send only this many bytes of it, then drop the connection.
        std::optional<std::size_t> cut_after{};
        // In place of `body`: this many bytes, written piece by piece as the client reads them.
        std::size_t stream_bytes = 0;
    };
    HttpsPeer(const std::filesystem::path& cert, const std::filesystem::path& key);
    ~HttpsPeer();

    unsigned short port() const;
    // "127.0.0.1:port", the host part of the peer's URLs.
    std::string host() const;
    std::string url(const std::string& path) const;
    // Unknown paths get 404.
    void route(const std::string& path, Reply reply);
    std::vector<std::string> requests() const;
    // Bytes of streamed bodies the client has taken so far, over all requests.
    std::size_t streamed_bytes() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::test
