#include "core/timings.hpp"

namespace vorn::core {

namespace {
Timings& current() {
    static Timings t;
    return t;
}
}  // namespace

const Timings& timings() { return current(); }
void set_timings(const Timings& t) { current() = t; }

}  // namespace vorn::core
