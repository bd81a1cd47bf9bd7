// A tiny HTTP server on 127.0.0.1 that answers every request with a fixed status and body, or
// accepts and never answers. Stands in for the local bridge servers.
#pragma once

#include <memory>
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
    };
    explicit HttpPeer(Reply reply, unsigned short port = 0);
    ~HttpPeer();
    unsigned short port() const;
    // Request lines seen so far ("GET /health"), and bodies of POSTs.
    std::vector<std::string> requests() const;
    std::vector<std::string> bodies() const;
    void set_reply(Reply reply);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::test
