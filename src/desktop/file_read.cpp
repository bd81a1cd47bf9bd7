#include "desktop/file_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vorn::desktop {

core::Result<std::string> read_file_bytes(const std::string& path) {
    if (path.find('\0') != std::string::npos) return core::err(std::system_category().message(EINVAL));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return core::err(std::system_category().message(errno));
    std::string out;
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            const int e = errno;
            ::close(fd);
            return core::err(std::system_category().message(e));
        }
    }
    ::close(fd);
    return out;
}

}  // namespace vorn::desktop
