#include "updater/install.hpp"

#include "core/env.hpp"
#include "core/errno_text.hpp"
#include "core/fd_io.hpp"
#include "core/http_client.hpp"
#include "core/process.hpp"
#include "core/sha256.hpp"
#include "core/timings.hpp"
#include "core/unique_fd.hpp"
#include "updater/check.hpp"
#include "updater/version.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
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

// Removes the private folder of an attempt that ended before the installer was written there.
class DropEmptyDir {
public:
    explicit DropEmptyDir(fs::path d) : d_(std::move(d)) {}
    DropEmptyDir(const DropEmptyDir&) = delete;
    DropEmptyDir& operator=(const DropEmptyDir&) = delete;
    ~DropEmptyDir() {
        if (!d_.empty()) ::rmdir(d_.c_str());
    }
    void keep() { d_.clear(); }

private:
    fs::path d_;
};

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

core::Result<fs::path> make_private_dir() {
    auto tmp = core::env_utf8("TMPDIR").value_or("");
    if (tmp.empty()) tmp = "/tmp";
    std::string templ = (fs::path(tmp) / "vorn-update-XXXXXX").string();
    if (!::mkdtemp(templ.data())) return core::err(errno_text(errno));
    return fs::path(templ);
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
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return core::err(ec.message());
    return p;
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
    const VersionManifest manifest = std::move(*snapshot->manifest);
    if (!version_gt(manifest.version, current_version))
        co_return core::err(
            fmt::format("manifest version {} is not newer than current {}", manifest.version, current_version));
    if (!manifest.linux_) co_return core::err("manifest has no linux section");
    const PlatformInfo& linux_info = *manifest.linux_;

    // Lambdas are named before co_await: g++ 12 destroys a lambda temporary of a co_await
    // expression twice.
    auto make_dir = [] { return make_private_dir(); };
    auto dir = co_await core::run_blocking(std::move(make_dir));
    if (!dir) co_return core::err(fmt::format("write installer: {}", dir.error()));
    DropEmptyDir drop_dir(*dir);
    auto installer = *dir / installer_file_name(manifest);
    spdlog::info("Downloading installer {} -> {}", linux_info.installer_url, installer.string());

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
    spdlog::info("SHA256 verified ({})", actual);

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
    drop_dir.keep();

    auto exe = current_exe();
    if (!exe) co_return core::err(fmt::format("current_exe: {}", exe.error()));

    nlohmann::json running;
    running["phase"] = "running";
    app->emit("update-install-progress", running);

    auto target = *exe;
    auto replace = [target, body] { return replace_executable(target, *body); };
    auto replaced = co_await core::run_blocking(std::move(replace));
    if (!replaced) co_return core::err(fmt::format("replace binary: {}", replaced.error()));
    spdlog::info("Binary replaced; restarting...");

    if (quit_cleanup) co_await quit_cleanup();

    core::SpawnOptions relaunch;
    relaunch.argv.push_back(target.string());
    for (auto& a : current_args()) relaunch.argv.push_back(std::move(a));
    relaunch.stdin_mode = core::Stdio::inherit;
    relaunch.stdout_mode = core::Stdio::inherit;
    relaunch.stderr_mode = core::Stdio::inherit;
    if (auto started = core::spawn_detached(relaunch); !started)
        co_return core::err(fmt::format("relaunch: {}", started.error()));

    app->request_exit(0);
    co_return core::Status{};
}

}  // namespace vorn::updater
