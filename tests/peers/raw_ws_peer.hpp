// A WebSocket server on plain sockets that does only what the test tells it: it never answers a
// ping or a close by itself, can stop reading, and can flood control frames. For the servers that
// misbehave; a Beast server is too polite to play them.
#pragma once

#include "peers/ws_peer.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vorn::test {

// The "101 Switching Protocols" answer to a client's upgrade request (its head, blank line included).
std::string upgrade_answer(const std::string& request);
// A frame as a server sends it (unmasked); `fin` false leaves the message open for a continuation.
std::string server_frame(int opcode, const std::string& payload, bool fin = true);

class RawWsPeer {
public:
    struct Options {
        bool read_after_handshake = true;  // false: the agent's frames pile up until resume_reading()
    };
    RawWsPeer();
    explicit RawWsPeer(Options opts);
    ~RawWsPeer();

    unsigned short port() const;
    std::string url() const;

    std::size_t connections() const;
    std::vector<PeerFrame> frames(std::size_t conn = 0) const;
    std::vector<std::string> texts(std::size_t conn = 0) const;
    bool got_close(std::size_t conn) const;  // a close frame came from the agent
    bool ended(std::size_t conn) const;      // the agent's side of the TCP connection has ended
    // TCP segments carrying data that have come from the agent so far, as the kernel counts them.
    std::uint32_t data_segments_in(std::size_t conn) const;

    void send_text(std::size_t conn, const std::string& text);
    // A text in two fragments, the first `first` bytes long, in one write.
    void send_text_in_two(std::size_t conn, const std::string& text, std::size_t first);
    void send_binary(std::size_t conn, const std::string& bytes);
    void send_ping(std::size_t conn, const std::string& payload);
    // `count` pong frames in one write.
    void send_pongs(std::size_t conn, std::size_t count);
    // A close frame; once the agent answers it, the peer ends the TCP connection as servers do.
    void send_close(std::size_t conn);
    void drop(std::size_t conn);  // ends the TCP connection without a close frame
    // Bytes as they are, for frames no well-behaved server would send.
    void send_raw(std::size_t conn, const std::string& bytes);
    void resume_reading(std::size_t conn);

    bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    bool wait_connections(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::test
