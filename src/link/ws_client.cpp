// All Beast code of the agent lives in this file: it takes long to compile.
#include "link/ws_client.hpp"

#include "core/async_queue.hpp"
#include "core/oneshot.hpp"

// Beast masks every byte a client sends in a loop that -O2 leaves at four bytes a turn; vectorised,
// it costs a fraction of that on a large frame. It is included first so the setting covers it.
#pragma GCC push_options
#pragma GCC optimize("O3")
#include <boost/beast/websocket/detail/mask.hpp>
#pragma GCC pop_options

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
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <type_traits>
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
constexpr std::size_t kWriteBuffer = (1u << 20) + 64;  // a streamed pull's chunk and its frame header
constexpr std::size_t kSmallestWriteBuffer = 512;
constexpr std::size_t kLargeFrame = 64 * 1024;  // a frame sent through the large buffer, corked over TLS
constexpr std::size_t kReleaseAside = 4u << 20;  // a buffer this large is freed on the pool

void set_cloexec(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

using Endpoints = std::vector<tcp::endpoint>;

// The texts Asio's own resolver gives for the same failures.
boost::system::error_code lookup_error(int rc) {
    namespace e = boost::asio::error;
    switch (rc) {
        case EAI_AGAIN: return e::host_not_found_try_again;
        case EAI_BADFLAGS: return e::invalid_argument;
        case EAI_FAIL: return e::no_recovery;
        case EAI_FAMILY: return e::address_family_not_supported;
        case EAI_MEMORY: return e::no_memory;
        case EAI_NONAME:
#ifdef EAI_ADDRFAMILY
        case EAI_ADDRFAMILY:
#endif
#ifdef EAI_NODATA
        case EAI_NODATA:
#endif
            return e::host_not_found;
        case EAI_SERVICE: return e::service_not_found;
        case EAI_SOCKTYPE: return e::socket_type_not_supported;
        default: return boost::system::error_code(errno, boost::system::system_category());
    }
}

// getaddrinfo on the peer-wait pool. Asio's resolver runs every lookup of the process on one hidden
// thread and cannot be cancelled, so one hanging lookup would hold up every server; here each
// lookup has its own pool thread (never one of the blocking pool's, so file work goes on), and a caller that gives up (the connect limit) leaves the
// lookup to finish into a channel nobody listens to.
Task<Result<Endpoints>> resolve(const std::string& host, const std::string& port) {
    auto [tx, rx] = make_oneshot<Result<Endpoints>>();
    auto sender = std::make_shared<OneshotSender<Result<Endpoints>>>(std::move(tx));
    boost::asio::post(peer_wait_pool(), [sender, host, port] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_ADDRCONFIG;
        addrinfo* list = nullptr;
        int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
        if (rc != 0) {
            sender->send(err(lookup_error(rc).message()));
            return;
        }
        Endpoints eps;
        for (auto* a = list; a; a = a->ai_next) {
            if (a->ai_family == AF_INET || a->ai_family == AF_INET6) {
                tcp::endpoint ep;
                std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
                ep.resize(a->ai_addrlen);
                eps.push_back(ep);
            }
        }
        ::freeaddrinfo(list);
        sender->send(std::move(eps));
    });
    co_await rx.wait();
    auto r = rx.try_recv();
    if (!r) co_return err(boost::system::error_code(boost::asio::error::host_not_found).message());
    co_return std::move(*r);
}

// Connects to the first endpoint that answers; every socket is close-on-exec from its start.
Task<boost::system::error_code> connect_tcp(tcp::socket& sock, const Endpoints& eps) {
    boost::system::error_code last = boost::asio::error::host_not_found;
    for (const auto& ep : eps) {
        boost::system::error_code ec;
        if (sock.is_open()) sock.close(ec);
        sock.open(ep.protocol(), ec);
        if (ec) {
            last = ec;
            continue;
        }
        set_cloexec(sock.native_handle());
        auto [cec] = co_await sock.async_connect(ep, boost::asio::as_tuple(boost::asio::use_awaitable));
        if (!cec) {
            // Each frame is written whole, so nothing is gained by holding a small one back until
            // the last is acknowledged: a pong that waited for a ping's delayed acknowledgement
            // would be late by up to the peer's next message.
            boost::system::error_code ignored;
            sock.set_option(tcp::no_delay(true), ignored);
            co_return boost::system::error_code{};
        }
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

// A message's bytes read straight into the string that carries them on. Asio's own string buffer
// sizes the string to each read's room and back, clearing that room every time: Beast offers the
// whole rest of a frame as room, so a large message would be cleared over and over. This one only
// ever grows the string, and cuts it to the bytes read at the end.
class MessageBuffer {
public:
    using const_buffers_type = boost::asio::const_buffer;
    using mutable_buffers_type = boost::asio::mutable_buffer;

    explicit MessageBuffer(std::string& s, std::size_t max) : s_(s), max_(max) { s_.clear(); }
    MessageBuffer(const MessageBuffer&) = default;

    std::size_t size() const { return size_; }
    std::size_t max_size() const { return max_; }
    std::size_t capacity() const { return std::max(s_.capacity(), s_.size()); }
    const_buffers_type data() const { return {s_.data(), size_}; }
    // Room for the whole rest of the frame is taken at once but cleared (the string's growth) one
    // step at a time, each read filling at most a step: clearing a large frame at once would hold
    // the runtime thread for seconds.
    mutable_buffers_type prepare(std::size_t n) {
        if (n > max_ - size_) throw std::length_error("message too large");
        // Before a message's first byte its size is unknown and Beast asks for a whole TCP frame's
        // room, which an idle link would hold while it waits: the first room is small, and a larger
        // message is given the rest of its frame on the next call.
        if (size_ == 0) n = std::min(n, kFirstRoom);
        wanted_ = size_ + n;
        if (s_.capacity() < size_ + n) s_.reserve(size_ + n);
        n = std::min(n, kStep);
        if (s_.size() < size_ + n) s_.resize(size_ + n);
        return {s_.data() + size_, n};
    }
    void commit(std::size_t n) { size_ += std::min(n, s_.size() - size_); }
    void consume(std::size_t n) {
        n = std::min(n, size_);
        s_.erase(0, n);
        size_ -= n;
    }
    // The string holds exactly the bytes read.
    void finish() { s_.resize(size_); }

    // Whether the next read of a large frame would clear fresh memory: the kernel gives it a page
    // at a time, a fault each, which takes long enough (seconds for a message near the limit) to
    // be done ahead, away from the runtime thread.
    bool wants_room_ahead() const {
        return wanted_ >= kRoomAhead && s_.size() < std::min(wanted_, size_ + kStep);
    }
    // Clears the next part of the frame's room; the reader waits, so nothing else touches it.
    void make_room_ahead() {
        const std::size_t to = std::min(wanted_, size_ + kRoomAhead);
        if (s_.capacity() < wanted_) s_.reserve(wanted_);
        if (s_.size() < to) s_.resize(to);
    }

private:
    static constexpr std::size_t kStep = 256u << 10;
    static constexpr std::size_t kRoomAhead = 8u << 20;
    static constexpr std::size_t kFirstRoom = 256;
    std::string& s_;
    std::size_t max_;
    std::size_t size_ = 0;
    std::size_t wanted_ = 0;  // the end of the frame being read, as far as it is known
};

template <class Stream>
class Link final : public WsClient, public std::enable_shared_from_this<Link<Stream>> {
public:
    template <class... A>
    explicit Link(A&&... a) : ws_(std::forward<A>(a)...) {}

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
            if (kind != websocket::frame_type::ping && kind != websocket::frame_type::pong) return;
            if (control_queued_.exchange(true)) return;
            frames_.push_now(Frame{kind == websocket::frame_type::ping ? Frame::Kind::ping : Frame::Kind::pong,
                                  std::string(payload)});
        });
    }

    void start_reader() {
        boost::asio::co_spawn(ws_.get_executor(), read_loop(this->shared_from_this()), boost::asio::detached);
    }

    Task<Status> write_text(std::string text) override {
        size_write_buffer(text.size());
        ws_.text(true);
        auto [ec, n] = co_await ws_.async_write(boost::asio::buffer(text), boost::asio::as_tuple(boost::asio::use_awaitable));
        (void)n;
        if (ec) co_return err(ec.message());
        co_return Status{};
    }

    Task<Status> write_binary(Bytes bytes) override {
        size_write_buffer(bytes.size());
        ws_.binary(true);
        // Over TLS a large frame leaves in records of 16 KiB, each its own send: corked, the kernel
        // sends them in full segments instead, and the last part goes out when the cork is removed.
        const bool cork = kTls && bytes.size() >= kLargeFrame;
        if (cork) set_cork(true);
        auto [ec, n] = co_await ws_.async_write(boost::asio::buffer(bytes), boost::asio::as_tuple(boost::asio::use_awaitable));
        (void)n;
        if (cork) set_cork(false);
        if (ec) co_return err(ec.message());
        co_return Status{};
    }

    // Beast's close goes on reading until the server answers; that wait belongs to the session,
    // which sees the answer (or nothing) through the reader. The frame itself is written as the
    // operation starts, so the call returns at once.
    Task<Status> write_close() override {
        if (close_started_) co_return Status{};
        close_started_ = true;
        auto self = this->shared_from_this();
        ws_.async_close(websocket::close_reason{}, [self](boost::system::error_code) {});
        co_return Status{};
    }

    void abandon(std::string reason) override {
        frames_.push_now(Frame{Frame::Kind::error, std::move(reason)});
        shutdown();
    }

    void shutdown() override {
        auto self = this->shared_from_this();
        boost::asio::post(ws_.get_executor(), [self] {
            boost::system::error_code ec;
            auto& sock = beast::get_lowest_layer(self->ws_).socket();
            sock.shutdown(tcp::socket::shutdown_both, ec);
            sock.close(ec);
            self->frames_.close();
        });
    }

private:
    static constexpr bool kTls = !std::is_same_v<typename Stream::next_layer_type, beast::tcp_stream>;

    void set_cork(bool on) {
        const int v = on ? 1 : 0;
        ::setsockopt(beast::get_lowest_layer(ws_).socket().native_handle(), IPPROTO_TCP, TCP_CORK, &v, sizeof v);
    }

    // A client masks what it sends in pieces of the write buffer's size, each written (and over TLS
    // sealed) on its own. Each message gets a buffer it fits in: a large frame goes out in one
    // piece through a buffer of the largest frame the agent sends, and an idle link, whose last
    // messages are small, keeps only a small one. Beast takes a new buffer only when the size
    // changes, so a stream of chunks or of keepalives keeps its one.
    void size_write_buffer(std::size_t message) {
        ws_.write_buffer_bytes(message >= kLargeFrame ? kWriteBuffer
                                                      : std::bit_ceil(std::max(message, kSmallestWriteBuffer)));
    }

    static Task<void> read_loop(std::shared_ptr<Link> self) {
        for (;;) {
            // Each message into a string of its own that is handed on whole: a buffer kept across
            // messages would hold the largest one's memory for the life of the link.
            // Read in pieces, so that the room of a large frame can be cleared on the pool between them.
            std::string data;
            MessageBuffer buf(data, kMaxMessage + 1);
            boost::system::error_code ec;
            do {
                if (buf.wants_room_ahead()) co_await run_blocking([&buf] { buf.make_room_ahead(); });
                auto [e, n] = co_await self->ws_.async_read_some(buf, kMaxMessage + 1,
                                                                 boost::asio::as_tuple(boost::asio::use_awaitable));
                (void)n;
                ec = e;
            } while (!ec && !self->ws_.is_message_done());
            buf.finish();
            if (ec && data.capacity() >= kReleaseAside) release_aside(std::move(data));  // a large message cut short
            if (ec == websocket::error::closed) {
                self->frames_.push_now(Frame{Frame::Kind::close, {}});
                break;
            }
            if (ec == boost::asio::error::eof) {
                break;
            }
            if (ec) {
                if (ec != boost::asio::error::operation_aborted && !self->frames_.closed())
                    self->frames_.push_now(Frame{Frame::Kind::error, ec.message()});
                break;
            }
            Frame f{self->ws_.got_text() ? Frame::Kind::text : Frame::Kind::binary, std::move(data)};
            if (!co_await self->frames_.push(std::move(f))) break;
        }
        self->frames_.close();
    }

    Stream ws_;
    bool close_started_ = false;
};

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

// The session waiting for a frame runs as soon as the reader has queued one, inside the reader's
// push: the frame's handling (a pong, say) goes out without another turn of the runtime first.
WsClient::WsClient() : frames_(kQueueDepth, true) {}

std::optional<Frame> WsClient::try_frame() {
    auto f = frames_.try_pop();
    if (f && (f->kind == Frame::Kind::ping || f->kind == Frame::Kind::pong)) control_queued_.store(false);
    if (!f && frames_.closed()) return Frame{Frame::Kind::ended, {}};
    return f;
}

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
    auto resolved = co_await resolve(host, port);
    if (!resolved) co_return err(fmt::format("IO error: {}", resolved.error()));
    const Endpoints& eps = *resolved;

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
