#include "bridges/bridge_child.hpp"

#include "core/log.hpp"
#include "core/port_owner.hpp"
#include "core/timings.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
// glibc 2.36's header lacks the C linkage block.
extern "C" {
#include <sys/pidfd.h>
}
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace vorn::bridges {

using namespace vorn::core;
namespace fs = std::filesystem;

namespace {

// How often a stop looks whether what it signalled has ended.
constexpr auto kEndPoll = std::chrono::milliseconds(20);

// The leader stays unreaped until its group has been dealt with, so the group's number cannot be
// taken by another process meanwhile.
Task<void> end_child(ChildProcess& child) {
    co_await end_process_group(child.pid());
    if (child.exited()) co_return;
    child.kill();
    co_await child.wait_exit();
}

bool ended(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
}

// A process that is not the leader of a group of its own: only it is signalled, through its pidfd.
Task<void> end_process_alone(int pidfd) {
    if (::pidfd_send_signal(pidfd, SIGTERM, nullptr, 0) != 0) co_return;
    const auto until = Clock::now() + timings().bridge_stop_grace;
    while (!ended(pidfd)) {
        if (Clock::now() >= until) {
            ::pidfd_send_signal(pidfd, SIGKILL, nullptr, 0);
            co_return;
        }
        co_await sleep_for(kEndPoll);
    }
}

Task<void> end_listening_bridge(ListeningBridge& found) {
    if (found.leads_group) {
        co_await end_process_group(found.pid);
    } else {
        co_await end_process_alone(found.pidfd.get());
    }
}

bool holds_socket(pid_t pid, std::uint64_t inode) {
    auto holders = processes_holding_socket(inode);
    return std::find(holders.begin(), holders.end(), pid) != holders.end();
}

// Waits on a copy of the child's pidfd, then reaps the child if the slot still holds it. The pid
// cannot have been reused meanwhile: only reaping frees it, and that happens under the slot's lock.
// The pidfd can turn readable a moment before the kernel lets the parent reap the child (a child
// whose last threads are still ending): the reap is then tried again, a little later each time,
// for a few seconds; a child still there after that is reaped by the next stop.
Task<void> reap_when_ended(std::weak_ptr<AppState> weak, SlotMember slot, pid_t pid, int pidfd) {
    asio::posix::stream_descriptor d(co_await asio::this_coro::executor, pidfd);
    auto [ec] = co_await d.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    constexpr auto kFirstRetry = std::chrono::milliseconds(1), kLastRetry = std::chrono::milliseconds(100);
    const auto until = Clock::now() + std::chrono::seconds(5);
    for (auto retry = kFirstRetry;; retry = std::min(retry * 2, kLastRetry)) {
        {
            auto state = weak.lock();
            if (!state) co_return;
            auto g = co_await ((*state).*slot).lock();
            if (!g->has_value() || (*g)->pid() != pid || (*g)->exited() || (*g)->try_wait()) co_return;
        }
        if (Clock::now() >= until) co_return;
        co_await sleep_for(retry);
    }
}

}  // namespace

Task<void> end_process_group(pid_t pgid) {
    auto live = [pgid] { return group_has_live_members(pgid); };
    if (!co_await run_blocking(live)) co_return;
    if (!signal_process_group(pgid, SIGTERM)) co_return;
    const auto until = Clock::now() + timings().bridge_stop_grace;
    for (;;) {
        co_await sleep_for(kEndPoll);
        if (!co_await run_blocking(live)) co_return;
        if (Clock::now() >= until) break;
    }
    signal_process_group(pgid, SIGKILL);
}

std::optional<ListeningBridge> find_listening_bridge(const BridgeIdentity& bridge) {
    auto scan = scan_loopback_listeners(bridge.port);
    if (scan.owner == ListenerOwner::unknown) {
        spdlog::error("{} Cannot look for a server on port {}: {}", bridge.prefix, bridge.port, scan.error);
        return std::nullopt;
    }
    if (scan.owner != ListenerOwner::own) return std::nullopt;
    const pid_t self = ::getpid();
    for (auto inode : scan.own_inodes) {
        for (pid_t pid : processes_holding_socket(inode)) {
            if (pid == self || proc_uid(pid) != ::getuid()) continue;
            auto args = proc_cmdline(pid);
            const bool names_script = std::any_of(args.begin() + std::min<std::size_t>(args.size(), 1), args.end(),
                                                  [&](const std::string& a) {
                                                      return fs::path(a).filename() == bridge.script_name;
                                                  });
            if (!names_script) continue;
            auto st = proc_stat(pid);
            if (!st) continue;
            UniqueFd pidfd(::pidfd_open(pid, 0));
            if (!pidfd) continue;
            ::fcntl(pidfd.get(), F_SETFD, FD_CLOEXEC);
            // Still the process that holds the socket: the pid was not reused before the pidfd.
            if (!holds_socket(pid, inode)) continue;
            ListeningBridge found;
            found.pid = pid;
            found.leads_group = st->pgrp == pid && st->pgrp != ::getpgrp();
            found.pidfd = std::move(pidfd);
            return found;
        }
    }
    return std::nullopt;
}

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

Task<void> stop_child(AppStatePtr state, SlotMember slot, BridgeIdentity bridge, std::function<void()> stopped) {
    auto g = co_await ((*state).*slot).lock();
    if (g->has_value()) {
        ChildProcess child = std::move(**g);
        g->reset();
        spdlog::info("{} Stopping server (PID: {})", bridge.prefix, child.pid());
        co_await end_child(child);
    } else {
        // A server an earlier run left behind (or one the user started) answers on the port but
        // is in no slot: without this nothing could ever stop or restart it.
        // Named: g++ 12 destroys a lambda temporary of a co_await expression twice.
        auto look = [bridge] { return find_listening_bridge(bridge); };
        auto found = co_await run_blocking(look);
        if (!found) co_return;
        spdlog::info("{} Stopping server (PID: {})", bridge.prefix, found->pid);
        co_await end_listening_bridge(*found);
    }
    spdlog::info("{} Server stopped", bridge.prefix);
    if (stopped) stopped();
}

}  // namespace vorn::bridges
