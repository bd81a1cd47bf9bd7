#include "peers/http_peer.hpp"

#include "peers/loopback_listener.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <mutex>
#include <thread>

namespace vorn::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct HttpPeer::Impl : LoopbackListener {
    mutable std::mutex m;
    Reply reply;
    std::vector<std::string> requests, bodies;
    std::vector<std::shared_ptr<tcp::socket>> held;

    void accept() {
        acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
            if (ec) return;
            serve(std::make_shared<tcp::socket>(std::move(s)));
            accept();
        });
    }
    void serve(std::shared_ptr<tcp::socket> s) {
        auto buf = std::make_shared<beast::flat_buffer>();
        auto req = std::make_shared<http::request<http::string_body>>();
        http::async_read(*s, *buf, *req, [this, s, buf, req](boost::system::error_code ec, std::size_t) {
            if (ec) return;
            Reply r;
            {
                std::lock_guard lk(m);
                requests.push_back(std::string(req->method_string()) + " " + std::string(req->target()));
                bodies.push_back(req->body());
                r = reply;
                if (r.silent || (r.hold_posts && req->method() == http::verb::post)) {
                    held.push_back(s);
                    return;
                }
            }
            auto size = r.stream_bytes ? r.stream_bytes : r.body.size();
            auto head = std::make_shared<std::string>(
                "HTTP/1.1 " + std::to_string(r.status) + " " +
                std::string(http::obsolete_reason(static_cast<http::status>(r.status))) +
                "\r\nContent-Type: " + r.content_type + "\r\nContent-Length: " + std::to_string(size) +
                "\r\nConnection: close\r\n");
            if (!r.location.empty()) *head += "Location: " + r.location + "\r\n";
            *head += "\r\n";
            asio::async_write(*s, asio::buffer(*head), [this, s, head, r](boost::system::error_code wec, std::size_t) {
                if (wec) return;
                if (r.stall_after_headers) {
                    std::lock_guard lk(m);
                    held.push_back(s);
                    return;
                }
                if (r.stream_bytes) return stream(s, r.stream_bytes, std::make_shared<std::string>(64 * 1024, 'x'));
                auto body = std::make_shared<std::string>(r.cut_after ? r.body.substr(0, *r.cut_after) : r.body);
                asio::async_write(*s, asio::buffer(*body), [s, body](boost::system::error_code, std::size_t) {
                    boost::system::error_code ec2;
                    s->shutdown(tcp::socket::shutdown_both, ec2);
                    s->close(ec2);
                });
            });
        });
    }

    // Writes `left` bytes in pieces of `chunk`, each after the last one went out.
    void stream(std::shared_ptr<tcp::socket> s, std::size_t left, std::shared_ptr<std::string> chunk) {
        if (left == 0) {
            boost::system::error_code ec;
            s->shutdown(tcp::socket::shutdown_both, ec);
            return;
        }
        auto n = std::min(left, chunk->size());
        asio::async_write(*s, asio::buffer(chunk->data(), n),
                          [this, s, left, n, chunk](boost::system::error_code ec, std::size_t) {
                              if (!ec) stream(s, left - n, chunk);
                          });
    }
};

HttpPeer::HttpPeer(Reply reply, unsigned short port) : impl_(std::make_unique<Impl>()) {
    impl_->reply = std::move(reply);
    impl_->listen(port);
    impl_->accept();
    impl_->run();
}

HttpPeer::~HttpPeer() { impl_->stop(); }

unsigned short HttpPeer::port() const { return impl_->port(); }

std::vector<std::string> HttpPeer::requests() const {
    std::lock_guard lk(impl_->m);
    return impl_->requests;
}

std::vector<std::string> HttpPeer::bodies() const {
    std::lock_guard lk(impl_->m);
    return impl_->bodies;
}

std::size_t HttpPeer::held() const {
    std::lock_guard lk(impl_->m);
    return impl_->held.size();
}

void HttpPeer::set_reply(Reply r) {
    std::lock_guard lk(impl_->m);
    impl_->reply = std::move(r);
}

}  // namespace vorn::test
