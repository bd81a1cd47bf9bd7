#include "link/frame_tally.hpp"

#include "peers/raw_ws_peer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace vorn;

namespace {

struct Stream {
    std::string bytes;
    struct End {
        std::size_t at;  // where a frame ends in `bytes`
        bool message;    // the final frame of a message
        bool control;
    };
    std::vector<End> ends;

    void add(const std::string& frame, bool message, bool control) {
        bytes += frame;
        ends.push_back({bytes.size(), message, control});
    }
    // What a tally has seen whole after the first `k` bytes.
    std::pair<std::uint64_t, std::uint64_t> whole_within(std::size_t k) const {
        std::uint64_t messages = 0, controls = 0;
        for (const auto& e : ends) {
            if (e.at > k) break;
            messages += e.message;
            controls += e.control;
        }
        return {messages, controls};
    }
};

// A frame with a mask, which no server should send but whose header is four bytes longer.
std::string masked_text(const std::string& payload) {
    std::string f;
    f += static_cast<char>(0x81);
    f += static_cast<char>(0x80 | payload.size());
    f += std::string("\x01\x02\x03\x04", 4);
    for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ (1 + i % 4));
    return f;
}

Stream sample() {
    Stream s;
    // The upgrade answer's head, with near ends of it ("\r\r", "\r\n\r") that are not its end.
    s.bytes = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nX-Odd: a\r\rb\r\n\rc\r\n"
              "Connection: Upgrade\r\n\r\n";
    s.ends.push_back({s.bytes.size(), false, false});
    s.add(test::server_frame(0x1, ""), true, false);
    s.add(test::server_frame(0x1, std::string(125, 'a')), true, false);
    s.add(test::server_frame(0x9, "are you there"), false, true);
    s.add(test::server_frame(0x1, std::string(126, 'b')), true, false);
    s.add(test::server_frame(0x2, std::string(65535, 'c')), true, false);
    s.add(test::server_frame(0x2, std::string(65536, 'd')), true, false);
    s.add(test::server_frame(0x1, "first half ", false), false, false);
    s.add(test::server_frame(0xA, ""), false, true);
    s.add(test::server_frame(0x0, "second half"), true, false);
    s.add(masked_text("masked"), true, false);
    s.add(test::server_frame(0x8, std::string("\x03\xe8", 2)), false, true);
    return s;
}

// Reads cut anywhere (inside the answer, a header, an extended length, a mask or a payload) count
// exactly the frames that have come whole, and only once.
TEST(FrameTally, CountsTheFramesThatHaveComeWholeWhereverTheReadsCut) {
    const Stream s = sample();
    const auto all = s.whole_within(s.bytes.size());
    ASSERT_EQ(all, std::make_pair(std::uint64_t{7}, std::uint64_t{3}));
    const auto* data = reinterpret_cast<const std::uint8_t*>(s.bytes.data());
    for (std::size_t cut = 0; cut <= s.bytes.size(); ++cut) {
        link::FrameTally t;
        t.feed(data, cut);
        ASSERT_EQ(std::make_pair(t.messages(), t.controls()), s.whole_within(cut)) << "cut at " << cut;
        t.feed(data + cut, s.bytes.size() - cut);
        ASSERT_EQ(std::make_pair(t.messages(), t.controls()), all) << "cut at " << cut;
    }
    for (std::size_t step : {1u, 3u, 14u, 1536u}) {
        link::FrameTally t;
        for (std::size_t at = 0; at < s.bytes.size(); at += step)
            t.feed(data + at, std::min(step, s.bytes.size() - at));
        EXPECT_EQ(std::make_pair(t.messages(), t.controls()), all) << "reads of " << step;
    }
}

}  // namespace
