// Who listens on a local port, read from the kernel's real socket tables, and what /proc says of a
// process: the lookups a bridge's stop uses to find a server it did not start.
#include "core/port_owner.hpp"
#include "core/process.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace vorn::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A socket of this process listening on 127.0.0.1 at a port the kernel picks.
struct Listener {
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd, 1), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }
    int fd = -1;
    std::uint16_t port = 0;
};

TEST(ListenerScan, FindsTheOwnListenerAndTheProcessHoldingItsSocket) {
    Listener l;
    auto scan = scan_loopback_listeners(l.port);
    EXPECT_EQ(scan.owner, ListenerOwner::own);
    ASSERT_EQ(scan.own_inodes.size(), 1u);
    auto holders = processes_holding_socket(scan.own_inodes[0]);
    EXPECT_NE(std::find(holders.begin(), holders.end(), ::getpid()), holders.end());

    ::close(l.fd);
    l.fd = -1;
    EXPECT_EQ(scan_loopback_listeners(l.port).owner, ListenerOwner::none);
}

// The kernel is asked over sock_diag; the answer must be the one /proc/net/tcp* gives (read here
// through /proc/self, which names the same tables): listeners on 127.0.0.1, on any address (IPv4
// and IPv6) and on the mapped loopback count, one on another address, a connection and the port's
// neighbours do not.
TEST(ListenerScan, TheKernelsAnswerMatchesItsTables) {
    const ListenerTables proc{"/proc/self/net/tcp", "/proc/self/net/tcp6"};
    auto listen_on = [](int family, const char* addr, std::uint16_t port) {
        int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_storage ss{};
        socklen_t len;
        if (family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            a->sin_port = htons(port);
            ::inet_pton(AF_INET, addr, &a->sin_addr);
            len = sizeof *a;
        } else {
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(port);
            ::inet_pton(AF_INET6, addr, &a->sin6_addr);
            len = sizeof *a;
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 1) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    };
    struct Case {
        int family;
        const char* addr;
        ListenerOwner expected;
    };
    const Case cases[] = {
        {AF_INET, "127.0.0.1", ListenerOwner::own},   {AF_INET, "0.0.0.0", ListenerOwner::own},
        {AF_INET, "127.0.0.2", ListenerOwner::none},  {AF_INET6, "::", ListenerOwner::own},
        {AF_INET6, "::1", ListenerOwner::none},
    };
    for (const auto& c : cases) {
        Listener free_port;  // a port nobody else uses: taken, then given back
        const std::uint16_t port = free_port.port;
        ::close(free_port.fd);
        free_port.fd = -1;
        int fd = listen_on(c.family, c.addr, port);
        if (fd < 0 && c.family == AF_INET6) continue;  // no IPv6 on this machine
        ASSERT_GE(fd, 0) << c.addr;
        const auto kernel = scan_loopback_listeners(port);
        const auto table = scan_loopback_listeners(port, proc);
        EXPECT_EQ(kernel.owner, c.expected) << c.addr;
        EXPECT_EQ(table.owner, c.expected) << c.addr;
        EXPECT_EQ(kernel.own_inodes, table.own_inodes) << c.addr;
        EXPECT_EQ(kernel_listener_owner(port), std::optional(c.expected)) << c.addr;
        EXPECT_EQ(kernel_listener_owner(static_cast<std::uint16_t>(port + 1)),
                  std::optional(scan_loopback_listeners(static_cast<std::uint16_t>(port + 1), proc).owner));
        EXPECT_EQ(scan_loopback_listeners(static_cast<std::uint16_t>(port + 1)).owner,
                  scan_loopback_listeners(static_cast<std::uint16_t>(port + 1), proc).owner);
        ::close(fd);
    }
    // A connected socket on a port is no listener.
    Listener l;
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(l.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len);
    EXPECT_EQ(scan_loopback_listeners(ntohs(mine.sin_port)).owner, ListenerOwner::none);
    EXPECT_EQ(scan_loopback_listeners(l.port).own_inodes.size(), 1u);
    ::close(client);
}

TEST(ListenerScan, UnreadableTablesAreAnErrorLoggedWhenReadingStartsToFail) {
    Listener l;
    const fs::path dir = fs::temp_directory_path() / ("vorn-tables-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // A folder cannot be read as a file, whoever the reader is (root included).
    const std::string unreadable = dir.string();
    const std::string missing = (dir / "none").string();

    auto scan = scan_loopback_listeners(l.port, {unreadable.c_str(), "/proc/net/tcp6"});
    EXPECT_EQ(scan.owner, ListenerOwner::unknown);
    EXPECT_TRUE(scan.own_inodes.empty());
    EXPECT_EQ(scan.error, unreadable + ": Is a directory");
    EXPECT_EQ(scan_loopback_listeners(l.port, {"/proc/net/tcp", unreadable.c_str()}).owner, ListenerOwner::unknown);
    // A kernel without IPv6 has no tcp6 table: that is no error. A missing IPv4 table is.
    EXPECT_EQ(scan_loopback_listeners(l.port, {"/proc/net/tcp", missing.c_str()}).owner, ListenerOwner::own);
    EXPECT_EQ(scan_loopback_listeners(l.port, {missing.c_str(), "/proc/net/tcp6"}).owner, ListenerOwner::unknown);

    test::LogCapture logs;
    const std::string line = "Cannot tell who listens on local port " + std::to_string(l.port) + ": " + unreadable +
                             ": Is a directory";
    EXPECT_EQ(loopback_listener_owner(l.port, {unreadable.c_str(), "/proc/net/tcp6"}), ListenerOwner::unknown);
    EXPECT_EQ(loopback_listener_owner(l.port, {unreadable.c_str(), "/proc/net/tcp6"}), ListenerOwner::unknown);
    EXPECT_EQ(logs.matching(line).size(), 1u);
    EXPECT_TRUE(logs.contains(spdlog::level::err, line));
    // Readable again, then failing again: logged again.
    EXPECT_EQ(loopback_listener_owner(l.port), ListenerOwner::own);
    EXPECT_EQ(loopback_listener_owner(l.port, {unreadable.c_str(), "/proc/net/tcp6"}), ListenerOwner::unknown);
    EXPECT_EQ(logs.matching(line).size(), 2u);
    fs::remove_all(dir);
}

TEST(ProcTable, StatCommandLineAndLiveGroupMembers) {
    SpawnOptions opts;
    opts.argv = {"sleep", "30"};
    opts.new_process_group = true;
    auto child = spawn_process(opts);
    ASSERT_TRUE(child.ok()) << child.error();
    const pid_t pid = child->pid();

    auto st = proc_stat(pid);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->pgrp, pid);
    EXPECT_EQ(st->ppid, ::getpid());
    // The new program's arguments appear once its exec has set them up, a moment after the spawn.
    const std::vector<std::string> args{"sleep", "30"};
    for (int i = 0; i < 1000 && proc_cmdline(pid) != args; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(proc_cmdline(pid), args);
    EXPECT_EQ(proc_uid(pid), ::getuid());
    EXPECT_TRUE(group_has_live_members(pid));

    // Ended but not reaped: a zombie is no live member.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(proc_stat(pid)->state, 'Z');
    EXPECT_FALSE(group_has_live_members(pid));
    child->try_wait();
    EXPECT_FALSE(proc_stat(pid));
}

}  // namespace
}  // namespace vorn::core
