// Who listens on a local TCP port: a local bridge is only trusted when its listening socket belongs
// to the agent's own user, since another user's program there would receive every server's requests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn::core {

// unknown: the kernel's socket tables could not be read, so nobody can say who listens.
enum class ListenerOwner { none, own, foreign, unknown };

struct ListenerScan {
    ListenerOwner owner = ListenerOwner::none;
    std::vector<std::uint64_t> own_inodes;  // the socket inodes of the user's own listeners
    std::string error;                      // for unknown: which table could not be read, and why
};

// The kernel's tables of TCP sockets (other files only in tests). The kernel's own are asked over
// sock_diag, which lists only the listeners of the port; /proc is read where that fails.
struct ListenerTables {
    const char* v4 = "/proc/net/tcp";
    const char* v6 = "/proc/net/tcp6";
};

// Looks at every socket listening where a connection to 127.0.0.1:`port` can land (127.0.0.1,
// 0.0.0.0, or the IPv6 any and mapped forms): own when there is one and all belong to getuid(),
// foreign when any belongs to another user, none when nothing listens there, unknown when
// /proc/net/tcp (or an existing /proc/net/tcp6) cannot be read.
// Blocking (reads /proc/net/tcp and /proc/net/tcp6): run it on the blocking pool.
ListenerScan scan_loopback_listeners(std::uint16_t port, const ListenerTables& tables = {});

// The owner alone. An unreadable table is logged as an error once, when reading starts to fail.
ListenerOwner loopback_listener_owner(std::uint16_t port, const ListenerTables& tables = {});

// The owner as the kernel tells it over sock_diag, which answers at once and lists only the
// port's listeners: short enough for the runtime thread, so a periodic probe needs no trip through
// the blocking pool. Empty where the kernel does not answer; then ask `loopback_listener_owner`
// on the pool (it reads /proc).
std::optional<ListenerOwner> kernel_listener_owner(std::uint16_t port);

// The processes holding a socket with this inode open (seen in /proc/<pid>/fd); only processes
// whose descriptors the agent may read are found.
std::vector<pid_t> processes_holding_socket(std::uint64_t inode);

// What /proc/<pid>/stat tells of a process.
struct ProcStat {
    char state = '?';  // 'Z' for a zombie
    pid_t ppid = 0;
    pid_t pgrp = 0;
};
std::optional<ProcStat> proc_stat(pid_t pid);

// The arguments the process was started with (empty when they cannot be read).
std::vector<std::string> proc_cmdline(pid_t pid);

// The real user id of a process (from /proc/<pid>/status).
std::optional<uid_t> proc_uid(pid_t pid);

// Whether any process that has not yet ended (zombies do not count) is in process group `pgid`.
bool group_has_live_members(pid_t pgid);

}  // namespace vorn::core
