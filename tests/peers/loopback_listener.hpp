// What every loopback test peer starts from: a TCP acceptor on 127.0.0.1 with its own io_context
// and thread. A peer's state derives from it and starts its accept loop between listen() and run().
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <thread>

namespace vorn::test {

struct LoopbackListener {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor{io};
    std::thread thread;

    LoopbackListener() = default;
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    ~LoopbackListener() { stop(); }

    // 127.0.0.1:port, or a free port for 0.
    void listen(unsigned short port = 0) {
        const boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), port);
        acceptor.open(ep.protocol());
        acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
        acceptor.bind(ep);
        acceptor.listen();
    }
    void run() {
        thread = std::thread([this] { io.run(); });
    }
    // Call from the peer's destructor, before its own members go: the handlers use them.
    void stop() {
        io.stop();
        if (thread.joinable()) thread.join();
    }
    unsigned short port() const { return acceptor.local_endpoint().port(); }
};

}  // namespace vorn::test
