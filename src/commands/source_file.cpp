#include "commands/source_file.hpp"

#include "core/config_file.hpp"
#include "core/errno_text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>

namespace vorn::commands {

core::Result<struct stat> stat_following(const std::string& path) {
    if (path.find('\0') != std::string::npos) return core::err(core::errno_text(EINVAL));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return core::err(core::errno_text(errno));
    return st;
}

core::Result<core::UniqueFd> open_for_reading(const std::string& path) {
    if (path.find('\0') != std::string::npos) return core::err(core::errno_text(EINVAL));
    for (;;) {
        int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) return core::UniqueFd(fd);
        if (errno != EINTR) return core::err(core::errno_text(errno));
    }
}

namespace {
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }
}  // namespace

bool is_agent_folder(int dir_fd) {
    auto cfg = core::config_path();
    if (!cfg) return false;
    struct stat dir_st {};
    if (::stat(cfg->parent_path().c_str(), &dir_st) != 0) return false;
    struct stat st {};
    if (::fstat(dir_fd, &st) != 0) return true;  // cannot tell: refuse
    return same_file(st, dir_st) || is_agent_private(dir_fd);
}

bool is_agent_private(int fd) {
    auto cfg = core::config_path();
    if (!cfg) return false;
    const std::string folder = cfg->parent_path().string();
    struct stat dir_st {};
    if (::stat(folder.c_str(), &dir_st) != 0) return false;  // no folder, nothing inside it
    struct stat st {};
    if (::fstat(fd, &st) != 0) return true;  // cannot tell: refuse

    // Beneath the folder: the kernel's own name for the open file has no symlinks or
    // /proc/self/root detours left, so its ancestors are the real ones.
    char buf[PATH_MAX + 1];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), buf, PATH_MAX);
    if (n > 0 && buf[0] == '/') {
        std::filesystem::path p(std::string(buf, static_cast<std::size_t>(n)));
        for (auto a = p.parent_path(); !a.empty(); a = a.parent_path()) {
            struct stat ast {};
            if (::stat(a.c_str(), &ast) == 0 && same_file(ast, dir_st)) return true;
            if (a == a.root_path()) break;
        }
    }

    // A hard link elsewhere to one of the folder's own files.
    if (st.st_nlink > 1) {
        core::UniqueFd dfd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dfd) return false;
        DIR* d = ::fdopendir(dfd.get());
        if (!d) return false;
        dfd.release();  // owned by the stream now
        bool found = false;
        while (auto* e = ::readdir(d)) {
            struct stat est {};
            if (::fstatat(::dirfd(d), e->d_name, &est, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(est.st_mode) &&
                same_file(est, st)) {
                found = true;
                break;
            }
        }
        ::closedir(d);
        if (found) return true;
    }
    return false;
}

}  // namespace vorn::commands
