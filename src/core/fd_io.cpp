#include "core/fd_io.hpp"

#include <unistd.h>

#include <cerrno>

namespace vorn::core {

ssize_t read_some(int fd, void* buf, std::size_t len) {
    ssize_t n;
    do {
        n = ::read(fd, buf, len);
    } while (n < 0 && errno == EINTR);
    return n;
}

int read_all(int fd, std::string& out) {
    char buf[65536];
    for (;;) {
        const ssize_t n = read_some(fd, buf, sizeof buf);
        if (n < 0) return errno;
        if (n == 0) return 0;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

namespace {

int write_bytes(int fd, const char* p, std::size_t left) {
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

int write_all(int fd, std::span<const std::uint8_t> data) {
    return write_bytes(fd, reinterpret_cast<const char*>(data.data()), data.size());
}

int write_all(int fd, std::string_view data) { return write_bytes(fd, data.data(), data.size()); }

}  // namespace vorn::core
