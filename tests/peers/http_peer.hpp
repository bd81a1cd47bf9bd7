// A tiny HTTP server on 127.0.0.1 that answers every request with a fixed status and body, or
// accepts and never answers. Stands in for the local bridge servers. The answer is written by
// hand, so it can also misbehave as told: stall after its headers, cut its body short, or send a
// long body piece by piece.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorn::test {

class HttpPeer {
public:
    struct Reply {
        int status = 200;
        std::string body;
        std::string content_type = "application/json";
        bool silent = false;  // accept, read the request, never answer
        bool hold_posts = false;  // POSTs are read and never answered; other requests are
        bool stall_after_headers = false;  // the status line and headers, then nothing
        // Announce the whole body, send only this many bytes of it, then drop the connection.
        std::optional<std::size_t> cut_after{};
        // In place of `body`: this many bytes, written piece by piece as the client reads them.
        std::size_t stream_bytes = 0;
        std::string location{};  // sent as the Location header when set
    };
    explicit HttpPeer(Reply reply, unsigned short port = 0);
    ~HttpPeer();
    unsigned short port() const;
    // Request lines seen so far ("GET /health"), and bodies of POSTs.
    std::vector<std::string> requests() const;
    std::vector<std::string> bodies() const;
    // Requests read and not answered (held, silent or stalled).
    std::size_t held() const;
    void set_reply(Reply reply);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::test
