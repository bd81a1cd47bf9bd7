#include "bridges/bridge_child.hpp"

#include "core/log.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <fcntl.h>
#include <unistd.h>

namespace vorn::bridges {

using namespace vorn::core;

namespace {

Task<void> end_child(ChildProcess& child) {
    if (child.exited()) co_return;
    child.kill();
    co_await child.wait_exit();
}

// Waits on a copy of the child's pidfd, then reaps the child if the slot still holds it. The pid
// cannot have been reused meanwhile: only reaping frees it, and that happens under the slot's lock.
Task<void> reap_when_ended(std::weak_ptr<AppState> weak, SlotMember slot, pid_t pid, int pidfd) {
    asio::posix::stream_descriptor d(co_await asio::this_coro::executor, pidfd);
    auto [ec] = co_await d.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto state = weak.lock();
    if (!state) co_return;
    auto g = co_await ((*state).*slot).lock();
    if (g->has_value() && (*g)->pid() == pid) (*g)->try_wait();
}

}  // namespace

Task<void> store_child(AppStatePtr state, SlotMember slot, ChildProcess child) {
    const pid_t pid = child.pid();
    const int watch_fd = child.pidfd() >= 0 ? ::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 0) : -1;
    {
        auto g = co_await ((*state).*slot).lock();
        if (g->has_value()) {
            co_await end_child(**g);
            g->reset();
        }
        g->emplace(std::move(child));
    }
    if (watch_fd >= 0) spawn(co_await asio::this_coro::executor, reap_when_ended(state, slot, pid, watch_fd));
}

Task<void> stop_child(AppStatePtr state, SlotMember slot, std::string prefix, std::function<void()> stopped) {
    auto g = co_await ((*state).*slot).lock();
    if (!g->has_value()) co_return;
    ChildProcess child = std::move(**g);
    g->reset();
    spdlog::info("{} Stopping server (PID: {})", prefix, child.pid());
    co_await end_child(child);
    spdlog::info("{} Server stopped", prefix);
    if (stopped) stopped();
}

}  // namespace vorn::bridges
