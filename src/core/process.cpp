#include "core/process.hpp"

#include "core/errno_text.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
// glibc 2.36's header lacks the C linkage block.
extern "C" {
#include <sys/pidfd.h>
}
#include <poll.h>
#include <pthread.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>
#include <thread>

extern char** environ;

namespace vorn::core {

namespace {

void close_if(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// One thread reaps every child nobody waits for, asleep in poll(2) on their pidfds, instead of a
// thread per child. Should that thread not start, the children wait in the list (and the next
// child tries again): an error in the log, never an exception out of a destructor.
class Reaper {
public:
    static Reaper& instance() {
        static Reaper* r = new Reaper;  // never destroyed: its thread outlives every other object
        return *r;
    }

    void add(pid_t pid, int pidfd) {
        std::lock_guard lock(mutex_);
        children_.push_back({pid, pidfd});
        if (!running_) {
            try {
                std::thread([this] {
                    ::pthread_setname_np(::pthread_self(), "vorn-reaper");
                    run();
                }).detach();
                running_ = true;
            } catch (const std::system_error& e) {
                spdlog::error("Child reaper could not start a thread: {} — {} child(ren) wait to be reaped",
                              e.code().message(), children_.size());
                return;
            }
        }
        std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }

private:
    struct Child {
        pid_t pid;
        int pidfd;
    };

    Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    void run() {
        std::vector<pollfd> fds;
        for (;;) {
            bool without_fd = false;
            fds.assign(1, pollfd{wake_, POLLIN, 0});
            {
                std::lock_guard lock(mutex_);
                for (auto it = children_.begin(); it != children_.end();) {
                    int st;
                    pid_t r = ::waitpid(it->pid, &st, WNOHANG);
                    if (r == it->pid || (r < 0 && errno == ECHILD)) {
                        if (it->pidfd >= 0) ::close(it->pidfd);
                        it = children_.erase(it);
                        continue;
                    }
                    if (it->pidfd >= 0) {
                        fds.push_back(pollfd{it->pidfd, POLLIN, 0});
                    } else {
                        without_fd = true;
                    }
                    ++it;
                }
            }
            // Children without a pidfd are looked at once a second.
            (void)::poll(fds.data(), fds.size(), without_fd || wake_ < 0 ? 1000 : -1);
            std::uint64_t n;
            (void)!::read(wake_, &n, sizeof n);
        }
    }

    std::mutex mutex_;
    std::vector<Child> children_;
    bool running_ = false;
    int wake_;
};

void reap_later(pid_t pid, int pidfd) { Reaper::instance().add(pid, pidfd); }

}  // namespace

ChildProcess::ChildProcess(pid_t pid, int pidfd, int in, int out, int err)
    : pid_(pid), pidfd_(pidfd), in_(in), out_(out), err_(err) {}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::exchange(o.pidfd_, -1)),
      in_(std::exchange(o.in_, -1)),
      out_(std::exchange(o.out_, -1)),
      err_(std::exchange(o.err_, -1)),
      reaped_(std::exchange(o.reaped_, false)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
    if (this != &o) {
        this->~ChildProcess();
        new (this) ChildProcess(std::move(o));
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    close_if(in_);
    close_if(out_);
    close_if(err_);
    if (pid_ > 0 && !reaped_) {
        reap_later(pid_, pidfd_);
        pidfd_ = -1;
    }
    close_if(pidfd_);
}

void ChildProcess::close_fds() {
    close_if(in_);
    close_if(out_);
    close_if(err_);
}

std::optional<int> ChildProcess::try_wait() {
    if (reaped_ || pid_ <= 0) return std::nullopt;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        return st;
    }
    return std::nullopt;
}

// Without a pidfd (a kernel older than 5.3) the end is looked for on a timer that backs off to
// 50 ms, leaving the child unreaped: a blocking wait would hold a thread for as long as the child
// runs. Returns the errno of a wait that failed, else 0.
static Task<int> await_end(pid_t pid, int pidfd) {
    if (pidfd >= 0) {
        int dupfd = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
        asio::posix::stream_descriptor d(co_await asio::this_coro::executor, dupfd);
        co_await d.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
        co_return 0;
    }
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) < 0) {
            if (errno == EINTR) continue;
            co_return errno;
        }
        if (info.si_pid == pid) co_return 0;
        co_await sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

Task<int> ChildProcess::wait_exit() {
    if (auto st = try_wait()) co_return *st;
    (void)co_await await_end(pid_, pidfd_);  // a failed wait is seen again by waitpid below
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    co_return st;
}

Task<int> ChildProcess::wait_ended() {
    if (reaped_ || pid_ <= 0) co_return 0;
    if (int e = co_await await_end(pid_, pidfd_)) throw boost::system::system_error(e, boost::system::system_category());
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG) < 0 && errno == EINTR) {
    }
    // Rebuilt in the form of a waitpid status so exit_code_of() reads it.
    if (info.si_code == CLD_EXITED) co_return (info.si_status & 0xff) << 8;
    co_return info.si_status & 0x7f;
}

void ChildProcess::kill() {
    if (reaped_ || pid_ <= 0) return;
    if (pidfd_ >= 0) {
        ::pidfd_send_signal(pidfd_, SIGKILL, nullptr, 0);
    } else {
        ::kill(pid_, SIGKILL);
    }
}

namespace {
// Set once at start, before any thread; only read afterwards.
std::vector<std::string>& kept_from_children() {
    static std::vector<std::string> names;
    return names;
}
}  // namespace

Result<ChildProcess> spawn_process(const SpawnOptions& opts) {
    if (opts.argv.empty()) return err(errno_text(EINVAL));

    int in[2] = {-1, -1}, out[2] = {-1, -1}, er[2] = {-1, -1};
    auto cleanup = [&] {
        for (int* p : {in, out, er}) {
            close_if(p[0]);
            close_if(p[1]);
        }
    };
    if ((opts.stdin_mode == Stdio::pipe && ::pipe2(in, O_CLOEXEC) != 0) ||
        (opts.stdout_mode == Stdio::pipe && ::pipe2(out, O_CLOEXEC) != 0) ||
        (opts.stderr_mode == Stdio::pipe && ::pipe2(er, O_CLOEXEC) != 0)) {
        int e = errno;
        cleanup();
        return err(errno_text(e));
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    auto setup = [&](Stdio mode, int target, int pipe_end, int flags) {
        if (mode == Stdio::pipe || mode == Stdio::fd) {
            posix_spawn_file_actions_adddup2(&fa, pipe_end, target);
        } else if (mode == Stdio::null) {
            posix_spawn_file_actions_addopen(&fa, target, "/dev/null", flags, 0);
        }
    };
    setup(opts.stdin_mode, 0, in[0], O_RDONLY);
    setup(opts.stdout_mode, 1, opts.stdout_mode == Stdio::fd ? opts.stdout_fd : out[1], O_WRONLY);
    setup(opts.stderr_mode, 2, opts.stderr_mode == Stdio::fd ? opts.stderr_fd : er[1], O_WRONLY);
    if (opts.cwd) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd->c_str());
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    if (opts.new_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);

    std::vector<char*> argv;
    for (auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> env_store;
    char** envp = environ;
    std::vector<char*> envv;
    const auto& kept = kept_from_children();
    if (!opts.extra_env.empty() || !kept.empty()) {
        for (char** e = environ; e && *e; ++e) {
            std::string_view kv(*e);
            const std::string key(kv.substr(0, kv.find('=')));
            if (opts.extra_env.count(key) || std::find(kept.begin(), kept.end(), key) != kept.end()) continue;
            env_store.emplace_back(kv);
        }
        for (auto& [k, v] : opts.extra_env) env_store.push_back(k + "=" + v);
        for (auto& s : env_store) envv.push_back(s.data());
        envv.push_back(nullptr);
        envp = envv.data();
    }

    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        cleanup();
        return err(errno_text(rc));
    }
    close_if(in[0]);
    close_if(out[1]);
    close_if(er[1]);
    int pidfd = ::pidfd_open(pid, 0);
    if (pidfd >= 0) ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    return ChildProcess(pid, pidfd, in[1], out[0], er[0]);
}

Status spawn_detached(const SpawnOptions& opts) {
    auto c = spawn_process(opts);
    if (!c) return err(c.error());
    // Dropping the handle hands the child to the background reaper.
    return {};
}

bool kill_process_group(std::int64_t pgid) {
    if (pgid <= 1) return false;
    return ::kill(-static_cast<pid_t>(pgid), SIGKILL) == 0;
}

bool signal_process_group(std::int64_t pgid, int sig) {
    if (pgid <= 1 || static_cast<pid_t>(pgid) == ::getpgrp()) return false;
    return ::kill(-static_cast<pid_t>(pgid), sig) == 0;
}

void keep_from_children(std::vector<std::string> names) { kept_from_children() = std::move(names); }

int exit_code_of(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    return -1;
}

}  // namespace vorn::core
