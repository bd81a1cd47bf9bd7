#include "peers/raw_ws_peer.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <arpa/inet.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vorn::test {

namespace {

std::string accept_key(const std::string& key) {
    std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    unsigned int dlen = 0;
    EVP_Digest(in.data(), in.size(), digest, &dlen, EVP_sha1(), nullptr);
    unsigned char out[64] = {};
    EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return reinterpret_cast<char*>(out);
}

}  // namespace

std::string upgrade_answer(const std::string& request) {
    std::string key;
    if (const auto pos = request.find("Sec-WebSocket-Key:"); pos != std::string::npos) {
        const auto start = request.find_first_not_of(' ', pos + 18);
        key = request.substr(start, request.find("\r\n", start) - start);
    }
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " + accept_key(key) + "\r\n\r\n";
}

std::string server_frame(int opcode, const std::string& payload, bool fin) {
    std::string f;
    f += static_cast<char>((fin ? 0x80 : 0) | opcode);
    if (payload.size() < 126) {
        f += static_cast<char>(payload.size());
    } else if (payload.size() <= 0xffff) {
        f += static_cast<char>(126);
        f += static_cast<char>(payload.size() >> 8);
        f += static_cast<char>(payload.size() & 0xff);
    } else {
        f += static_cast<char>(127);
        for (int i = 7; i >= 0; --i) f += static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> (8 * i)) & 0xff);
    }
    return f + payload;
}

namespace {

bool write_all(int fd, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        off += static_cast<std::size_t>(n);
    }
    return true;
}

struct Conn {
    int fd = -1;
    std::mutex write_m;
    std::thread reader;
    bool reading = true;  // guarded by the peer's mutex
    std::vector<PeerFrame> frames;
    bool got_close = false;
    std::atomic<bool> sent_close{false};
    bool ended = false;
};

}  // namespace

struct RawWsPeer::Impl {
    Options opts;
    int listen_fd = -1;
    unsigned short port = 0;
    std::thread acceptor;
    std::atomic<bool> stopping{false};
    mutable std::mutex m;
    mutable std::condition_variable cv;
    std::vector<std::shared_ptr<Conn>> conns;

    std::shared_ptr<Conn> conn(std::size_t i) const {
        std::lock_guard lk(m);
        if (i >= conns.size()) throw std::out_of_range("no such connection");
        return conns[i];
    }

    // Reads exactly `n` bytes, waiting while reading is paused; false at the end of the stream.
    bool read_exact(Conn& c, char* out, std::size_t n) {
        std::size_t got = 0;
        while (got < n) {
            {
                std::unique_lock lk(m);
                cv.wait(lk, [&] { return c.reading || stopping.load(); });
            }
            if (stopping) return false;
            pollfd p{c.fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            ssize_t r = ::recv(c.fd, out + got, n - got, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    }

    void run_conn(std::shared_ptr<Conn> c) {
        // The upgrade request, byte by byte up to the blank line.
        std::string req;
        char ch;
        while (req.find("\r\n\r\n") == std::string::npos) {
            ssize_t r = ::recv(c->fd, &ch, 1, 0);
            if (r <= 0) {
                finish(*c);
                return;
            }
            req += ch;
        }
        {
            std::lock_guard lk(c->write_m);
            write_all(c->fd, upgrade_answer(req));
        }
        {
            std::lock_guard lk(m);
            c->reading = opts.read_after_handshake;
            conns.push_back(c);
        }
        cv.notify_all();
        for (;;) {
            unsigned char h[2];
            if (!read_exact(*c, reinterpret_cast<char*>(h), 2)) break;
            int opcode = h[0] & 0x0f;
            std::uint64_t len = h[1] & 0x7f;
            if (len == 126 || len == 127) {
                unsigned char ext[8];
                std::size_t n = len == 126 ? 2 : 8;
                if (!read_exact(*c, reinterpret_cast<char*>(ext), n)) break;
                len = 0;
                for (std::size_t i = 0; i < n; ++i) len = (len << 8) | ext[i];
            }
            unsigned char mask[4] = {};
            if ((h[1] & 0x80) && !read_exact(*c, reinterpret_cast<char*>(mask), 4)) break;
            std::string payload(len, '\0');
            if (len && !read_exact(*c, payload.data(), len)) break;
            for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
            PeerFrame::Kind kind;
            switch (opcode) {
                case 1: kind = PeerFrame::Kind::text; break;
                case 2: kind = PeerFrame::Kind::binary; break;
                case 8: kind = PeerFrame::Kind::close; break;
                case 9: kind = PeerFrame::Kind::ping; break;
                case 10: kind = PeerFrame::Kind::pong; break;
                default: continue;
            }
            {
                std::lock_guard lk(m);
                c->frames.push_back({kind, std::move(payload)});
                if (kind == PeerFrame::Kind::close) c->got_close = true;
            }
            if (kind == PeerFrame::Kind::close && c->sent_close) ::shutdown(c->fd, SHUT_RDWR);
        }
        finish(*c);
    }

    void finish(Conn& c) {
        std::lock_guard lk(m);
        c.ended = true;
    }
};

RawWsPeer::RawWsPeer() : RawWsPeer(Options{}) {}

RawWsPeer::RawWsPeer(Options opts) : impl_(std::make_unique<Impl>()) {
    impl_->opts = opts;
    impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(impl_->listen_fd, 16) != 0)
        throw std::runtime_error("raw peer cannot listen");
    socklen_t len = sizeof a;
    ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
    impl_->port = ntohs(a.sin_port);
    impl_->acceptor = std::thread([this] {
        std::vector<std::thread> readers;
        while (!impl_->stopping) {
            pollfd p{impl_->listen_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept4(impl_->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            auto c = std::make_shared<Conn>();
            c->fd = fd;
            readers.emplace_back([this, c] { impl_->run_conn(c); });
        }
        for (auto& t : readers) t.join();
    });
}

RawWsPeer::~RawWsPeer() {
    impl_->stopping = true;
    impl_->cv.notify_all();
    impl_->acceptor.join();
    for (auto& c : impl_->conns) ::close(c->fd);
    ::close(impl_->listen_fd);
}

unsigned short RawWsPeer::port() const { return impl_->port; }
std::string RawWsPeer::url() const { return "ws://127.0.0.1:" + std::to_string(port()) + "/ws"; }

std::size_t RawWsPeer::connections() const {
    std::lock_guard lk(impl_->m);
    return impl_->conns.size();
}

std::vector<PeerFrame> RawWsPeer::frames(std::size_t conn) const {
    auto c = impl_->conn(conn);
    std::lock_guard lk(impl_->m);
    return c->frames;
}

std::vector<std::string> RawWsPeer::texts(std::size_t conn) const {
    std::vector<std::string> out;
    for (auto& f : frames(conn))
        if (f.kind == PeerFrame::Kind::text) out.push_back(f.data);
    return out;
}

bool RawWsPeer::got_close(std::size_t conn) const {
    auto c = impl_->conn(conn);
    std::lock_guard lk(impl_->m);
    return c->got_close;
}

bool RawWsPeer::ended(std::size_t conn) const {
    auto c = impl_->conn(conn);
    std::lock_guard lk(impl_->m);
    return c->ended;
}

std::uint32_t RawWsPeer::data_segments_in(std::size_t conn) const {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(impl_->conn(conn)->fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0)
        throw std::runtime_error("TCP_INFO is not available");
    return info.tcpi_data_segs_in;
}

namespace {
void send_on(const std::shared_ptr<Conn>& c, const std::string& bytes) {
    std::lock_guard lk(c->write_m);
    write_all(c->fd, bytes);
}
}  // namespace

void RawWsPeer::send_text(std::size_t conn, const std::string& text) { send_on(impl_->conn(conn), server_frame(1, text)); }
void RawWsPeer::send_text_in_two(std::size_t conn, const std::string& text, std::size_t first) {
    send_on(impl_->conn(conn), server_frame(1, text.substr(0, first), false) + server_frame(0, text.substr(first)));
}
void RawWsPeer::send_binary(std::size_t conn, const std::string& bytes) { send_on(impl_->conn(conn), server_frame(2, bytes)); }
void RawWsPeer::send_ping(std::size_t conn, const std::string& payload) { send_on(impl_->conn(conn), server_frame(9, payload)); }
void RawWsPeer::send_close(std::size_t conn) {
    auto c = impl_->conn(conn);
    c->sent_close = true;
    send_on(c, server_frame(8, ""));
}
void RawWsPeer::drop(std::size_t conn) { ::shutdown(impl_->conn(conn)->fd, SHUT_RDWR); }
void RawWsPeer::send_raw(std::size_t conn, const std::string& bytes) { send_on(impl_->conn(conn), bytes); }

void RawWsPeer::send_pongs(std::size_t conn, std::size_t count) {
    std::string one = server_frame(10, "");
    std::string all;
    all.reserve(one.size() * count);
    for (std::size_t i = 0; i < count; ++i) all += one;
    send_on(impl_->conn(conn), all);
}

void RawWsPeer::resume_reading(std::size_t conn) {
    auto c = impl_->conn(conn);
    {
        std::lock_guard lk(impl_->m);
        c->reading = true;
    }
    impl_->cv.notify_all();
}

bool RawWsPeer::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

bool RawWsPeer::wait_connections(std::size_t n, std::chrono::milliseconds limit) const {
    return wait_until([&] { return connections() >= n; }, limit);
}

}  // namespace vorn::test
