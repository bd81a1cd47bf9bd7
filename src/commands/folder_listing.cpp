#include "commands/folder_listing.hpp"

#include "core/errno_text.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace vorn::commands {

using nlohmann::json;

bool glob_match(std::string_view pattern, std::string_view name) {
    if (pattern.empty()) return false;
    const auto p = core::code_points(pattern);
    const auto n = core::code_points(name);
    auto separator = [](char32_t c) { return c == U'/' || c == U'\\'; };
    // row[j]: the pattern so far matches the first j characters of the name.
    std::vector<char> row(n.size() + 1, 0), next(n.size() + 1, 0);
    row[0] = 1;
    for (char32_t pc : p) {
        std::fill(next.begin(), next.end(), 0);
        if (pc == U'*') {
            next[0] = row[0];
            for (std::size_t j = 1; j <= n.size(); ++j)
                next[j] = row[j] || (next[j - 1] && !separator(n[j - 1]));
        } else {
            for (std::size_t j = 1; j <= n.size(); ++j) {
                const bool one = pc == U'?' ? !separator(n[j - 1]) : pc == n[j - 1];
                next[j] = row[j - 1] && one;
            }
        }
        row.swap(next);
    }
    return row[n.size()] != 0;
}

json ListedFile::to_json() const {
    json j = json::object();
    j["mtime"] = mtime.seconds();
    j["name"] = name;
    j["path"] = path;
    j["size"] = size;
    return j;
}

core::Result<std::vector<ListedFile>> list_dir_filtered(const std::string& dir, const std::string& pattern,
                                                         const std::optional<FileTime>& since) {
    if (dir.find('\0') != std::string::npos) return core::err(core::errno_text(EINVAL));
    core::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return core::err(core::errno_text(errno));
    DIR* d = ::fdopendir(fd.get());
    if (!d) return core::err(core::errno_text(errno));
    fd.release();
    const std::string prefix = (!dir.empty() && dir.back() == '/') ? dir : dir + "/";

    std::vector<ListedFile> out;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (!e) break;  // the end, or an entry that cannot be read: nothing more to take
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        if (!core::is_valid_utf8(name) || !glob_match(pattern, name)) continue;
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        FileTime mtime{st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
        if (mtime.secs < 0) mtime = FileTime{};
        if (since && !(mtime > *since)) continue;
        out.push_back(ListedFile{mtime, std::string(name), prefix + std::string(name), static_cast<std::uint64_t>(st.st_size)});
    }
    ::closedir(d);
    std::stable_sort(out.begin(), out.end(), [](const ListedFile& a, const ListedFile& b) { return a.mtime > b.mtime; });
    return out;
}

}  // namespace vorn::commands
