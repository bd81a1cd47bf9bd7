#include "peers/ws_peer.hpp"

#include "peers/loopback_listener.hpp"

// Unmasking every byte received is most of what this peer does with a large frame: vectorised
// (the -O2 loop goes four bytes a turn), so that the peer keeps up with the client it measures.
#pragma GCC push_options
#pragma GCC optimize("O3")
#include <boost/beast/websocket/detail/mask.hpp>
#pragma GCC pop_options

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <type_traits>
#include <stdexcept>
#include <thread>

#include <unistd.h>

namespace vorn::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

const TestCa& trusted_test_ca() {
    struct Shared {
        std::filesystem::path dir = std::filesystem::temp_directory_path() / ("vorn-trusted-ca-" + std::to_string(::getpid()));
        TestCa ca{dir};
        ~Shared() { std::filesystem::remove_all(dir); }
    };
    static Shared shared;
    ::setenv("SSL_CERT_FILE", shared.ca.ca_cert.c_str(), 1);
    return shared.ca;
}

TestCa::TestCa(const std::filesystem::path& dir, const std::string& server_name) {
    std::filesystem::create_directories(dir);
    ca_cert = dir / "ca.pem";
    server_cert = dir / "server.pem";
    server_key = dir / "server.key";
    auto d = dir.string();
    std::string ext = d + "/ext.cnf";
    {
        FILE* f = std::fopen(ext.c_str(), "w");
        std::fprintf(f, "subjectAltName=DNS:%s,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n", server_name.c_str());
        std::fclose(f);
    }
    std::string cmd =
        "cd '" + d + "' && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=Test CA' "
        ">/dev/null 2>&1 && "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj '/CN=" + server_name + "' "
        ">/dev/null 2>&1 && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext.cnf >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make the test certificates");
}

namespace {

// Under the peer's TLS stream: reads from the socket in large pieces and hands them out as asio's
// TLS stream asks (a record's worth at a time), so the peer takes a large frame in a few system
// calls instead of one per record, as a server built for throughput would. Without it the peer,
// not the client it measures, sets the pace of a TLS transfer.
// Writes are copied and leave in their order, one socket write at a time. A KeyUpdate the peer
// asks for goes out from its read and its write alike, and asio's TLS stream can then let both
// write at once from one shared buffer; a copy taken at the call makes the order of the calls the
// order on the wire. A writer waits only once a limit's worth is held.
template <class Next>
class ReadAhead {
public:
    using executor_type = typename Next::executor_type;
    using next_layer_type = Next;
    using lowest_layer_type = typename Next::socket_type;

    template <class... A>
    explicit ReadAhead(A&&... a) : next_(std::forward<A>(a)...), buf_(256u << 10) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    lowest_layer_type& lowest_layer() noexcept { return next_.socket(); }
    const lowest_layer_type& lowest_layer() const noexcept { return next_.socket(); }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& b, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                if (error_) {
                    complete(Written(std::move(handler)), error_, 0);
                    return;
                }
                const std::size_t n = asio::buffer_size(b);
                const std::size_t at = held_.size();
                held_.resize(at + n);
                asio::buffer_copy(asio::buffer(held_.data() + at, n), b);
                if (held_.size() < kHoldLimit)
                    complete(Written(std::move(handler)), {}, n);
                else
                    waiting_.push_back({Written(std::move(handler)), n});
                if (!writing_) write_next();
            },
            token, b);
    }

    // Completes once everything written so far has left (or the socket failed).
    template <class Handler>
    void async_drain(Handler&& h) {
        if (!writing_) {
            asio::post(next_.get_executor(), [h = std::forward<Handler>(h)]() mutable { std::move(h)(); });
            return;
        }
        drains_.emplace_back(std::forward<Handler>(h));
    }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& b, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                if (have_ > 0 || asio::buffer_size(b) == 0) {
                    const std::size_t n = take(b);
                    auto own = next_.get_executor();
                    asio::post(own, [h = std::move(handler), n, own]() mutable {
                        auto ex = asio::get_associated_executor(h, own);
                        asio::dispatch(ex, [h = std::move(h), n]() mutable { std::move(h)(boost::system::error_code{}, n); });
                    });
                    return;
                }
                next_.async_read_some(asio::buffer(buf_), [this, h = std::move(handler), b](boost::system::error_code ec, std::size_t n) mutable {
                    at_ = 0;
                    have_ = ec ? 0 : n;
                    std::move(h)(ec, ec ? 0 : take(b));
                });
            },
            token, b);
    }

private:
    template <class Buffers>
    std::size_t take(const Buffers& b) {
        const std::size_t n = asio::buffer_copy(b, asio::buffer(buf_.data() + at_, have_));
        at_ += n;
        have_ -= n;
        return n;
    }

    using Written = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
    static constexpr std::size_t kHoldLimit = 1u << 20;

    void complete(Written h, boost::system::error_code ec, std::size_t n) {
        auto own = next_.get_executor();
        asio::post(own, [h = std::move(h), ec, n, own]() mutable {
            auto ex = asio::get_associated_executor(h, own);
            asio::dispatch(ex, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
        });
    }

    void write_next() {
        // What waited for room is in this write: its writers may go on.
        for (auto& w : waiting_) complete(std::move(w.h), error_, error_ ? 0 : w.n);
        waiting_.clear();
        if (error_ || held_.empty()) {
            writing_ = false;
            held_.clear();
            for (auto& d : drains_) asio::post(next_.get_executor(), std::move(d));
            drains_.clear();
            return;
        }
        writing_ = true;
        sending_.swap(held_);
        held_.clear();
        asio::async_write(next_, asio::buffer(sending_), [this](boost::system::error_code ec, std::size_t) {
            sending_.clear();
            if (ec) error_ = ec;
            write_next();
        });
    }

    struct Waiting {
        Written h;
        std::size_t n;
    };
    Next next_;
    std::vector<char> buf_;
    std::size_t at_ = 0, have_ = 0;
    std::vector<char> held_, sending_;
    bool writing_ = false;
    boost::system::error_code error_;
    std::vector<Waiting> waiting_;
    std::vector<asio::any_completion_handler<void()>> drains_;
};

template <class Next>
void teardown(beast::role_type role, ReadAhead<Next>& s, boost::system::error_code& ec) {
    using beast::websocket::teardown;
    teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, ReadAhead<Next>& s, Handler&& handler) {
    s.async_drain([&s, role, h = std::forward<Handler>(handler)]() mutable {
        using beast::websocket::async_teardown;
        async_teardown(role, s.next_layer(), std::move(h));
    });
}

struct Conn {
    virtual ~Conn() = default;
    virtual void write_text(const std::string&) = 0;
    virtual void write_binary(const std::string&) = 0;
    virtual void write_ping(const std::string&) = 0;
    virtual void write_close() = 0;
    virtual void drop() = 0;
    virtual void key_update() = 0;
    std::vector<PeerFrame> frames;
    std::uint64_t binary_bytes = 0;
    std::vector<std::string> headers;
    std::string tls_suite;
    bool ended = false;
};

}  // namespace

struct WsPeer::Impl : LoopbackListener {
    Options opts;
    std::optional<ssl::context> tls;
    mutable std::mutex m;
    std::vector<std::shared_ptr<Conn>> conns;
    std::vector<std::vector<std::string>> hellos;  // TLS 1.3 suites offered, one list per hello
    std::size_t client_key_updates = 0;
    TextHandler handler;
    WsPeer* owner = nullptr;

    template <class Stream>
    struct ConnT : Conn, std::enable_shared_from_this<ConnT<Stream>> {
        template <class... A>
        explicit ConnT(Impl* i, A&&... a) : impl(i), ws(std::forward<A>(a)...) {}
        Impl* impl;
        Stream ws;
        std::size_t index = 0;
        std::deque<std::pair<int, std::string>> outq;  // 0 text, 1 binary, 2 ping, 3 close
        bool writing = false;
        // One buffer for every message: a fresh one would be grown, copied and faulted in anew for
        // each frame, which makes the peer slower than the client it measures.
        beast::flat_buffer in;

        void write_text(const std::string& s) override { enqueue(0, s); }
        void write_binary(const std::string& s) override { enqueue(1, s); }
        void write_ping(const std::string& s) override { enqueue(2, s); }
        void write_close() override { enqueue(3, {}); }
        // A TLS 1.3 KeyUpdate that asks the client for its own too, sent with a ping.
        void key_update() override {
            if constexpr (!std::is_same_v<Stream, websocket::stream<beast::tcp_stream>>) {
                auto self = this->shared_from_this();
                asio::post(impl->io, [self] {
                    SSL_key_update(self->ws.next_layer().native_handle(), SSL_KEY_UPDATE_REQUESTED);
                    self->outq.emplace_back(2, "key update");
                    self->pump();
                });
            }
        }
        void drop() override {
            auto self = this->shared_from_this();
            asio::post(impl->io, [self] {
                boost::system::error_code ec;
                beast::get_lowest_layer(self->ws).socket().close(ec);
            });
        }
        void enqueue(int kind, std::string s) {
            auto self = this->shared_from_this();
            asio::post(impl->io, [self, kind, s = std::move(s)]() mutable {
                self->outq.emplace_back(kind, std::move(s));
                self->pump();
            });
        }
        void pump() {
            if (writing || outq.empty()) return;
            writing = true;
            auto self = this->shared_from_this();
            auto [kind, data] = outq.front();
            outq.pop_front();
            auto buf = std::make_shared<std::string>(std::move(data));
            auto done = [self, buf](boost::system::error_code, std::size_t = 0) {
                self->writing = false;
                self->pump();
            };
            if (kind == 0 || kind == 1) {
                ws.text(kind == 0);
                ws.async_write(asio::buffer(*buf), done);
            } else if (kind == 2) {
                ws.async_ping(websocket::ping_data(buf->c_str()), [done](boost::system::error_code ec) { done(ec); });
            } else {
                ws.async_close(websocket::close_code::normal, [done](boost::system::error_code ec) { done(ec); });
            }
        }
        void record(PeerFrame f, std::size_t size = 0) {
            std::lock_guard lk(impl->m);
            if (f.kind == PeerFrame::Kind::binary) binary_bytes += size;
            frames.push_back(std::move(f));
        }
        void read_more() {
            auto self = this->shared_from_this();
            in.consume(in.size());
            ws.async_read(in, [self](boost::system::error_code ec, std::size_t) {
                if (ec) {
                    if (ec == websocket::error::closed) self->record({PeerFrame::Kind::close, {}});
                    std::lock_guard lk(self->impl->m);
                    self->ended = true;
                    return;
                }
                bool text = self->ws.got_text();
                std::string data;
                if (text || self->impl->opts.keep_binary) data = beast::buffers_to_string(self->in.data());
                const bool keep = text ? self->impl->opts.keep_text : self->impl->opts.keep_binary;
                self->record({text ? PeerFrame::Kind::text : PeerFrame::Kind::binary, keep ? data : std::string()},
                             self->in.size());
                if (text) {
                    TextHandler h;
                    {
                        std::lock_guard lk(self->impl->m);
                        h = self->impl->handler;
                    }
                    if (h) h(*self->impl->owner, self->index, data);
                }
                self->read_more();
            });
        }
        void start_ws() {
            auto self = this->shared_from_this();
            ws.auto_fragment(false);
            ws.read_message_max(1ull << 31);
            ws.control_callback([this](websocket::frame_type k, beast::string_view p) {
                record({k == websocket::frame_type::ping ? PeerFrame::Kind::ping
                        : k == websocket::frame_type::pong ? PeerFrame::Kind::pong
                                                            : PeerFrame::Kind::close,
                        std::string(p)});
            });
            auto req = std::make_shared<beast::http::request<beast::http::string_body>>();
            auto buf = std::make_shared<beast::flat_buffer>();
            beast::http::async_read(ws.next_layer(), *buf, *req, [self, req, buf](boost::system::error_code ec, std::size_t) {
                if (ec) {
                    std::lock_guard lk(self->impl->m);
                    self->ended = true;
                    return;
                }
                {
                    std::lock_guard lk(self->impl->m);
                    for (auto& f : *req)
                        self->headers.push_back(std::string(f.name_string()) + ": " + std::string(f.value()));
                }
                self->ws.async_accept(*req, [self](boost::system::error_code ec2) {
                    if (ec2) {
                        std::lock_guard lk(self->impl->m);
                        self->ended = true;
                        return;
                    }
                    if (self->impl->opts.read) self->read_more();
                });
            });
        }
    };

    using Plain = ConnT<websocket::stream<beast::tcp_stream>>;
    using Tls = ConnT<websocket::stream<beast::ssl_stream<ReadAhead<beast::tcp_stream>>>>;

    void accept() {
        acceptor.async_accept([this](boost::system::error_code ec, tcp::socket sock) {
            if (ec) return;
            if (!tls) {
                auto c = std::make_shared<Plain>(this, std::move(sock));
                add(c);
                c->start_ws();
            } else {
                auto c = std::make_shared<Tls>(this, std::move(sock), *tls);
                add(c);
                c->ws.next_layer().async_handshake(ssl::stream_base::server, [c](boost::system::error_code hec) {
                    {
                        std::lock_guard lk(c->impl->m);
                        if (hec) {
                            c->ended = true;
                            return;
                        }
                        if (const SSL_CIPHER* suite = SSL_get_current_cipher(c->ws.next_layer().native_handle()))
                            c->tls_suite = SSL_CIPHER_get_name(suite);
                    }
                    c->start_ws();
                });
            }
            accept();
        });
    }

    template <class C>
    void add(const std::shared_ptr<C>& c) {
        std::lock_guard lk(m);
        c->index = conns.size();
        conns.push_back(c);
    }

    std::shared_ptr<Conn> conn(std::size_t i) const {
        std::lock_guard lk(m);
        if (i >= conns.size()) throw std::out_of_range("no such peer connection");
        return conns[i];
    }
};

WsPeer::WsPeer() : WsPeer(Options{}) {}

WsPeer::WsPeer(Options opts) : impl_(std::make_unique<Impl>()) {
    impl_->opts = opts;
    impl_->owner = this;
    if (opts.tls) {
        impl_->tls.emplace(ssl::context::tls_server);
        impl_->tls->use_certificate_chain_file(opts.cert.string());
        impl_->tls->use_private_key_file(opts.key.string(), ssl::context::pem);
        if (!opts.tls13_suites.empty() &&
            SSL_CTX_set_ciphersuites(impl_->tls->native_handle(), opts.tls13_suites.c_str()) != 1)
            throw std::runtime_error("the peer cannot take TLS 1.3 suites " + opts.tls13_suites);
        SSL_CTX_set_msg_callback(impl_->tls->native_handle(), [](int write_p, int, int content_type, const void* buf,
                                                                  std::size_t len, SSL*, void* arg) {
            if (write_p || content_type != SSL3_RT_HANDSHAKE || len == 0) return;
            if (static_cast<const unsigned char*>(buf)[0] != SSL3_MT_KEY_UPDATE) return;
            auto* impl = static_cast<Impl*>(arg);
            std::lock_guard lk(impl->m);
            ++impl->client_key_updates;
        });
        SSL_CTX_set_msg_callback_arg(impl_->tls->native_handle(), impl_.get());
        SSL_CTX_set_client_hello_cb(
            impl_->tls->native_handle(),
            [](SSL* s, int*, void* arg) {
                auto* impl = static_cast<Impl*>(arg);
                const unsigned char* ids = nullptr;
                const std::size_t n = SSL_client_hello_get0_ciphers(s, &ids);
                std::vector<std::string> offered;
                for (std::size_t i = 0; i + 1 < n; i += 2) {
                    const SSL_CIPHER* c = SSL_CIPHER_find(s, ids + i);
                    if (c && std::string(SSL_CIPHER_get_version(c)) == "TLSv1.3") offered.emplace_back(SSL_CIPHER_get_name(c));
                }
                std::lock_guard lk(impl->m);
                impl->hellos.push_back(std::move(offered));
                return SSL_CLIENT_HELLO_SUCCESS;
            },
            impl_.get());
    }
    impl_->listen();
    impl_->accept();
    impl_->run();
}

WsPeer::~WsPeer() { impl_->stop(); }

unsigned short WsPeer::port() const { return impl_->port(); }

std::string WsPeer::url(const std::string& host) const {
    return std::string(impl_->opts.tls ? "wss://" : "ws://") + host + ":" + std::to_string(port()) + "/ws";
}

void WsPeer::on_text(TextHandler h) {
    std::lock_guard lk(impl_->m);
    impl_->handler = std::move(h);
}

void WsPeer::answer_json_pings() {
    on_text([](WsPeer& p, std::size_t c, const std::string& text) {
        auto j = nlohmann::json::parse(text, nullptr, false);
        if (j.is_object() && j.value("type", "") == "ping") {
            p.send_text(c, nlohmann::json{{"type", "pong"}, {"id", j["id"]}, {"payload", {{"timestamp", 0}}}}.dump());
        }
    });
}

std::size_t WsPeer::connections() const {
    std::lock_guard lk(impl_->m);
    return impl_->conns.size();
}

std::vector<PeerFrame> WsPeer::frames(std::size_t c) const {
    auto cn = impl_->conn(c);
    std::lock_guard lk(impl_->m);
    return cn->frames;
}

std::vector<std::string> WsPeer::texts(std::size_t c) const {
    std::vector<std::string> out;
    for (auto& f : frames(c))
        if (f.kind == PeerFrame::Kind::text) out.push_back(f.data);
    return out;
}

std::vector<std::string> WsPeer::handshake_headers(std::size_t c) const {
    auto cn = impl_->conn(c);
    std::lock_guard lk(impl_->m);
    return cn->headers;
}

std::uint64_t WsPeer::binary_bytes(std::size_t c) const {
    auto cn = impl_->conn(c);
    std::lock_guard lk(impl_->m);
    return cn->binary_bytes;
}

bool WsPeer::closed(std::size_t c) const {
    auto cn = impl_->conn(c);
    std::lock_guard lk(impl_->m);
    return cn->ended;
}

std::vector<std::vector<std::string>> WsPeer::offered_tls13_suites() const {
    std::lock_guard lk(impl_->m);
    return impl_->hellos;
}

std::size_t WsPeer::client_key_updates() const {
    std::lock_guard lk(impl_->m);
    return impl_->client_key_updates;
}

std::string WsPeer::tls_suite(std::size_t c) const {
    auto cn = impl_->conn(c);
    std::lock_guard lk(impl_->m);
    return cn->tls_suite;
}

void WsPeer::send_text(std::size_t c, const std::string& t) { impl_->conn(c)->write_text(t); }
void WsPeer::send_binary(std::size_t c, const std::string& b) { impl_->conn(c)->write_binary(b); }
void WsPeer::send_ping(std::size_t c, const std::string& p) { impl_->conn(c)->write_ping(p); }
void WsPeer::send_close(std::size_t c) { impl_->conn(c)->write_close(); }
void WsPeer::drop(std::size_t c) { impl_->conn(c)->drop(); }
void WsPeer::request_key_update(std::size_t c) { impl_->conn(c)->key_update(); }

bool WsPeer::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

bool WsPeer::wait_connections(std::size_t n, std::chrono::milliseconds limit) const {
    return wait_until([&] { return connections() >= n; }, limit);
}

bool WsPeer::wait_texts(std::size_t c, std::size_t n, std::chrono::milliseconds limit) const {
    return wait_until([&] { return connections() > c && texts(c).size() >= n; }, limit);
}

struct SilentTcpPeer::Impl : LoopbackListener {
    std::vector<tcp::socket> held;
    void accept() {
        acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
            if (ec) return;
            held.push_back(std::move(s));
            accept();
        });
    }
};

SilentTcpPeer::SilentTcpPeer() : impl_(std::make_unique<Impl>()) {
    impl_->listen();
    impl_->accept();
    impl_->run();
}

SilentTcpPeer::~SilentTcpPeer() { impl_->stop(); }

unsigned short SilentTcpPeer::port() const { return impl_->port(); }
std::string SilentTcpPeer::url() const { return "ws://127.0.0.1:" + std::to_string(port()) + "/ws"; }

}  // namespace vorn::test
