// Waiting out the agent's thread pools before a test's io_context goes.
#pragma once

#include "core/runtime.hpp"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace vorn::test {

// Returns once every thread of both pools has ended the job it had when this was called, and every
// job queued before it: a job that hands its result back to a runtime (a name lookup, a blocking
// call) then has done so, into a context that still exists. A harness tears its io_context down
// only after this, or a job still running would post into freed memory.
inline void settle_pools(std::chrono::seconds limit = std::chrono::seconds(60)) {
    for (auto [pool, threads] : {std::pair{&core::blocking_pool(), core::blocking_pool_size()},
                                 std::pair{&core::peer_wait_pool(), core::peer_wait_pool_size()}}) {
        // One job per thread, each holding its thread until all have started: then no thread is
        // still in an earlier job.
        struct Gate {
            std::mutex m;
            std::condition_variable cv;
            unsigned arrived = 0;
        };
        auto gate = std::make_shared<Gate>();
        for (unsigned i = 0; i < threads; ++i)
            boost::asio::post(*pool, [gate, threads, limit] {
                std::unique_lock lk(gate->m);
                ++gate->arrived;
                gate->cv.notify_all();
                gate->cv.wait_for(lk, limit, [&] { return gate->arrived == threads; });
            });
        std::unique_lock lk(gate->m);
        if (!gate->cv.wait_for(lk, limit, [&] { return gate->arrived == threads; }))
            ADD_FAILURE() << "a pool thread was still busy after " << limit.count() << " s";
    }
}

}  // namespace vorn::test
