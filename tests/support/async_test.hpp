// Runs a coroutine to completion on a fresh io_context in the calling thread, with a safety limit.
#pragma once

#include "core/runtime.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <stdexcept>

namespace vorn::test {

template <class T>
T run_async(boost::asio::io_context& io, core::Task<T> t, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> out;
    std::exception_ptr err;
    boost::asio::co_spawn(io, std::move(t), [&](std::exception_ptr e, auto... v) {
        err = e;
        if constexpr (std::is_void_v<T>) {
            out = true;
        } else {
            if (!e) out.emplace(std::move(v)...);
        }
    });
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!out && !err) {
        if (io.stopped()) io.restart();
        io.run_one_for(std::chrono::milliseconds(50));
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("async test timed out");
    }
    if (err) std::rethrow_exception(err);
    if constexpr (!std::is_void_v<T>) return std::move(*out);
}

template <class T>
T run_async(core::Task<T> t, std::chrono::seconds limit = std::chrono::seconds(60)) {
    boost::asio::io_context io;
    return run_async(io, std::move(t), limit);
}

}  // namespace vorn::test
