// A scriptable WebSocket server on 127.0.0.1 for link tests: plain or TLS, records every frame it
// receives per connection, and lets the test send text, binary, ping and close frames.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorn::test {

struct PeerFrame {
    enum class Kind { text, binary, close, ping, pong };
    Kind kind;
    std::string data;
};

// A throw-away CA and a server certificate for "localhost" and 127.0.0.1, made with openssl.
struct TestCa {
    explicit TestCa(const std::filesystem::path& dir, const std::string& server_name = "localhost");
    std::filesystem::path ca_cert, server_cert, server_key;
};

// The one CA (for "localhost") that a test program's clients trust, with `SSL_CERT_FILE` pointing
// at it: the client reads its trusted certificates once, when its TLS context is first made, so
// every test of one program that needs a trusted server shares this one. Removed at exit.
const TestCa& trusted_test_ca();

class WsPeer {
public:
    struct Options {
        bool tls = false;
        std::filesystem::path cert, key;  // for tls
        bool auto_pong = true;            // answer WebSocket pings (Beast's default)
        bool keep_binary = true;          // false: binary frames are recorded without their bytes
        bool keep_text = true;            // false: text frames are recorded without their text
                                          // (the text handler still sees it)
        bool read = true;                 // false: nothing is read after the handshake, so what
                                          // the client writes backs up
        std::string tls13_suites;         // for tls: the TLS 1.3 suites the server takes (OpenSSL's
                                          // list form); empty: OpenSSL's default
    };
    // Called on the peer's thread for each text frame: (connection index, text).
    using TextHandler = std::function<void(WsPeer&, std::size_t, const std::string&)>;

    WsPeer();
    explicit WsPeer(Options opts);
    ~WsPeer();

    unsigned short port() const;
    std::string url(const std::string& host = "127.0.0.1") const;

    void on_text(TextHandler h);
    // Answers every JSON "ping" message with a "pong" of the same id (like a real server).
    void answer_json_pings();

    std::size_t connections() const;
    std::vector<PeerFrame> frames(std::size_t conn = 0) const;
    std::vector<std::string> texts(std::size_t conn = 0) const;
    std::vector<std::string> handshake_headers(std::size_t conn = 0) const;
    std::uint64_t binary_bytes(std::size_t conn = 0) const;  // of every binary frame, kept or not
    bool closed(std::size_t conn) const;                     // the connection has ended
    // Over TLS: the TLS 1.3 suites a client offered, in its order of preference (one list per
    // hello, in the order they came), and the suite a connection agreed on.
    std::vector<std::vector<std::string>> offered_tls13_suites() const;
    std::string tls_suite(std::size_t conn) const;
    std::size_t client_key_updates() const;  // TLS 1.3 KeyUpdates received, on every connection

    void send_text(std::size_t conn, const std::string& text);
    void send_binary(std::size_t conn, const std::string& bytes);
    void send_ping(std::size_t conn, const std::string& payload);
    void send_close(std::size_t conn);
    void drop(std::size_t conn);  // closes the TCP socket without a close frame
    // Over TLS 1.3: new keys for the server, and a request for the client's (sent with a ping).
    void request_key_update(std::size_t conn);

    // Waits (polling) until `pred` holds or `limit` passes; returns whether it held.
    bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    bool wait_connections(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    bool wait_texts(std::size_t conn, std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Accepts TCP connections and never answers: for connect and handshake time-outs.
class SilentTcpPeer {
public:
    SilentTcpPeer();
    ~SilentTcpPeer();
    unsigned short port() const;
    std::string url() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::test
