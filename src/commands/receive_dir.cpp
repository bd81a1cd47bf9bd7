#include "commands/receive_dir.hpp"

#include "commands/server_path.hpp"
#include "commands/source_file.hpp"
#include "core/errno_text.hpp"
#include "core/fd_io.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <random>

namespace vorn::commands {

namespace {

int openat2_beneath(int dir_fd, const std::string& path) {
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        long fd = ::syscall(SYS_openat2, dir_fd, path.c_str(), &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        if (errno != EINTR && errno != EAGAIN) return -1;
    }
}

std::string temp_name() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char* digits = "0123456789abcdef";
    std::string s = ".vorn-recv-";
    auto v = rng();
    for (int i = 0; i < 16; ++i, v >>= 4) s += digits[v & 0xF];
    return s;
}

}  // namespace

core::Result<core::UniqueFd> open_receive_folder(const std::string& base, std::string_view destination) {
    if (base.find('\0') != std::string::npos || destination.find('\0') != std::string_view::npos)
        return core::err(core::errno_text(EINVAL));
    std::error_code ec;
    std::filesystem::create_directories(base, ec);
    if (ec) return core::err(ec.message());
    core::UniqueFd dir(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return core::err(core::errno_text(errno));
    // The server list and its tokens live there: nothing a server sends may replace them.
    if (is_agent_folder(dir.get())) return core::err(core::errno_text(EACCES));
    const core::UniqueFd base_fd(::dup(dir.get()));  // every prefix is resolved from here
    if (!base_fd) return core::err(core::errno_text(errno));

    std::string prefix;
    for (auto comp : path_components(destination)) {
        if (!prefix.empty()) prefix += '/';
        prefix += comp;
        int fd = openat2_beneath(base_fd.get(), prefix);
        if (fd < 0 && errno == ENOENT) {
            if (::mkdirat(dir.get(), std::string(comp).c_str(), 0777) != 0 && errno != EEXIST)
                return core::err(core::errno_text(errno));
            fd = openat2_beneath(base_fd.get(), prefix);
        }
        if (fd < 0) return core::err(core::errno_text(errno));
        dir.reset(fd);
        if (is_agent_folder(dir.get())) return core::err(core::errno_text(EACCES));
    }
    return dir;
}

core::Status write_file_replacing(int dir_fd, const std::string& name, std::span<const std::uint8_t> bytes) {
    if (name.find('\0') != std::string::npos) return core::err(core::errno_text(EINVAL));
    // An existing file keeps what writing into it would have kept: a user who may not write it
    // gets the system's refusal, and a replaced file keeps who may read and write it. A received
    // file is data, never a program: no execute bit survives, and a new one is rw-r--r-- at most.
    std::optional<mode_t> old_mode;
    struct stat old {};
    if (::fstatat(dir_fd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)) {
        if (::faccessat(dir_fd, name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
            return core::err(core::errno_text(errno));
        old_mode = old.st_mode & 0666;
    }
    std::string tmp;
    core::UniqueFd out;
    for (int attempt = 0; attempt < 16 && !out; ++attempt) {
        tmp = temp_name();
        out.reset(::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!out && errno != EEXIST) return core::err(core::errno_text(errno));
    }
    if (!out) return core::err(core::errno_text(EEXIST));

    auto fail = [&](int e) -> core::Status {
        out.reset();
        ::unlinkat(dir_fd, tmp.c_str(), 0);
        return core::err(core::errno_text(e));
    };
    if (int e = core::write_all(out.get(), bytes)) return fail(e);
    if (old_mode && ::fchmod(out.get(), *old_mode) != 0) return fail(errno);
    if (::close(out.release()) != 0) {
        const int e = errno;
        ::unlinkat(dir_fd, tmp.c_str(), 0);
        return core::err(core::errno_text(e));
    }
    if (::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0) {
        const int e = errno;
        ::unlinkat(dir_fd, tmp.c_str(), 0);
        return core::err(core::errno_text(e));
    }
    return {};
}

}  // namespace vorn::commands
