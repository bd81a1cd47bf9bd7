// All Beast code of the agent lives in this file: it takes long to compile.
#include "link/ws_client.hpp"

#include "link/frame_tally.hpp"

#include "core/async_queue.hpp"
#include "core/bytes.hpp"
#include "core/oneshot.hpp"

// Beast masks every byte a client sends in a loop that -O2 leaves at four bytes a turn; vectorised,
// it costs a fraction of that on a large frame. It is included first so the setting covers it.
#pragma GCC push_options
#pragma GCC optimize("O3")
#include <boost/beast/websocket/detail/mask.hpp>
#pragma GCC pop_options

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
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
#include <optional>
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
constexpr std::size_t kTlsWriteBuffer = 64u << 10;
constexpr std::size_t kLargeFrame = 64 * 1024;  // a frame sent through the large buffer, gathered over TLS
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
        // AES-128-GCM seals about twice as fast as AES-256-GCM (OpenSSL's default first choice), and
        // the runtime thread seals everything a link sends: it is offered first, as browsers do.
        // The other suites stay offered for servers that take only those.
        if (SSL_CTX_set_ciphersuites(c.native_handle(),
                                     "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256") != 1)
            throw std::runtime_error("cannot set the TLS 1.3 cipher suites");
        return c;
    }();
    return ctx;
}

// The layer under TLS that lets a large frame leave in a few large writes. Asio's TLS stream seals
// a record of at most 16 KiB of data at a time and writes each with a send of its own, so a chunk
// of a pull would cost dozens of system calls. While the owner gathers (one large frame), what the
// TLS stream writes is copied here (or sealed straight into the part by `SealingStream`) and taken
// as written at once; a part leaves when a limit's worth has gathered (while the writer seals the
// next part, and waits only once that is full too) and the rest when the owner flushes at the end
// of the frame. Nothing is ever held outside those: a write that arrives while data is on its way
// (Beast answering a ping, say) is appended behind it and leaves with it, so the order on the wire
// stays the order of the records.
//
// Under a plain link it is the link's cork: pings that arrive together (a server that sends a few
// at once) are read together, and their answers are gathered and leave in one write instead of a
// system call each, for as long as more of the frames already read wait to be answered.
template <class Next>
class GatherStream {
public:
    using executor_type = typename Next::executor_type;
    using next_layer_type = Next;
    using lowest_layer_type = typename Next::socket_type;  // what asio's TLS stream asks of its next layer

    template <class... A>
    explicit GatherStream(A&&... a) : next_(std::forward<A>(a)...) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }
    lowest_layer_type& lowest_layer() noexcept { return next_.socket(); }
    const lowest_layer_type& lowest_layer() const noexcept { return next_.socket(); }

    // The link that owns this layer, kept alive by a write on its way out.
    void set_owner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

    // Writes from now on are gathered until the next flush.
    void gather() { gathering_ = true; }

    // A plain link's answers to frames it has already read are held back (corked) while more of
    // those frames wait, so a burst of answers leaves in one write; they leave as soon as the reader
    // goes back to the socket, or when the owner lets them go.
    void cork() { gathering_ = corked_ = true; }
    bool corked() const { return corked_; }
    void uncork() {
        if (!corked_) return;
        corked_ = gathering_ = false;
        if (!held_.empty()) drain();
    }

    // Counts the frames in what is read from now on (the upgrade answer included).
    void count_frames() { tally_.emplace(); }
    const FrameTally& tally() const { return *tally_; }

    // Ends gathering and completes (`void(error_code)`) once everything gathered has been written.
    template <class Token>
    auto async_flush(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) {
                gathering_ = corked_ = false;
                if (!draining_ && held_.empty()) {
                    post_completion(std::move(handler), error_);
                    return;
                }
                flushes_.emplace_back(std::move(handler));
                watch_cancellation(flushes_.back());
                drain();
            },
            token);
    }

    // A frame was cut short: the stream cannot go on, and what was gathered of it is dropped.
    void abandon_gathered() {
        if (!gathering_) return;
        gathering_ = false;
        if (!error_) error_ = boost::asio::error::operation_aborted;
        if (!draining_) held_.clear();
    }

    // Gives back the memory of the last large frames once the link sends small messages again.
    void trim() {
        if (gathering_ || draining_) return;
        if (held_.capacity() > kKeep) core::Bytes().swap(held_);
        if (sending_.capacity() > kKeep) core::Bytes().swap(sending_);
    }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& b, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                // The reader waits for the server now: nothing more is answered before it has read.
                uncork();
                if (!tally_) {
                    next_.async_read_some(b, std::move(handler));
                    return;
                }
                next_.async_read_some(
                    b, first_then(std::move(handler), [this, b](boost::system::error_code, std::size_t n) { count_read(b, n); }));
            },
            token, b);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& b, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                if (error_) {
                    post_completion(std::move(handler), error_, std::size_t{0});
                    return;
                }
                if (!gathering_ && !draining_) {  // nothing held: straight through
                    // Counted, so that records sealed into the gathered part never go ahead of
                    // the rest of a write the socket took only in part.
                    ++straight_;
                    next_.async_write_some(b, first_then(std::move(handler), [this, keep = owner_.lock()](
                                                                                 boost::system::error_code, std::size_t) {
                                               --straight_;
                                           }));
                    return;
                }
                // Appended behind what is held; while a drain writes `sending_`, `held_` only
                // grows. The copy is taken as written.
                const std::size_t n = boost::asio::buffer_size(b);
                const std::size_t at = held_.size();
                held_.resize(at + n);
                boost::asio::buffer_copy(boost::asio::buffer(held_.data() + at, n), b);
                complete_write(n, std::move(handler));
            },
            token, b);
    }

    // Whether records may be sealed straight into the gathered part (`sealed_part`): only while
    // gathering, with no write of the layer above still partly on its way.
    bool takes_sealed() const { return gathering_ && could_take_sealed(); }
    // Whether it would, once gathering: nothing of a write of the layer above is partly on its way.
    bool could_take_sealed() const { return !error_ && straight_ == 0; }
    core::Bytes& sealed_part() { return held_; }

    // `n` bytes of the writer's were sealed into the part (or sealing failed with `ec`, which
    // ends the stream): the writer goes on as after a gathered write.
    template <class Handler>
    void took_sealed(boost::system::error_code ec, std::size_t n, Handler&& handler) {
        if (ec) {
            if (!error_) error_ = ec;
            if (!draining_) held_.clear();
            post_completion(std::move(handler), ec, std::size_t{0});
            return;
        }
        complete_write(n, std::move(handler));
    }

private:
    // A handler for the layer below that runs `first` and then `handler`, on the handler's own
    // executor and with its cancellation slot.
    template <class Handler, class First>
    auto first_then(Handler handler, First first) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto ex = boost::asio::get_associated_executor(handler, next_.get_executor());
        return boost::asio::bind_cancellation_slot(
            slot, boost::asio::bind_executor(ex, [first = std::move(first), h = std::move(handler)](
                                                     boost::system::error_code ec, std::size_t n) mutable {
                      first(ec, n);
                      std::move(h)(ec, n);
                  }));
    }

    template <class Buffers>
    void count_read(const Buffers& b, std::size_t n) {
        for (auto it = boost::asio::buffer_sequence_begin(b); n > 0 && it != boost::asio::buffer_sequence_end(b); ++it) {
            const boost::asio::const_buffer part(*it);
            const std::size_t k = std::min(n, part.size());
            tally_->feed(static_cast<const std::uint8_t*>(part.data()), k);
            n -= k;
        }
    }

    template <class Handler>
    void complete_write(std::size_t n, Handler&& handler) {
        if (held_.size() < kLimit) {
            post_completion(std::move(handler), boost::system::error_code{}, n);
            return;
        }
        if (!draining_) {
            // What has gathered leaves while the writer goes on sealing the next part.
            drain();
            post_completion(std::move(handler), boost::system::error_code{}, n);
            return;
        }
        // One part on its way and the next full: the writer waits for the first.
        writes_.push_back(Write{WriteHandler(std::move(handler)), n});
        watch_cancellation(writes_.back().handler);
        drain();
    }

    static constexpr std::size_t kLimit = 1u << 20;
    static constexpr std::size_t kPartSlack = 64u << 10;  // a part is the limit and the write that crossed it
    static constexpr std::size_t kKeep = 64u << 10;
    using WriteHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
    using FlushHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
    struct Write {
        WriteHandler handler;
        std::size_t n;
    };

    // Never from inside the call that started the operation: through the stream's executor, then
    // on the handler's own.
    template <class Handler, class... Args>
    void post_completion(Handler&& h, Args... args) {
        auto own = next_.get_executor();
        boost::asio::post(own, [h = std::move(h), own, args...]() mutable {
            auto ex = boost::asio::get_associated_executor(h, own);
            boost::asio::dispatch(ex, [h = std::move(h), args...]() mutable { std::move(h)(args...); });
        });
    }

    // A waiting writer or flush that is cancelled cancels the write on its way, which ends the
    // stream: a TLS stream cut between records cannot be continued. Watched through the stored
    // handler, whose own cancellation state takes over the slot it was made from.
    template <class Handler>
    void watch_cancellation(Handler& h) {
        auto slot = boost::asio::get_associated_cancellation_slot(h);
        if (slot.is_connected())
            slot.assign([this](boost::asio::cancellation_type type) { drain_signal_.emit(type); });
    }

    void drain() {
        if (draining_) return;
        draining_ = true;
        drain_next(owner_.lock());
    }

    void drain_next(std::shared_ptr<void> keep) {
        // While the frame is still being sealed, only a full part leaves: a write to a socket with
        // room completes at once, and going on with whatever a record or two had added meanwhile
        // would send the frame in pieces of a record's size, each its own system call.
        const bool part_pending = gathering_ && held_.size() < kLimit && flushes_.empty();
        if (error_ || held_.empty() || part_pending) {
            draining_ = false;
            if (error_) held_.clear();
            finish(error_);
            return;
        }
        sending_.swap(held_);
        held_.clear();
        // Writers that waited for room have theirs in this write: they may go on.
        auto writes = std::move(writes_);
        writes_.clear();
        for (auto& w : writes) {
            boost::asio::get_associated_cancellation_slot(w.handler).clear();
            post_completion(std::move(w.handler), boost::system::error_code{}, w.n);
        }
        // The whole part in one system call where the socket has room (asio's own default is
        // 64 KiB at a time).
        boost::asio::async_write(
            next_, boost::asio::buffer(sending_.data(), sending_.size()),
            [](const boost::system::error_code& ec, std::size_t) -> std::size_t { return ec ? 0 : kLimit + kPartSlack; },
            boost::asio::bind_cancellation_slot(drain_signal_.slot(), [this, keep](boost::system::error_code ec, std::size_t) mutable {
                sending_.clear();
                if (ec && !error_) error_ = ec;
                drain_next(std::move(keep));
            }));
    }

    void finish(boost::system::error_code ec) {
        auto writes = std::move(writes_);
        auto flushes = std::move(flushes_);
        writes_.clear();
        flushes_.clear();
        for (auto& w : writes) {
            boost::asio::get_associated_cancellation_slot(w.handler).clear();
            post_completion(std::move(w.handler), ec, ec ? std::size_t{0} : w.n);
        }
        for (auto& f : flushes) {
            boost::asio::get_associated_cancellation_slot(f).clear();
            post_completion(std::move(f), ec);
        }
    }

    Next next_;
    std::weak_ptr<void> owner_;
    core::Bytes held_;     // gathered, not yet on its way
    core::Bytes sending_;  // being written by the drain
    bool gathering_ = false;
    bool corked_ = false;  // gathering only until the reader goes back to the socket
    std::optional<FrameTally> tally_;
    bool draining_ = false;
    int straight_ = 0;  // writes passed straight through, not yet complete
    boost::system::error_code error_;  // once set, the stream is dead
    std::vector<Write> writes_;        // writers waiting for the drain
    std::vector<FlushHandler> flushes_;
    boost::asio::cancellation_signal drain_signal_;
};

// Closing a link waits until what is on its way has left.
template <class Next>
void teardown(beast::role_type role, GatherStream<Next>& s, boost::system::error_code& ec) {
    using beast::websocket::teardown;
    teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, GatherStream<Next>& s, Handler&& handler) {
    s.async_flush([&s, role, h = std::forward<Handler>(handler)](boost::system::error_code) mutable {
        using beast::websocket::async_teardown;
        async_teardown(role, s.next_layer(), std::move(h));
    });
}

// A BIO that appends what the TLS library writes to a byte buffer (`BIO_set_data`).
BIO_METHOD* append_bio_method() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "gathered records");
        if (!m) throw std::runtime_error("cannot make a BIO method");
        BIO_meth_set_write(m, [](BIO* b, const char* data, int n) -> int {
            // Grown and copied into: a range insert would construct byte by byte (the buffer's
            // allocator is not the standard one).
            auto* out = static_cast<core::Bytes*>(BIO_get_data(b));
            const std::size_t at = out->size();
            out->resize(at + static_cast<std::size_t>(n));
            std::memcpy(out->data() + at, data, static_cast<std::size_t>(n));
            return n;
        });
        BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
        BIO_meth_set_create(m, [](BIO* b) -> int {
            BIO_set_init(b, 1);
            return 1;
        });
        return m;
    }();
    return method;
}

// The TLS layer of a link. Asio's TLS stream hands each record it seals through a 17 KiB pair of
// memory BIOs, copies it out into a buffer of its own and writes that to the layer below, each
// record its own chain of handlers and a turn of the runtime. While `Gather` gathers a large frame,
// this layer instead seals what the WebSocket stream writes itself, 16 KiB records straight into
// the gathered part (OpenSSL's write side pointed at it for that one call), and the whole write
// completes at once. The TLS library's one object is only ever used from the runtime thread, one
// call at a time, and the records' order on the wire stays their order of sealing: sealing goes
// this way only when nothing of asio's own output waits in its BIO or is still partly on its way.
// Otherwise, and for everything else (reads, the handshake, small frames, the close), it is asio's
// stream, with small buffer sequences joined into one record as Beast's `flat_stream` does.
template <class Gather>
class SealingStream {
public:
    using executor_type = typename Gather::executor_type;
    using next_layer_type = Gather;
    using lowest_layer_type = typename Gather::lowest_layer_type;

    template <class... A>
    explicit SealingStream(A&&... a) : tls_(std::forward<A>(a)...) {}

    executor_type get_executor() noexcept { return tls_.get_executor(); }
    Gather& next_layer() noexcept { return tls_.next_layer(); }
    const Gather& next_layer() const noexcept { return tls_.next_layer(); }
    ssl::stream<Gather>& tls() noexcept { return tls_; }
    SSL* native_handle() { return tls_.native_handle(); }

    template <class Verify>
    void set_verify_callback(Verify v) {
        tls_.set_verify_callback(std::move(v));
    }
    template <class Token>
    auto async_handshake(ssl::stream_base::handshake_type type, Token&& token) {
        return tls_.async_handshake(type, std::forward<Token>(token));
    }
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& b, Token&& token) {
        return tls_.async_read_some(b, std::forward<Token>(token));
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& b, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                auto& g = tls_.next_layer();
                if (g.takes_sealed() && tls_quiet()) {
                    std::size_t n = 0;
                    auto ec = seal(b, g.sealed_part(), n);
                    g.took_sealed(ec, n, std::move(handler));
                    return;
                }
                const auto first = boost::asio::buffer_sequence_begin(b);
                const auto last = boost::asio::buffer_sequence_end(b);
                if (first == last || boost::asio::buffer_size(*first) >= kRecord || std::next(first) == last) {
                    tls_.async_write_some(first == last ? boost::asio::const_buffer() : boost::asio::const_buffer(*first),
                                          std::move(handler));
                    return;
                }
                // Small pieces (a frame's header and its payload) joined, up to a record's worth.
                flat_.resize(kRecord);
                std::size_t joined = 0;
                for (auto it = first; it != last; ++it) {
                    const boost::asio::const_buffer piece(*it);
                    if (joined + piece.size() > kRecord) break;
                    std::memcpy(flat_.data() + joined, piece.data(), piece.size());
                    joined += piece.size();
                }
                flat_.resize(joined);
                tls_.async_write_some(boost::asio::buffer(flat_.data(), flat_.size()), std::move(handler));
            },
            token, b);
    }

    // Whether a frame the link framed itself may be sealed into the gathered part now, outside a
    // write of the WebSocket stream: nothing of asio's output waits in its BIO or is partly on its
    // way (Beast's answer to a ping, say), and no handshake runs.
    bool can_seal_frame() { return tls_.next_layer().could_take_sealed() && tls_quiet(); }
    // Seals all of `frame` into the gathered part at once (while gathering, after `can_seal_frame`)
    // and completes (`void(error_code, std::size_t)`) as a write of the layer below would: at once,
    // or once there is room for the next part.
    template <class Token>
    auto async_seal_frame(core::ByteView frame, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, core::ByteView frame) {
                auto& g = tls_.next_layer();
                std::size_t n = 0;
                auto& out = g.sealed_part();
                out.reserve(out.size() + frame.size() + (frame.size() / kRecord + 1) * kRecordOverhead);
                auto ec = seal(boost::asio::const_buffer(frame.data(), frame.size()), g.sealed_part(), n);
                g.took_sealed(ec, n, std::move(handler));
            },
            token, frame);
    }

private:
    // No handshake runs and nothing of asio's own output waits in its BIO.
    bool tls_quiet() {
        SSL* ssl = tls_.native_handle();
        return !SSL_in_init(ssl) && BIO_ctrl_wpending(SSL_get_wbio(ssl)) == 0;
    }

    static constexpr std::size_t kRecord = 16384;  // the most a TLS record carries
    static constexpr std::size_t kRecordOverhead = 5 + 1 + 16;  // TLS 1.3: header, content type, tag

    // Seals all of `b` (as full records as its pieces allow) into `out`; `sealed` is how much.
    template <class Buffers>
    boost::system::error_code seal(const Buffers& b, core::Bytes& out, std::size_t& sealed) {
        SSL* ssl = tls_.native_handle();
        BIO* sink = BIO_new(append_bio_method());
        if (!sink) return boost::asio::error::no_memory;
        BIO_set_data(sink, &out);
        BIO* pair = SSL_get_wbio(ssl);
        BIO_up_ref(pair);
        SSL_set0_wbio(ssl, sink);  // drops the SSL's own hold on the pair, not ours
        ::ERR_clear_error();
        boost::system::error_code ec;
        auto write = [&](const void* data, std::size_t n) {
            const auto* p = static_cast<const std::uint8_t*>(data);
            while (n > 0 && !ec) {
                const int r = ::SSL_write(ssl, p, static_cast<int>(std::min<std::size_t>(n, kRecord)));
                if (r <= 0) {
                    // Also a write that would start a handshake (a TLS 1.2 renegotiation): the
                    // link ends, as it does when asio's own stream meets one during a write.
                    const unsigned long e = ::ERR_get_error();
                    ec = e ? boost::system::error_code(static_cast<int>(e), boost::asio::error::get_ssl_category())
                           : boost::system::error_code(boost::asio::ssl::error::unspecified_system_error);
                    ::ERR_clear_error();
                    return;
                }
                p += r;
                n -= static_cast<std::size_t>(r);
                sealed += static_cast<std::size_t>(r);
            }
        };
        std::size_t left = boost::asio::buffer_size(b);
        auto it = boost::asio::buffer_sequence_begin(b);
        const auto last = boost::asio::buffer_sequence_end(b);
        std::size_t off = 0;  // into *it
        while (left > 0 && !ec) {
            boost::asio::const_buffer cur = boost::asio::const_buffer(*it) + off;
            if (cur.size() == 0) {
                ++it;
                off = 0;
                continue;
            }
            const std::size_t want = std::min(left, kRecord);
            if (cur.size() >= want) {
                write(cur.data(), want);
                off += want;
            } else {
                // A record that spans pieces is put together first.
                flat_.resize(want);
                std::size_t got = 0;
                while (got < want && it != last) {
                    boost::asio::const_buffer piece = boost::asio::const_buffer(*it) + off;
                    const std::size_t take = std::min(want - got, piece.size());
                    std::memcpy(flat_.data() + got, piece.data(), take);
                    got += take;
                    off += take;
                    if (off == boost::asio::const_buffer(*it).size()) {
                        ++it;
                        off = 0;
                    }
                }
                write(flat_.data(), want);
            }
            left -= want;
            if (it != last && off == boost::asio::const_buffer(*it).size()) {
                ++it;
                off = 0;
            }
        }
        SSL_set0_wbio(ssl, pair);  // takes our hold back; frees the sink
        return ec;
    }

    ssl::stream<Gather> tls_;
    core::Bytes flat_;
};

template <class Gather>
void teardown(beast::role_type role, SealingStream<Gather>& s, boost::system::error_code& ec) {
    boost::beast::teardown(role, s.tls(), ec);
}

template <class Gather, class Handler>
void async_teardown(beast::role_type role, SealingStream<Gather>& s, Handler&& handler) {
    boost::beast::async_teardown(role, s.tls(), std::forward<Handler>(handler));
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
            ++controls_taken_;
            if (kind != websocket::frame_type::ping && kind != websocket::frame_type::pong) return;
            if (control_queued_.exchange(true)) return;
            frames_.push_now(Frame{kind == websocket::frame_type::ping ? Frame::Kind::ping : Frame::Kind::pong,
                                  std::string(payload)});
        });
    }

    void start_reader() {
        boost::asio::co_spawn(ws_.get_executor(), read_loop(this->shared_from_this()), boost::asio::detached);
    }

    Task<Status> write_text(std::string text, boost::asio::cancellation_slot stop) override {
        gather_layer().trim();
        // An answer while more frames already read wait to be answered is held back for theirs.
        const bool hold = !kTls && answers_waiting();
        if (hold) {
            gather_layer().cork();
            keep_cork_short();
        }
        size_write_buffer(text.size());
        ws_.text(true);
        KeptCancellation kept(*this, stop);
        auto [ec, n] = co_await ws_.async_write(
            boost::asio::buffer(text),
            boost::asio::bind_cancellation_slot(kept.slot(), boost::asio::as_tuple(boost::asio::use_awaitable)));
        (void)n;
        // The last of a burst takes the held answers with it.
        if (!hold) gather_layer().uncork();
        if (ec) co_return err(ec.message());
        co_return Status{};
    }

    Task<Status> write_binary(ByteView bytes) override {
        // A binary frame (a file's part) is not held back: it would only be copied on its way.
        if constexpr (!kTls) gather_layer().uncork();
        size_write_buffer(bytes.size());
        ws_.binary(true);
        boost::asio::cancellation_state own = co_await boost::asio::this_coro::cancellation_state;
        KeptCancellation kept(*this, own.slot());
        if constexpr (kTls) {
            // Over TLS a large frame's records are gathered and leave in a few large writes.
            if (bytes.size() >= kLargeFrame)
                co_return co_await write_gathered(kept, [&](auto token) {
                    return ws_.async_write(boost::asio::buffer(bytes.data(), bytes.size()), std::move(token));
                });
        }
        auto [ec, n] = co_await ws_.async_write(
            boost::asio::buffer(bytes.data(), bytes.size()),
            boost::asio::bind_cancellation_slot(kept.slot(), boost::asio::as_tuple(boost::asio::use_awaitable)));
        (void)n;
        if (ec) co_return err(ec.message());
        co_return Status{};
    }

    bool takes_masked_binary() const override { return kTls; }

    // Over TLS a frame masked ahead is sealed as it is, without Beast's copy, when nothing else is
    // partly written: Beast's own frames (answers to pings, the close) are whole frames, and they
    // are sealed before or after this one, never inside it. Otherwise it goes Beast's way.
    Task<Status> write_masked_binary(ByteView frame) override {
        if constexpr (kTls) {
            boost::asio::cancellation_state own = co_await boost::asio::this_coro::cancellation_state;
            auto& sealing = ws_.next_layer();
            if (ws_.is_open() && sealing.can_seal_frame()) {
                // Gathering from the moment of the look: whatever Beast writes next lands behind.
                gather_layer().gather();
                KeptCancellation kept(*this, own.slot());
                co_return co_await write_gathered(kept, [&](auto token) {
                    return sealing.async_seal_frame(frame, std::move(token));
                });
            }
        }
        co_return co_await WsClient::write_masked_binary(frame);
    }

    // Beast's close goes on reading until the server answers; that wait belongs to the session,
    // which sees the answer (or nothing) through the reader. The frame itself is written as the
    // operation starts, so the call returns at once.
    Task<Status> write_close() override {
        if (close_started_) co_return Status{};
        close_started_ = true;
        gather_layer().uncork();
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
    static constexpr bool kTls = !std::is_same_v<typename Stream::next_layer_type, GatherStream<beast::tcp_stream>>;

    auto& gather_layer() {
        if constexpr (kTls) {
            return ws_.next_layer().next_layer();
        } else {
            return ws_.next_layer();
        }
    }

    // Whether frames read from the server still wait to be taken by the reader or the session.
    bool answers_waiting() {
        const FrameTally& t = gather_layer().tally();
        return t.messages() > taken_ || t.controls() > controls_taken_ || frames_.ready();
    }

    // Held answers never wait for a session that is busy elsewhere: while the reader and the
    // session go on taking frames they wait for the last one's answer, and once neither makes
    // progress for a turn of the runtime (two while the reader is inside a read) they leave.
    std::uint64_t progress() const { return taken_ + popped_; }
    void keep_cork_short() {
        if (cork_check_posted_) return;
        cork_check_posted_ = true;
        post_cork_check(progress(), true);
    }
    void post_cork_check(std::uint64_t seen, bool grace) {
        boost::asio::post(ws_.get_executor(), [self = this->shared_from_this(), seen, grace] {
            auto& layer = self->gather_layer();
            if (!layer.corked()) {
                self->cork_check_posted_ = false;
                return;
            }
            if (self->progress() != seen) {
                self->post_cork_check(self->progress(), true);
                return;
            }
            if (self->reading_ && grace) {
                self->post_cork_check(seen, false);
                return;
            }
            self->cork_check_posted_ = false;
            layer.uncork();
        });
    }

    // A write's cancellation, kept for the whole of the write. Beast's write is a chain of steps,
    // and a cancellation that comes between two of them (one step's completion on its way, the
    // next not begun) reaches no step: the write would go on, and wait for room that a server
    // which stopped reading never makes. So a cancellation also shuts the socket's sending side,
    // and the step after it fails at once; a frame cut short can't be continued anyway.
    class KeptCancellation {
    public:
        KeptCancellation(Link& link, boost::asio::cancellation_slot outer) : hand_on_(outer, Cut{&link, &inner_}) {}
        // Before each step after the first, where the caller's slot is a coroutine's own.
        void again() { hand_on_.again(); }
        boost::asio::cancellation_slot slot() { return inner_.slot(); }

    private:
        struct Cut {
            Link* link;
            boost::asio::cancellation_signal* inner;
            void operator()(boost::asio::cancellation_type type) const {
                inner->emit(type);
                boost::system::error_code ec;
                beast::get_lowest_layer(link->ws_).socket().shutdown(tcp::socket::shutdown_send, ec);
            }
        };
        boost::asio::cancellation_signal inner_;
        core::HandOn<Cut> hand_on_;
    };

    // `write(token)` starts the frame's write into the gathering layer.
    template <class Write>
    Task<Status> write_gathered(KeptCancellation& kept, Write write) {
        auto& g = gather_layer();
        g.gather();
        // Left early (cancelled), the frame is cut short and the gathered part never leaves.
        struct CutShort {
            decltype(g)& layer;
            bool done = false;
            ~CutShort() {
                if (!done) layer.abandon_gathered();
            }
        } guard{g};
        auto [ec, n] = co_await write(
            boost::asio::bind_cancellation_slot(kept.slot(), boost::asio::as_tuple(boost::asio::use_awaitable)));
        (void)n;
        if (ec) co_return err(ec.message());
        kept.again();
        auto [fec] = co_await g.async_flush(
            boost::asio::bind_cancellation_slot(kept.slot(), boost::asio::as_tuple(boost::asio::use_awaitable)));
        guard.done = true;
        if (fec) co_return err(fec.message());
        co_return Status{};
    }

    // A client masks what it sends in pieces of the write buffer's size, each written (and over TLS
    // sealed) on its own. Each message gets a buffer it fits in: a large frame goes out in one
    // piece through a buffer of the largest frame the agent sends, and an idle link, whose last
    // messages are small, keeps only a small one. Beast takes a new buffer only when the size
    // changes, so a stream of chunks or of keepalives keeps its one.
    void size_write_buffer(std::size_t message) {
        // Over TLS a large frame is masked a piece at a time into a buffer that stays in cache
        // until it is sealed; each piece is one write of the layer below anyway (asio writes
        // 64 KiB at a time).
        const std::size_t large = kTls ? kTlsWriteBuffer : kWriteBuffer;
        ws_.write_buffer_bytes(message >= kLargeFrame ? large : std::bit_ceil(std::max(message, kSmallestWriteBuffer)));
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
                self->reading_ = true;
                auto [e, n] = co_await self->ws_.async_read_some(buf, kMaxMessage + 1,
                                                                 boost::asio::as_tuple(boost::asio::use_awaitable));
                self->reading_ = false;
                (void)n;
                ec = e;
            } while (!ec && !self->ws_.is_message_done());
            if (!ec) ++self->taken_;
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
    // The cork's view of the reader (runtime thread only).
    std::uint64_t taken_ = 0;           // messages the reader has taken whole
    std::uint64_t controls_taken_ = 0;  // control frames Beast has handled
    bool reading_ = false;              // inside a read of Beast's
    bool cork_check_posted_ = false;
};

using PlainStream = websocket::stream<GatherStream<beast::tcp_stream>>;
using TlsStream = websocket::stream<SealingStream<GatherStream<beast::tcp_stream>>>;

}  // namespace

// The session waiting for a frame runs as soon as the reader has queued one, inside the reader's
// push: the frame's handling (a pong, say) goes out without another turn of the runtime first.
WsClient::WsClient() : frames_(kQueueDepth, true) {}

std::optional<Frame> WsClient::try_frame() {
    auto f = frames_.try_pop();
    if (f) ++popped_;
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
        link->ws().next_layer().set_owner(link);
        link->ws().next_layer().count_frames();
        auto& sock = beast::get_lowest_layer(link->ws()).socket();
        if (auto ec = co_await connect_tcp(sock, eps)) co_return err(fmt::format("IO error: {}", ec.message()));
        link->configure();
        auto [hec] = co_await link->ws().async_handshake(host_header, target, boost::asio::as_tuple(boost::asio::use_awaitable));
        if (hec) co_return err(fmt::format("WebSocket protocol error: {}", hec.message()));
        link->start_reader();
        co_return std::shared_ptr<WsClient>(link);
    }

    auto link = std::make_shared<Link<TlsStream>>(ex, tls_context());
    link->ws().next_layer().next_layer().set_owner(link);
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
