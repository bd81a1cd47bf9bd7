#include "link/frame_tally.hpp"

#include <algorithm>

namespace vorn::link {

void FrameTally::feed(const std::uint8_t* p, std::size_t n) {
    static constexpr char kAnswerEnd[] = "\r\n\r\n";
    while (n > 0) {
        if (in_answer_) {
            const std::uint8_t c = *p++;
            --n;
            if (c == static_cast<std::uint8_t>(kAnswerEnd[answer_end_])) {
                if (++answer_end_ == 4) in_answer_ = false;
            } else {
                answer_end_ = c == '\r' ? 1 : 0;
            }
            continue;
        }
        if (left_ > 0) {
            const std::uint64_t k = std::min<std::uint64_t>(left_, n);
            p += k;
            n -= static_cast<std::size_t>(k);
            left_ -= k;
            if (left_ == 0) frame_done();
            continue;
        }
        head_[have_++] = *p++;
        --n;
        if (have_ == 2) {
            const unsigned len7 = head_[1] & 0x7f;
            need_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((head_[1] & 0x80) ? 4 : 0);
        }
        if (have_ < 2 || have_ < need_) continue;
        const unsigned len7 = head_[1] & 0x7f;
        std::uint64_t length = len7;
        if (len7 >= 126) {
            const std::size_t bytes = len7 == 126 ? 2 : 8;
            length = 0;
            for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | head_[2 + i];
        }
        left_ = length;
        if (left_ == 0) frame_done();
    }
}

void FrameTally::frame_done() {
    const bool control = (head_[0] & 0x08) != 0;
    const bool fin = (head_[0] & 0x80) != 0;
    if (control) {
        ++controls_;
    } else if (fin) {
        ++messages_;
    }
    have_ = 0;
    need_ = 2;
}

}  // namespace vorn::link
