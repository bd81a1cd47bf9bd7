#include "updater/https_peer.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <mutex>
#include <thread>

namespace vorn::test {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Stream = ssl::stream<tcp::socket>;

struct HttpsPeer::Impl {
    asio::io_context io;
    ssl::context ctx{ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    std::thread thread;
    mutable std::mutex m;
    std::map<std::string, Reply> routes;
    std::vector<std::string> requests;
    std::vector<std::shared_ptr<Stream>> held;

    void accept() {
        acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
            if (ec) return;
            auto stream = std::make_shared<Stream>(std::move(s), ctx);
            stream->async_handshake(ssl::stream_base::server, [this, stream](boost::system::error_code hec) {
                if (!hec) serve(stream);
            });
            accept();
        });
    }

    void serve(std::shared_ptr<Stream> s) {
        auto buf = std::make_shared<beast::flat_buffer>();
        auto req = std::make_shared<http::request<http::string_body>>();
        http::async_read(*s, *buf, *req, [this, s, buf, req](boost::system::error_code ec, std::size_t) {
            if (ec) return;
            Reply r{404, "not here", false};
            {
                std::lock_guard lk(m);
                std::string target(req->target());
                requests.push_back(target);
                if (auto it = routes.find(target); it != routes.end()) r = it->second;
                if (r.silent) {
                    held.push_back(s);
                    return;
                }
            }
            auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(r.status), 11);
            res->set(http::field::content_type, "application/octet-stream");
            res->body() = r.body;
            res->keep_alive(false);
            res->prepare_payload();
            http::async_write(*s, *res, [s, res](boost::system::error_code, std::size_t) {
                s->async_shutdown([s](boost::system::error_code) {});
            });
        });
    }
};

HttpsPeer::HttpsPeer(const std::filesystem::path& cert, const std::filesystem::path& key)
    : impl_(std::make_unique<Impl>()) {
    impl_->ctx.use_certificate_chain_file(cert.string());
    impl_->ctx.use_private_key_file(key.string(), ssl::context::pem);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    impl_->accept();
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

HttpsPeer::~HttpsPeer() {
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

unsigned short HttpsPeer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string HttpsPeer::host() const { return "127.0.0.1:" + std::to_string(port()); }

std::string HttpsPeer::url(const std::string& path) const { return "https://" + host() + path; }

void HttpsPeer::route(const std::string& path, Reply reply) {
    std::lock_guard lk(impl_->m);
    impl_->routes[path] = std::move(reply);
}

std::vector<std::string> HttpsPeer::requests() const {
    std::lock_guard lk(impl_->m);
    return impl_->requests;
}

}  // namespace vorn::test
