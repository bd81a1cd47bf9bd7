#include "core/env.hpp"

#include "core/utf8.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace vorn::core {

std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> env_utf8(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> home_dir() {
    if (auto h = env_value("HOME"); h && !h->empty()) return h;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(std::max<std::size_t>(size > 0 ? static_cast<std::size_t>(size) : 0, 16384));
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return std::string(found->pw_dir);
    return std::nullopt;
}

std::optional<std::string> home_dir_str() {
    auto home = home_dir();
    if (!home) return std::nullopt;
    return utf8_lossy(*home);
}

}  // namespace vorn::core
