// Running a coroutine from a test: to completion on an io_context in the calling thread, with a
// safety limit, or on an io_context another thread runs, with a future for its result.
#pragma once

#include "core/runtime.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

namespace vorn::test {

// Starts `t` on `io`; the future holds its result (or its exception) once it has ended.
template <class T>
std::future<T> spawn_future(boost::asio::io_context& io, core::Task<T> t) {
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    boost::asio::co_spawn(io, std::move(t), [p](std::exception_ptr e, auto... v) {
        if (e) p->set_exception(e);
        else p->set_value(std::move(v)...);
    });
    return f;
}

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
