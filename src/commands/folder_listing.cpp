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

GlobPattern::GlobPattern(std::string_view pattern) {
    for (char32_t c : core::code_points(pattern)) {
        if (c == U'*' && !p_.empty() && p_.back() == U'*') continue;
        if (c != U'*') ++literals_;
        p_.push_back(c);
    }
}

bool GlobPattern::matches(std::string_view name) const {
    if (p_.empty()) return false;
    if (literals_ > name.size()) return false;  // a name has no more characters than bytes
    const auto n = core::code_points(name);
    if (literals_ > n.size()) return false;
    auto separator = [](char32_t c) { return c == U'/' || c == U'\\'; };
    // Greedy with one step back to the last "*". A "*" never takes a separator, and none before
    // it could either: every separator of the name is matched by the same one in the pattern.
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::size_t pi = 0, ni = 0, star = none, taken = 0;
    while (ni < n.size()) {
        if (pi < p_.size() && p_[pi] == U'*') {
            star = pi++;
            taken = ni;
            continue;
        }
        if (pi < p_.size() && (p_[pi] == U'?' ? !separator(n[ni]) : p_[pi] == n[ni])) {
            ++pi;
            ++ni;
            continue;
        }
        if (star == none || separator(n[taken])) return false;
        pi = star + 1;
        ni = ++taken;
    }
    while (pi < p_.size() && p_[pi] == U'*') ++pi;
    return pi == p_.size();
}

bool glob_match(std::string_view pattern, std::string_view name) { return GlobPattern(pattern).matches(name); }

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

    const GlobPattern glob(pattern);
    std::vector<ListedFile> out;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (!e) break;  // the end, or an entry that cannot be read: nothing more to take
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        if (!core::is_valid_utf8(name) || !glob.matches(name)) continue;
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
