// Every interval, time-out and limit of the agent, with the shipped defaults. Tests build a
// scaled-down copy so the real code runs fast.
#pragma once

#include <chrono>
#include <cstdint>

namespace vorn::core {

using namespace std::chrono_literals;

struct Timings {
    // Reply path.
    std::chrono::milliseconds text_send_limit = 10s;
    std::chrono::milliseconds binary_send_limit = 120s;  // a peer that stops reading ends the link

    // Add each room's values below, in its own section.
};

// The process-wide values; tests replace them with scaled-down ones before starting any work.
const Timings& timings();
void set_timings(const Timings& t);

}  // namespace vorn::core
