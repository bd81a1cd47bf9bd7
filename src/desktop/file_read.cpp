#include "desktop/file_read.hpp"

#include "core/errno_text.hpp"
#include "core/fd_io.hpp"
#include "core/unique_fd.hpp"

#include <fcntl.h>

#include <cerrno>

namespace vorn::desktop {

core::Result<std::string> read_file_bytes(const std::string& path) {
    if (path.find('\0') != std::string::npos) return core::err(core::errno_text(EINVAL));
    core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return core::err(core::errno_text(errno));
    std::string out;
    if (int e = core::read_all(fd.get(), out); e != 0) return core::err(core::errno_text(e));
    return out;
}

}  // namespace vorn::desktop
