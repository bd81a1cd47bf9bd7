#include "updater/https_peer.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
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
    std::atomic<std::size_t> streamed{0};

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
            auto size = r.stream_bytes ? r.stream_bytes : r.body.size();
            auto head = std::make_shared<std::string>("HTTP/1.1 " + std::to_string(r.status) + " " +
                                                      std::string(http::obsolete_reason(static_cast<http::status>(r.status))) +
                                                      "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                                      std::to_string(size) + "\r\nConnection: close\r\n");
            if (!r.location.empty()) *head += "Location: " + r.location + "\r\n";
            *head += "\r\n";
            asio::async_write(*s, asio::buffer(*head), [this, s, head, r](boost::system::error_code wec, std::size_t) {
                if (wec) return;
                if (r.stream_bytes) return stream(s, r.stream_bytes, std::make_shared<std::string>(64 * 1024, 'x'));
                auto body = std::make_shared<std::string>(r.cut_after ? r.body.substr(0, *r.cut_after) : r.body);
                asio::async_write(*s, asio::buffer(*body), [s, body, cut = r.cut_after.has_value()](boost::system::error_code, std::size_t) {
                    boost::system::error_code ignored;
                    if (cut) {
                        s->next_layer().shutdown(tcp::socket::shutdown_both, ignored);
                        s->next_layer().close(ignored);
                        return;
                    }
                    s->async_shutdown([s](boost::system::error_code) {});
                });
            });
        });
    }

    // Writes `left` bytes in pieces of `chunk`, each after the last one went out.
    void stream(std::shared_ptr<Stream> s, std::size_t left, std::shared_ptr<std::string> chunk) {
        if (left == 0) {
            s->async_shutdown([s](boost::system::error_code) {});
            return;
        }
        auto n = std::min(left, chunk->size());
        asio::async_write(*s, asio::buffer(chunk->data(), n), [this, s, left, n, chunk](boost::system::error_code ec, std::size_t) {
            if (ec) return;
            streamed += n;
            stream(s, left - n, chunk);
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

std::size_t HttpsPeer::streamed_bytes() const { return impl_->streamed.load(); }

std::vector<std::string> HttpsPeer::requests() const {
    std::lock_guard lk(impl_->m);
    return impl_->requests;
}

}  // namespace vorn::test
