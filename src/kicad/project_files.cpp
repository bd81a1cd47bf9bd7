#include "kicad/project_files.hpp"

#include "core/base64.hpp"
#include "core/fd_io.hpp"
#include "core/log.hpp"
#include "core/timings.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_set>

namespace vorn::kicad {

using nlohmann::json;

bool is_kicad_file_name(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    const auto ext = name.substr(dot + 1);
    return ext == "kicad_sch" || ext == "kicad_pcb" || ext == "kicad_pro";
}

namespace {

enum class ReadOutcome { ok, too_large, failed };

// The whole file, but never more than `cap` bytes: a file that grows past the cap while it is
// read counts as too large as well.
ReadOutcome read_whole(int fd, std::uint64_t size_hint, std::uint64_t cap, std::vector<std::uint8_t>& out) {
    const std::uint64_t limit = cap == UINT64_MAX ? cap : cap + 1;
    out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(size_hint + 1, 4096), limit)));
    std::size_t len = 0;
    for (;;) {
        if (len == out.size()) {
            if (len >= limit) break;
            out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, std::uint64_t(len) * 2)));
        }
        const ssize_t n = core::read_some(fd, out.data() + len, out.size() - len);
        if (n < 0) return ReadOutcome::failed;
        if (n == 0) break;
        len += static_cast<std::size_t>(n);
    }
    if (len > cap) return ReadOutcome::too_large;
    out.resize(len);
    return ReadOutcome::ok;
}

// The real path of an open descriptor, as the system names it.
std::optional<std::string> real_path_of(int fd) {
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string out(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(link.c_str(), out.data(), out.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < out.size()) {
            out.resize(static_cast<std::size_t>(n));
            return out;
        }
        if (out.size() >= 1 << 16) return std::nullopt;
        out.resize(out.size() * 2);
    }
}

bool beneath(std::string_view path, std::string_view folder) {
    if (folder == "/") return path.size() > 1 && path.front() == '/';
    return path.size() > folder.size() + 1 && path.starts_with(folder) && path[folder.size()] == '/';
}

// Links leaving the project are named once each, not at every scan; the record is bounded.
void warn_link_outside(const std::string& full_path) {
    static std::mutex m;
    static std::unordered_set<std::string> warned;
    {
        std::lock_guard lk(m);
        if (warned.size() >= 1024) warned.clear();
        if (!warned.insert(full_path).second) return;
    }
    spdlog::warn("Project watch: skipped link {} — its target is outside the project folder",
                 core::utf8_lossy(full_path));
}

}  // namespace

std::optional<ProjectEntry> open_project_entry(int dir_fd, const std::string& name, const std::string& full_path) {
    struct stat lst {};
    if (::fstatat(dir_fd, name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    const bool link = S_ISLNK(lst.st_mode);
    if (!link && !S_ISREG(lst.st_mode)) return std::nullopt;
    // A path descriptor pins the file that is checked, so the file read later is that same file,
    // whatever is swapped in under the name meanwhile. It opens nothing, so a FIFO or a device
    // behind a link is never opened for reading.
    ProjectEntry entry;
    for (;;) {
        int raw = ::openat(dir_fd, name.c_str(), O_PATH | O_CLOEXEC | (link ? 0 : O_NOFOLLOW));
        if (raw >= 0) {
            entry.fd.reset(raw);
            break;
        }
        if (errno != EINTR) return std::nullopt;
    }
    if (::fstat(entry.fd.get(), &entry.st) != 0 || !S_ISREG(entry.st.st_mode)) return std::nullopt;
    if (link) {
        auto folder = real_path_of(dir_fd);
        auto target = real_path_of(entry.fd.get());
        if (!folder || !target || !beneath(*target, *folder)) {
            warn_link_outside(full_path);
            return std::nullopt;
        }
    }
    return entry;
}

namespace {

// One entry of the listing as a file object, or nothing when it is not a project file that can be
// read whole.
std::optional<json> read_entry(int dir_fd, const std::string& name, const std::string& full_path) {
    auto entry = open_project_entry(dir_fd, name, full_path);
    if (!entry) return std::nullopt;
    core::UniqueFd fd;
    const std::string reopen = "/proc/self/fd/" + std::to_string(entry->fd.get());
    for (;;) {
        int raw = ::open(reopen.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (raw >= 0) {
            fd.reset(raw);
            break;
        }
        if (errno != EINTR) return std::nullopt;
    }
    entry->fd.reset();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;

    const std::uint64_t cap = core::timings().pull_files_max_bytes;
    std::vector<std::uint8_t> bytes;
    switch (read_whole(fd.get(), static_cast<std::uint64_t>(st.st_size), cap, bytes)) {
    case ReadOutcome::failed: return std::nullopt;
    case ReadOutcome::too_large:
        spdlog::warn("Project watch: skipped {} — larger than {} bytes", core::log_excerpt(core::utf8_lossy(full_path)), cap);
        return std::nullopt;
    case ReadOutcome::ok: break;
    }
    fd.reset();
    const std::string shown = core::utf8_lossy(name);
    json file = json::object();
    file["data"] = core::base64_encode(bytes);
    file["name"] = shown;
    file["path"] = shown;
    file["size"] = static_cast<std::uint64_t>(bytes.size());
    return file;
}

}  // namespace

std::vector<json> collect_project_files(const std::string& folder) {
    std::vector<json> files;
    if (folder.find('\0') != std::string::npos) return files;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return files;
    const int dir_fd = ::dirfd(dir);
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (!e) break;
        const std::string name = e->d_name;
        if (name == "." || name == ".." || !is_kicad_file_name(name)) continue;
        const std::string full = (std::filesystem::path(folder) / name).string();
        if (auto file = read_entry(dir_fd, name, full)) files.push_back(std::move(*file));
    }
    ::closedir(dir);
    return files;
}

std::string project_name(const std::string& project_path) {
    // The last component once empty and "." components are set aside, as a path library reads it.
    std::string_view rest(project_path);
    std::string_view last;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const auto part = rest.substr(0, slash);
        if (!part.empty() && part != ".") last = part;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (last.empty() || last == "..") return "unknown";
    return core::utf8_lossy(last);
}

}  // namespace vorn::kicad
