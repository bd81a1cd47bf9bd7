// All Beast code of the agent lives in this file: it takes long to compile.
#include "link/ws_client.hpp"

#include "core/async_queue.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>
#include <fcntl.h>

#include <variant>

namespace vorn::link {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using namespace vorn::core;

namespace {

constexpr std::size_t kMaxMessage = 1024ull * 1024 * 1024;  // well above the largest Base64 file message
constexpr std::size_t kQueueDepth = 64;

void set_cloexec(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Connects to the first endpoint that answers; every socket is close-on-exec from its start.
Task<boost::system::error_code> connect_tcp(tcp::socket& sock, const tcp::resolver::results_type& eps) {
    boost::system::error_code last = boost::asio::error::host_not_found;
    for (const auto& ep : eps) {
        boost::system::error_code ec;
        if (sock.is_open()) sock.close(ec);
        sock.open(ep.endpoint().protocol(), ec);
        if (ec) {
            last = ec;
            continue;
        }
        set_cloexec(sock.native_handle());
        auto [cec] = co_await sock.async_connect(ep.endpoint(), boost::asio::as_tuple(boost::asio::use_awaitable));
        if (!cec) co_return boost::system::error_code{};
        last = cec;
    }
    co_return last;
}

ssl::context& tls_context() {
    static ssl::context ctx = [] {
        ssl::context c(ssl::context::tls_client);
        c.set_default_verify_paths();
        c.set_verify_mode(ssl::verify_peer);
        return c;
    }();
    return ctx;
}

template <class Stream>
class Link final : public WsClient, public std::enable_shared_from_this<Link<Stream>> {
public:
    template <class... A>
    explicit Link(A&&... a) : ws_(std::forward<A>(a)...), queue_(kQueueDepth) {}

    ~Link() override = default;

    Stream& ws() { return ws_; }

    void configure() {
        ws_.auto_fragment(false);
        ws_.read_message_max(kMaxMessage);
        websocket::stream_base::timeout t{};
        t.handshake_timeout = websocket::stream_base::none();
        t.idle_timeout = websocket::stream_base::none();
        t.keep_alive_pings = false;
        ws_.set_option(t);
        // Beast answers pings and close frames itself; control frames still count as signs of life.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::ping) {
                queue_.push_now(Frame{Frame::Kind::ping, std::string(payload)});
            } else if (kind == websocket::frame_type::pong) {
                queue_.push_now(Frame{Frame::Kind::pong, std::string(payload)});
            }
        });
    }

    void start_reader() {
        boost::asio::co_spawn(ws_.get_executor(), read_loop(this->shared_from_this()), boost::asio::detached);
    }

    Task<void> wait_frame() override { co_await queue_.wait_ready(); }
    std::optional<Frame> try_frame() override {
        auto f = queue_.try_pop();
        if (!f && queue_.closed()) return Frame{Frame::Kind::ended, {}};
        return f;
    }

    Task<Status> write_text(std::string text) override {
        ws_.text(true);
        auto [ec, n] = co_await ws_.async_write(boost::asio::buffer(text), boost::asio::as_tuple(boost::asio::use_awaitable));
        (void)n;
        if (ec) co_return err(ec.message());
        co_return Status{};
    }

    Task<Status> write_binary(std::vector<std::uint8_t> bytes) override {
        ws_.binary(true);
        auto [ec, n] = co_await ws_.async_write(boost::asio::buffer(bytes), boost::asio::as_tuple(boost::asio::use_awaitable));
        (void)n;
        if (ec) co_return err(ec.message());
        co_return Status{};
    }

    Task<Status> write_close() override {
        auto [ec] = co_await ws_.async_close(websocket::close_reason{}, boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) co_return err(ec.message());
        co_return Status{};
    }

    void abandon() override { shutdown(); }

    void shutdown() override {
        auto self = this->shared_from_this();
        boost::asio::post(ws_.get_executor(), [self] {
            boost::system::error_code ec;
            auto& sock = beast::get_lowest_layer(self->ws_).socket();
            sock.shutdown(tcp::socket::shutdown_both, ec);
            sock.close(ec);
            self->queue_.close();
        });
    }

private:
    static Task<void> read_loop(std::shared_ptr<Link> self) {
        beast::flat_buffer buf;
        for (;;) {
            auto [ec, n] = co_await self->ws_.async_read(buf, boost::asio::as_tuple(boost::asio::use_awaitable));
            (void)n;
            if (ec == websocket::error::closed) {
                self->queue_.push_now(Frame{Frame::Kind::close, {}});
                break;
            }
            if (ec == boost::asio::error::eof) {
                break;
            }
            if (ec) {
                if (ec != boost::asio::error::operation_aborted && !self->queue_.closed())
                    self->queue_.push_now(Frame{Frame::Kind::error, ec.message()});
                break;
            }
            Frame f{self->ws_.got_text() ? Frame::Kind::text : Frame::Kind::binary, beast::buffers_to_string(buf.data())};
            buf.consume(buf.size());
            if (!co_await self->queue_.push(std::move(f))) break;
        }
        self->queue_.close();
    }

    Stream ws_;
    AsyncQueue<Frame> queue_;
};

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

Task<Result<std::shared_ptr<WsClient>>> WsClient::connect(std::string url_text) {
    auto parsed = boost::urls::parse_uri(url_text);
    if (!parsed) co_return err(fmt::format("URL error: {}", parsed.error().message()));
    const auto& u = *parsed;
    std::string scheme(u.scheme());
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool tls = scheme == "wss";
    if (!tls && scheme != "ws") co_return err(fmt::format("URL error: URL scheme not supported: {}", scheme));
    std::string host(u.host_address());
    if (host.empty()) co_return err("URL error: no host name in the URL");
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::string port = u.has_port() ? std::string(u.port()) : (tls ? "443" : "80");
    std::string target(u.encoded_path());
    if (target.empty()) target = "/";
    if (u.has_query()) target += "?" + std::string(u.encoded_query());
    std::string host_header(u.encoded_host_and_port());

    auto ex = co_await boost::asio::this_coro::executor;
    tcp::resolver resolver(ex);
    auto [rec, eps] = co_await resolver.async_resolve(host, port, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (rec) co_return err(fmt::format("IO error: {}", rec.message()));

    if (!tls) {
        auto link = std::make_shared<Link<PlainStream>>(ex);
        auto& sock = beast::get_lowest_layer(link->ws()).socket();
        if (auto ec = co_await connect_tcp(sock, eps)) co_return err(fmt::format("IO error: {}", ec.message()));
        link->configure();
        auto [hec] = co_await link->ws().async_handshake(host_header, target, boost::asio::as_tuple(boost::asio::use_awaitable));
        if (hec) co_return err(fmt::format("WebSocket protocol error: {}", hec.message()));
        link->start_reader();
        co_return std::shared_ptr<WsClient>(link);
    }

    auto link = std::make_shared<Link<TlsStream>>(ex, tls_context());
    auto& sock = beast::get_lowest_layer(link->ws()).socket();
    if (auto ec = co_await connect_tcp(sock, eps)) co_return err(fmt::format("IO error: {}", ec.message()));
    auto& tls_stream = link->ws().next_layer();
    if (!SSL_set_tlsext_host_name(tls_stream.native_handle(), host.c_str()))
        co_return err("TLS error: cannot set the server name");
    tls_stream.set_verify_callback(ssl::host_name_verification(host));
    auto [tec] = co_await tls_stream.async_handshake(ssl::stream_base::client, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (tec) co_return err(fmt::format("TLS error: {}", tec.message()));
    link->configure();
    auto [hec] = co_await link->ws().async_handshake(host_header, target, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (hec) co_return err(fmt::format("WebSocket protocol error: {}", hec.message()));
    link->start_reader();
    co_return std::shared_ptr<WsClient>(link);
}

}  // namespace vorn::link
