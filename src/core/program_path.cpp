#include "core/program_path.hpp"

#include <sys/stat.h>

#include <string>
#include <system_error>

namespace vorn::core {

namespace fs = std::filesystem;

fs::path program_path_from_link(fs::path link_text) {
    static constexpr std::string_view kDeleted = " (deleted)";
    const std::string& s = link_text.native();
    if (!s.ends_with(kDeleted)) return link_text;
    struct stat st {};
    if (::lstat(s.c_str(), &st) == 0) return link_text;  // the file's own name ends so
    return fs::path(s.substr(0, s.size() - kDeleted.size()));
}

std::optional<fs::path> program_path() {
    static const std::optional<fs::path> taken = []() -> std::optional<fs::path> {
        std::error_code ec;
        auto p = fs::read_symlink("/proc/self/exe", ec);
        if (ec || p.empty()) return std::nullopt;
        return program_path_from_link(std::move(p));
    }();
    return taken;
}

}  // namespace vorn::core
