#include "updater/install.hpp"

#include "core/env.hpp"
#include "core/errno_text.hpp"
#include "core/fd_io.hpp"
#include "core/http_client.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/program_path.hpp"
#include "core/sha256.hpp"
#include "core/timings.hpp"
#include "core/unique_fd.hpp"
#include "updater/check.hpp"
#include "updater/version.hpp"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>

namespace vorn::updater {

namespace fs = std::filesystem;
using core::UniqueFd;
using core::errno_text;

namespace {

// Clears `installing` however the attempt ends, also when its task is dropped.
class ClearInstalling {
public:
    explicit ClearInstalling(SharedStatusPtr s) : s_(std::move(s)) {}
    ClearInstalling(const ClearInstalling&) = delete;
    ClearInstalling& operator=(const ClearInstalling&) = delete;
    ~ClearInstalling() {
        try {
            (void)s_->write([](UpdaterStatus& st) { st.installing = false; });
        } catch (...) {
        }
    }

private:
    SharedStatusPtr s_;
};

// Removes an attempt's private folder however the attempt ends, also when its task is dropped; the
// attempt's own failure paths remove it on the blocking pool first and disarm this.
class DropDir {
public:
    explicit DropDir(fs::path d) : d_(std::move(d)) {}
    DropDir(const DropDir&) = delete;
    DropDir& operator=(const DropDir&) = delete;
    ~DropDir() {
        if (!d_.empty()) (void)remove_download_dir(d_);
    }
    void keep() { d_.clear(); }

private:
    fs::path d_;
};

constexpr int kMaxTreeDepth = 16;

// Removes `name` in the folder `parent`, and everything in it when it is a folder. Links are
// removed, never followed. With `owner`, a folder that is not that user's is left alone.
bool remove_tree_at(int parent, const char* name, std::optional<uid_t> owner, int depth = 0) {
    if (!owner && ::unlinkat(parent, name, 0) == 0) return true;
    if (!owner && errno != EISDIR && errno != EPERM) return errno == ENOENT;
    if (depth > kMaxTreeDepth) return false;
    UniqueFd dfd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dfd) return errno == ENOENT;
    struct stat st {};
    if (::fstat(dfd.get(), &st) != 0 || (owner && st.st_uid != *owner)) return false;
    DIR* d = ::fdopendir(dfd.get());
    if (!d) return false;
    (void)dfd.release();
    bool all = true;
    while (const dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        all = remove_tree_at(::dirfd(d), e->d_name, std::nullopt, depth + 1) && all;
    }
    ::closedir(d);
    return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 && all;
}

// Where the installer's body goes as it arrives: its file, its running hash and its length.
struct InstallerSink {
    explicit InstallerSink(int fd) : fd(fd) {}
    std::optional<std::string> take(std::string_view piece) {
        if (int e = core::write_all(fd.get(), piece); e != 0) {
            write_error = errno_text(e);
            return write_error;
        }
        hash.update({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()});
        size += piece.size();
        return std::nullopt;
    }
    core::Status close() {
        ::fchmod(fd.get(), 0755);  // not being able to set the bits does not end the attempt
        if (::close(fd.release()) != 0) return core::err(errno_text(errno));
        return {};
    }
    UniqueFd fd;
    core::Sha256 hash;
    std::uint64_t size = 0;
    std::optional<std::string> write_error;
};

// Removes the installer file of an attempt that ended before the file was complete and verified.
class DropPartialFile {
public:
    explicit DropPartialFile(fs::path p) : p_(std::move(p)) {}
    DropPartialFile(const DropPartialFile&) = delete;
    DropPartialFile& operator=(const DropPartialFile&) = delete;
    ~DropPartialFile() {
        if (!p_.empty()) ::unlink(p_.c_str());
    }
    void keep() { p_.clear(); }

private:
    fs::path p_;
};

core::Status write_all(int fd, std::string_view bytes) {
    if (int e = core::write_all(fd, bytes); e != 0) return core::err(errno_text(e));
    return {};
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

std::string installer_file_name(const VersionManifest& m) {
    auto fallback = fmt::format("vorn-desktop-{}-installer", m.version);
    if (!m.linux_ || !m.linux_->installer_filename) return fallback;
    std::string_view name = *m.linux_->installer_filename;
    if (auto cut = name.find_last_of("/\\"); cut != std::string_view::npos) name.remove_prefix(cut + 1);
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos) return fallback;
    return std::string(name);
}

fs::path temp_folder() {
    auto tmp = core::env_utf8("TMPDIR").value_or("");
    if (tmp.empty()) tmp = "/tmp";
    return tmp;
}

core::Result<fs::path> make_private_dir() {
    std::string templ = (temp_folder() / (std::string(kDownloadDirPrefix) + "XXXXXX")).string();
    if (!::mkdtemp(templ.data())) return core::err(errno_text(errno));
    return fs::path(templ);
}

bool remove_download_dir(const fs::path& dir) {
    auto parent = dir.parent_path();
    UniqueFd pfd(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!pfd) return false;
    return remove_tree_at(pfd.get(), dir.filename().c_str(), ::geteuid());
}

std::size_t remove_stale_downloads(const fs::path& tmp, std::chrono::seconds older_than) {
    UniqueFd tfd(::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!tfd) return 0;
    DIR* d = ::fdopendir(tfd.get());
    if (!d) return 0;
    (void)tfd.release();
    const uid_t me = ::geteuid();
    const auto cutoff = std::chrono::system_clock::now() - older_than;
    std::vector<std::string> stale;
    while (const dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (!n.starts_with(kDownloadDirPrefix)) continue;
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode) || st.st_uid != me) continue;
        const auto mtime = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        if (mtime < cutoff) stale.emplace_back(n);
    }
    std::size_t removed = 0;
    for (const auto& n : stale)
        if (remove_tree_at(::dirfd(d), n.c_str(), me)) ++removed;
    ::closedir(d);
    return removed;
}

core::Status check_program_for_this_machine(std::string_view bytes) {
#if defined(__x86_64__)
    constexpr std::uint16_t machine = EM_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint16_t machine = EM_AARCH64;
#elif defined(__i386__)
    constexpr std::uint16_t machine = EM_386;
#elif defined(__arm__)
    constexpr std::uint16_t machine = EM_ARM;
#elif defined(__riscv)
    constexpr std::uint16_t machine = EM_RISCV;
#elif defined(__powerpc64__)
    constexpr std::uint16_t machine = EM_PPC64;
#elif defined(__s390x__)
    constexpr std::uint16_t machine = EM_S390;
#else
#error "the ELF machine number of this architecture is not known"
#endif
    constexpr unsigned char elf_class = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
    constexpr unsigned char elf_data = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
    constexpr std::size_t header_size = sizeof(void*) == 8 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
    auto refuse = [](std::string why) { return core::err("not a program for this machine (" + why + ")"); };
    if (bytes.size() < EI_NIDENT || bytes.substr(0, SELFMAG) != std::string_view(ELFMAG, SELFMAG))
        return refuse("no ELF header");
    const auto cls = static_cast<unsigned char>(bytes[EI_CLASS]);
    if (cls != elf_class) return refuse(cls == ELFCLASS32 ? "32-bit ELF" : cls == ELFCLASS64 ? "64-bit ELF" : "ELF class " + std::to_string(cls));
    const auto data = static_cast<unsigned char>(bytes[EI_DATA]);
    if (data != elf_data) return refuse(data == ELFDATA2MSB ? "big-endian ELF" : data == ELFDATA2LSB ? "little-endian ELF" : "ELF data " + std::to_string(data));
    if (bytes.size() < header_size) return refuse("ELF header cut short");
    // e_type and e_machine sit at the same place in both classes; the byte order is ours.
    std::uint16_t type = 0, mach = 0;
    std::memcpy(&type, bytes.data() + offsetof(Elf64_Ehdr, e_type), sizeof type);
    std::memcpy(&mach, bytes.data() + offsetof(Elf64_Ehdr, e_machine), sizeof mach);
    if (mach != machine) return refuse("ELF machine " + std::to_string(mach));
    if (type != ET_EXEC && type != ET_DYN) return refuse("ELF type " + std::to_string(type) + ", not a program");
    return {};
}

core::Status replace_executable(const fs::path& exe, std::string_view bytes) {
    auto dir = exe.parent_path();
    std::string tmp = (dir / ("." + exe.filename().string() + ".new-XXXXXX")).string();
    UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
    if (!fd) return core::err(errno_text(errno));
    auto fail = [&](int e) {
        fd.reset();
        ::unlink(tmp.c_str());
        return core::err(errno_text(e));
    };
    if (auto st = write_all(fd.get(), bytes); !st) {
        ::unlink(tmp.c_str());
        return st;
    }
    if (::fchmod(fd.get(), 0755) != 0) return fail(errno);
    if (::fsync(fd.get()) != 0) return fail(errno);
    if (::close(fd.release()) != 0) return fail(errno);
    if (::rename(tmp.c_str(), exe.c_str()) != 0) return fail(errno);
    // The rename itself survives a crash only once the folder is on disk too.
    UniqueFd d(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d) ::fsync(d.get());
    return {};
}

core::Result<fs::path> current_exe() {
    if (auto p = core::program_path()) return *p;
    std::error_code ec;
    (void)fs::read_symlink("/proc/self/exe", ec);
    return core::err(ec ? ec.message() : std::string("No such file or directory"));
}

std::vector<std::string> current_args() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        auto end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.emplace_back(all, start, end - start);
        start = end + 1;
    }
    if (!args.empty()) args.erase(args.begin());
    return args;
}

namespace {
// Steps from the download on, inside the attempt's private folder `dir`.
core::Task<core::Status> install_from(fs::path dir, core::AppHandlePtr app, VersionManifest manifest,
                                      QuitCleanup quit_cleanup);
}  // namespace

core::Task<core::Status> download_and_install(core::AppHandlePtr app, SharedStatusPtr status,
                                              std::string current_version, QuitCleanup quit_cleanup) {
    bool busy = false;
    auto claimed = status->write([&](UpdaterStatus& s) {
        busy = s.installing;
        s.installing = true;
    });
    if (!claimed) co_return core::err(fmt::format("status lock: {}", claimed.error()));
    if (busy) co_return core::err("Install already in progress");
    ClearInstalling guard(status);

    auto snapshot = status->read();
    if (!snapshot) co_return core::err(fmt::format("status lock: {}", snapshot.error()));
    if (!snapshot->manifest) co_return core::err("no manifest cached — run a check first");
    VersionManifest manifest = std::move(*snapshot->manifest);
    if (!version_gt(manifest.version, current_version))
        co_return core::err(
            fmt::format("manifest version {} is not newer than current {}", manifest.version, current_version));
    if (!manifest.linux_) co_return core::err("manifest has no linux section");

    // Lambdas are named before co_await: g++ 12 destroys a lambda temporary of a co_await
    // expression twice.
    auto make_dir = [] { return make_private_dir(); };
    auto dir = co_await core::run_blocking(std::move(make_dir));
    if (!dir) co_return core::err(fmt::format("write installer: {}", dir.error()));
    DropDir drop_dir(*dir);
    auto done = co_await install_from(*dir, app, std::move(manifest), std::move(quit_cleanup));
    if (done) {
        drop_dir.keep();  // the installer stays beside the replaced program's first run
    } else {
        // Whatever step failed, the attempt's copy of the installer goes with its folder.
        auto remove = [d = *dir] { return remove_download_dir(d); };
        (void)co_await core::run_blocking(std::move(remove));
        drop_dir.keep();
    }
    co_return done;
}

namespace {

core::Task<core::Status> install_from(fs::path dir, core::AppHandlePtr app, VersionManifest manifest,
                                      QuitCleanup quit_cleanup) {
    const PlatformInfo& linux_info = *manifest.linux_;
    auto installer = dir / installer_file_name(manifest);
    spdlog::info("Downloading installer {} -> {}", core::log_excerpt(linux_info.installer_url), installer.string());

    nlohmann::json download;
    download["phase"] = "download";
    download["url"] = linux_info.installer_url;
    app->emit("update-install-progress", download);

    // The installer goes to its file as it arrives, hashed on the way, and no more of it than the
    // manifest announces (or the fallback bound without an announcement) is taken.
    auto open_file = [installer]() -> core::Result<int> {
        int fd = ::open(installer.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return core::err(errno_text(errno));
        return fd;
    };
    auto opened = co_await core::run_blocking(std::move(open_file));
    if (!opened) co_return core::err(fmt::format("write installer: {}", opened.error()));
    auto sink = std::make_shared<InstallerSink>(*opened);
    DropPartialFile drop_file(installer);

    core::HttpRequest req;
    req.url = linux_info.installer_url;
    req.limit = core::timings().update_download_limit;
    req.max_body = static_cast<std::size_t>(
        std::min<std::uint64_t>(linux_info.installer_size.value_or(core::timings().update_installer_max_bytes),
                                std::numeric_limits<std::size_t>::max()));
    req.https_only = true;
    req.sink = [sink](std::string_view piece) { return sink->take(piece); };
    auto got = co_await core::http_request(std::move(req));
    if (!got.answered()) {
        if (got.error.kind == core::HttpError::Kind::client)
            co_return core::err(fmt::format("client: {}", got.error.text));
        co_return core::err(fmt::format("download: {}", got.error.text));
    }
    auto code = got.response.status;
    if (code < 200 || code > 299) co_return core::err(fmt::format("download {}", http_status_text(code)));
    if (sink->write_error) co_return core::err(fmt::format("write installer: {}", *sink->write_error));
    // Longer than announced: the transfer stopped at the announced size, and the length is the
    // one the headers gave, if any.
    if (got.body_error && got.body_error->kind == core::HttpError::Kind::too_large && linux_info.installer_size) {
        auto length = got.response.content_length ? std::to_string(*got.response.content_length)
                                                  : fmt::format("more than {}", *linux_info.installer_size);
        co_return core::err(fmt::format("size mismatch: expected {} bytes, got {}", *linux_info.installer_size, length));
    }
    if (got.body_error) co_return core::err(fmt::format("read bytes: {}", got.body_error->text));

    if (linux_info.installer_size && *linux_info.installer_size != sink->size)
        co_return core::err(
            fmt::format("size mismatch: expected {} bytes, got {}", *linux_info.installer_size, sink->size));

    auto actual = sink->hash.finish_hex();
    auto expected = lower(linux_info.installer_sha256);
    if (expected != actual)
        co_return core::err(
            fmt::format("SHA256 mismatch: manifest={} actual={} — refusing to install", expected, actual));
    spdlog::info("SHA256 verified ({})", core::log_excerpt(actual));

    nlohmann::json verified;
    verified["phase"] = "verified";
    verified["sha256"] = actual;
    app->emit("update-install-progress", verified);

    auto finish = [sink] { return sink->close(); };
    auto written = co_await core::run_blocking(std::move(finish));
    if (!written) co_return core::err(fmt::format("write installer: {}", written.error()));
    // The replacement takes the verified bytes back from the file, no more than were verified.
    auto load = [installer, size = sink->size]() -> core::Result<std::string> {
        UniqueFd fd(::open(installer.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) return core::err(errno_text(errno));
        std::string bytes;
        if (int e = core::read_all(fd.get(), bytes); e != 0) return core::err(errno_text(e));
        if (bytes.size() != size) return core::err("installer changed on disk");
        return bytes;
    };
    auto loaded = co_await core::run_blocking(std::move(load));
    if (!loaded) co_return core::err(fmt::format("write installer: {}", loaded.error()));
    auto body = std::make_shared<std::string>(std::move(*loaded));
    drop_file.keep();

    auto exe = current_exe();
    if (!exe) co_return core::err(fmt::format("current_exe: {}", exe.error()));

    nlohmann::json running;
    running["phase"] = "running";
    app->emit("update-install-progress", running);

    auto target = *exe;
    if (auto fits = check_program_for_this_machine(*body); !fits)
        co_return core::err(fmt::format("replace binary: {}", fits.error()));
    auto replace = [target, body] { return replace_executable(target, *body); };
    auto replaced = co_await core::run_blocking(std::move(replace));
    if (!replaced) co_return core::err(fmt::format("replace binary: {}", replaced.error()));
    spdlog::info("Binary replaced; restarting...");

    Restore restore;
    if (quit_cleanup) restore = co_await quit_cleanup();

    core::SpawnOptions relaunch;
    relaunch.argv.push_back(target.string());
    for (auto& a : current_args()) relaunch.argv.push_back(std::move(a));
    relaunch.stdin_mode = core::Stdio::inherit;
    relaunch.stdout_mode = core::Stdio::inherit;
    relaunch.stderr_mode = core::Stdio::inherit;
    if (auto started = core::spawn_detached(relaunch); !started) {
        // The old program goes on running: it takes its bridges back before it reports.
        if (restore) co_await restore();
        co_return core::err(fmt::format("relaunch: {}", started.error()));
    }

    app->request_exit(0);
    co_return core::Status{};
}

}  // namespace

}  // namespace vorn::updater
