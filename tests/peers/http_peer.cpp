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
                if (r.silent) {
                    held.push_back(s);
                    return;
                }
            }
            auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(r.status), 11);
            res->set(http::field::content_type, r.content_type);
            res->body() = r.body;
            res->keep_alive(false);
            res->prepare_payload();
            http::async_write(*s, *res, [s, res](boost::system::error_code, std::size_t) {
                boost::system::error_code ec2;
                s->shutdown(tcp::socket::shutdown_both, ec2);
            });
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

void HttpPeer::set_reply(Reply r) {
    std::lock_guard lk(impl_->m);
    impl_->reply = std::move(r);
}

}  // namespace vorn::test
