// Counts the whole frames in what a client has read from its server, from the upgrade answer on:
// the link compares them with the frames taken so far to know whether more are already there.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::link {

class FrameTally {
public:
    // The next `n` bytes the link read, in order; any cut between two reads.
    void feed(const std::uint8_t* p, std::size_t n);

    // Final frames of messages (text, binary or continuation) seen whole.
    std::uint64_t messages() const { return messages_; }
    // Control frames (ping, pong, close) seen whole.
    std::uint64_t controls() const { return controls_; }

private:
    void frame_done();

    bool in_answer_ = true;  // the upgrade answer's head, up to its blank line
    int answer_end_ = 0;     // how much of "\r\n\r\n" has just been read
    std::uint8_t head_[14] = {};
    std::size_t have_ = 0;  // bytes of the frame's header read
    std::size_t need_ = 2;  // bytes of the whole header, once its first two are known
    std::uint64_t left_ = 0;  // payload bytes of the frame still to come
    std::uint64_t messages_ = 0;
    std::uint64_t controls_ = 0;
};

}  // namespace vorn::link
