#include "core/port_owner.hpp"

#include "core/errno_text.hpp"
#include "core/fd_io.hpp"
#include "core/log.hpp"
#include "core/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

namespace vorn::core {

namespace {

constexpr const char* kListen = "0A";

// Addresses as /proc/net writes them (each 32-bit word in host order, little-endian here).
bool reaches_loopback_v4(const std::string& addr) { return addr == "0100007F" || addr == "00000000"; }
bool reaches_loopback_v6(const std::string& addr) {
    return addr == "00000000000000000000000000000000" || addr == "0000000000000000FFFF00000100007F";
}

// The whole of a small /proc file, or the errno of the failed open or read.
int read_proc_file(const char* path, std::string& out) {
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return errno;
    out.clear();
    return read_all(fd.get(), out);
}

// False (with `error` set) when the table cannot be read. A missing IPv6 table only means the
// kernel has no IPv6, so no socket can be listed there.
bool scan(const char* file, bool v6, std::uint16_t port, ListenerScan& s, int& own, int& foreign) {
    std::string text;
    if (int e = read_proc_file(file, text)) {
        if (v6 && e == ENOENT) return true;
        s.error = std::string(file) + ": " + errno_text(e);
        return false;
    }
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);  // header
    const uid_t me = ::getuid();
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits;
        unsigned long uid = 0, timeout = 0;
        std::uint64_t inode = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        if (state != kListen) continue;
        auto colon = local.find(':');
        if (colon == std::string::npos) continue;
        unsigned long p = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
        if (p != port) continue;
        std::string addr = local.substr(0, colon);
        if (!(v6 ? reaches_loopback_v6(addr) : reaches_loopback_v4(addr))) continue;
        if (uid == static_cast<unsigned long>(me)) {
            ++own;
            s.own_inodes.push_back(inode);
        } else {
            ++foreign;
        }
    }
    return true;
}

// The same question asked of the kernel over sock_diag: only the listening sockets on `port` are
// looked at (reading /proc/net/tcp walks every socket of the machine, a cost that grows with the
// machine's connections and is paid at each of the bridges' health probes). Returns 0, or the errno
// that made the question fail; a family the kernel lacks lists nothing.
constexpr int kTcpListen = 10;  // TCP_LISTEN
int diag_scan(int family, std::uint16_t port, ListenerScan& s, int& own, int& foreign) {
    UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd) return errno;
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    msg.req.sdiag_family = static_cast<std::uint8_t>(family);
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = 1u << kTcpListen;
    msg.req.id.idiag_sport = htons(port);  // the kernel skips listeners on other ports
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return errno;
    const uid_t me = ::getuid();
    alignas(nlmsghdr) char buf[16384];
    for (;;) {
        ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EPROTO;
        auto len = static_cast<unsigned>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_type == NLMSG_DONE) return 0;
            if (h->nlmsg_type == NLMSG_ERROR) {
                const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                if (e->error == -ENOENT || e->error == -EAFNOSUPPORT) return 0;  // no such family here
                return e->error ? -e->error : EPROTO;
            }
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
            const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            if (m->idiag_state != kTcpListen || ntohs(m->id.idiag_sport) != port) continue;
            const auto* a = m->id.idiag_src;  // network order
            bool reaches;
            if (family == AF_INET) {
                reaches = a[0] == htonl(INADDR_LOOPBACK) || a[0] == 0;
            } else {
                reaches = a[0] == 0 && a[1] == 0 &&
                          ((a[2] == 0 && a[3] == 0) || (a[2] == htonl(0xffff) && a[3] == htonl(INADDR_LOOPBACK)));
            }
            if (!reaches) continue;
            if (m->idiag_uid == me) {
                ++own;
                s.own_inodes.push_back(m->idiag_inode);
            } else {
                ++foreign;
            }
        }
    }
}

bool kernel_tables(const ListenerTables& t) {
    const ListenerTables kernel;
    return std::strcmp(t.v4, kernel.v4) == 0 && std::strcmp(t.v6, kernel.v6) == 0;
}

std::optional<pid_t> pid_of_name(const char* name) {
    pid_t pid = 0;
    const char* end = name + std::char_traits<char>::length(name);
    auto [ptr, ec] = std::from_chars(name, end, pid);
    if (ec != std::errc() || ptr != end || pid <= 0) return std::nullopt;
    return pid;
}

// Calls `f(pid)` for every process in /proc.
template <class F>
void each_process(F&& f) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return;
    while (dirent* e = ::readdir(proc)) {
        if (auto pid = pid_of_name(e->d_name)) f(*pid);
    }
    ::closedir(proc);
}

}  // namespace

ListenerScan scan_loopback_listeners(std::uint16_t port, const ListenerTables& tables) {
    ListenerScan s;
    int own = 0, foreign = 0;
    bool asked = false;
    if (kernel_tables(tables)) {
        // The kernel's own tables: asked over sock_diag; where that is not allowed, read from /proc.
        asked = diag_scan(AF_INET, port, s, own, foreign) == 0 && diag_scan(AF_INET6, port, s, own, foreign) == 0;
        if (!asked) {
            own = foreign = 0;
            s.own_inodes.clear();
        }
    }
    if (!asked && (!scan(tables.v4, false, port, s, own, foreign) || !scan(tables.v6, true, port, s, own, foreign))) {
        s.owner = ListenerOwner::unknown;
        s.own_inodes.clear();
        return s;
    }
    s.owner = foreign > 0 ? ListenerOwner::foreign : (own > 0 ? ListenerOwner::own : ListenerOwner::none);
    return s;
}

namespace {
// Every health probe asks, so the error is logged when reading starts to fail, not per probe.
std::atomic<bool> failing{false};

ListenerOwner owner_of(int own, int foreign) {
    if (foreign > 0) return ListenerOwner::foreign;
    return own > 0 ? ListenerOwner::own : ListenerOwner::none;
}
}  // namespace

std::optional<ListenerOwner> kernel_listener_owner(std::uint16_t port) {
    ListenerScan s;
    int own = 0, foreign = 0;
    if (diag_scan(AF_INET, port, s, own, foreign) != 0 || diag_scan(AF_INET6, port, s, own, foreign) != 0)
        return std::nullopt;
    failing.store(false);
    return owner_of(own, foreign);
}

ListenerOwner loopback_listener_owner(std::uint16_t port, const ListenerTables& tables) {
    auto s = scan_loopback_listeners(port, tables);
    if (s.owner == ListenerOwner::unknown) {
        if (!failing.exchange(true))
            spdlog::error("Cannot tell who listens on local port {}: {}", port, s.error);
    } else {
        failing.store(false);
    }
    return s.owner;
}

std::vector<pid_t> processes_holding_socket(std::uint64_t inode) {
    const std::string target = "socket:[" + std::to_string(inode) + "]";
    std::vector<pid_t> out;
    each_process([&](pid_t pid) {
        const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
        DIR* fds = ::opendir(dir.c_str());
        if (!fds) return;  // another user's process, or one that just ended
        char link[64];
        while (dirent* e = ::readdir(fds)) {
            if (e->d_name[0] == '.') continue;
            ssize_t n = ::readlinkat(::dirfd(fds), e->d_name, link, sizeof link - 1);
            if (n <= 0) continue;
            if (std::string_view(link, static_cast<std::size_t>(n)) == target) {
                out.push_back(pid);
                break;
            }
        }
        ::closedir(fds);
    });
    return out;
}

std::optional<ProcStat> proc_stat(pid_t pid) {
    std::string text;
    if (read_proc_file(("/proc/" + std::to_string(pid) + "/stat").c_str(), text)) return std::nullopt;
    // The command name in parentheses may hold any character: the fields start after the last ')'.
    auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    ProcStat st;
    if (!(fields >> st.state >> st.ppid >> st.pgrp)) return std::nullopt;
    return st;
}

std::vector<std::string> proc_cmdline(pid_t pid) {
    std::string text;
    if (read_proc_file(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), text)) return {};
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nul = text.find('\0', start);
        if (nul == std::string::npos) nul = text.size();
        args.push_back(text.substr(start, nul - start));
        start = nul + 1;
    }
    return args;
}

std::optional<uid_t> proc_uid(pid_t pid) {
    std::string text;
    if (read_proc_file(("/proc/" + std::to_string(pid) + "/status").c_str(), text)) return std::nullopt;
    auto at = text.find("\nUid:");
    if (at == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(at + 5));
    unsigned long real = 0;
    if (!(fields >> real)) return std::nullopt;
    return static_cast<uid_t>(real);
}

bool group_has_live_members(pid_t pgid) {
    bool found = false;
    each_process([&](pid_t pid) {
        if (found) return;
        auto st = proc_stat(pid);
        if (st && st->pgrp == pgid && st->state != 'Z' && st->state != 'X') found = true;
    });
    return found;
}

}  // namespace vorn::core
