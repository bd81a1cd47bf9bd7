#include "core/config_file.hpp"

#include "core/env.hpp"
#include "core/errno_text.hpp"
#include "core/fd_io.hpp"
#include "core/json_reader.hpp"
#include "core/rfc3339.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <system_error>

namespace vorn::core {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The file holds every server's auth token: only its owner may read it.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;

// The legacy location is only trusted when it names an absolute folder; a relative one would
// read whatever lies below the working folder.
std::optional<fs::path> legacy_path() {
    auto base = env_utf8("LOCALAPPDATA");
    if (!base || base->empty() || base->front() != '/') return std::nullopt;
    return fs::path(*base) / "inc.vorn.desktop" / "config.json";
}

struct RawRead {
    std::string bytes;
    int error = 0;  // errno of the failed read, 0 when it worked
};

RawRead read_bytes(const fs::path& path) {
    RawRead r;
    // Non-blocking open: a FIFO put in the file's place must not hold the caller forever.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        r.error = errno;
        return r;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        r.error = errno;
        return r;
    }
    if (!S_ISREG(st.st_mode)) {
        r.error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return r;
    }
    r.error = read_all(fd.get(), r.bytes);
    if (r.error) r.bytes.clear();
    return r;
}

// The whole file as UTF-8 text, or the reason it is not.
Result<std::string> read_text(const fs::path& path) {
    auto r = read_bytes(path);
    if (r.error) return err(errno_text(r.error));
    if (!is_valid_utf8(r.bytes)) return err("stream did not contain valid UTF-8");
    return std::move(r.bytes);
}

// Creates or truncates `path` and writes `data`, owner-only whatever the file had before. A symlink
// or a special file in its place is refused rather than written through.
Status write_private_file(const fs::path& path, std::string_view data, bool exclusive = false) {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (exclusive ? O_EXCL : O_TRUNC);
    UniqueFd fd(::open(path.c_str(), flags, kFileMode));
    if (!fd) return err(errno_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return err(errno_text(errno));
    if (!S_ISREG(st.st_mode)) return err("not a regular file");
    if (::fchmod(fd.get(), kFileMode) != 0) return err(errno_text(errno));
    if (int e = write_all(fd.get(), data)) return err(errno_text(e));
    // On disk before it can replace the old file by a rename.
    if (::fsync(fd.get()) != 0) return err(errno_text(errno));
    if (::close(fd.release()) != 0) return err(errno_text(errno));
    return {};
}

// A rename is durable only once the folder's entry is on disk too.
void sync_folder(const fs::path& path) {
    fs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) (void)::fsync(fd.get());
}

fs::path temporary_path(const fs::path& path) {
    fs::path tmp = path;
    tmp.replace_extension("json.tmp");
    return tmp;
}

// The configuration folder and its missing parents; the folder itself is owner-only.
void ensure_config_dir(const fs::path& path) {
    fs::path dir = path.parent_path();
    if (dir.empty()) return;
    std::error_code ec;
    if (!dir.parent_path().empty()) fs::create_directories(dir.parent_path(), ec);
    ::mkdir(dir.c_str(), kDirMode);
}

struct LenientRead {
    AppConfig config;
    // The file's servers or its whole content were there but could not be read.
    bool lost_content = false;
};

LenientRead read_lenient(const json& v) {
    LenientRead r{AppConfig::defaults(), false};
    if (!v.is_object()) {
        r.lost_content = true;
        return r;
    }
    if (auto it = v.find("servers"); it != v.end()) {
        bool ok = it->is_array();
        std::vector<ServerEntry> servers;
        if (ok) {
            for (const auto& e : *it) {
                auto s = read_server_entry(e);
                if (!s) {
                    ok = false;
                    break;
                }
                servers.push_back(std::move(*s));
            }
        }
        if (ok) {
            r.config.servers = std::move(servers);
        } else {
            r.lost_content = true;
        }
    }
    if (auto it = v.find("kicad_library_paths"); it != v.end() && it->is_array()) {
        std::vector<std::string> paths;
        bool ok = true;
        for (const auto& e : *it) {
            if (!e.is_string()) {
                ok = false;
                break;
            }
            paths.push_back(e.get<std::string>());
        }
        if (ok) r.config.kicad_library_paths = std::move(paths);
    }
    if (auto it = v.find("file_receive_directory"); it != v.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
        r.config.file_receive_directory = it->get<std::string>();
    if (auto it = v.find("project_watch"); it != v.end()) {
        if (auto p = read_project_watch(*it)) r.config.project_watch = std::move(*p);
    }
    if (auto it = v.find("update_mode"); it != v.end()) {
        if (auto m = read_update_mode(*it)) r.config.update_mode = *m;
    }
    return r;
}

// Whether replacing the current content would lose something that could not be read.
bool content_would_be_lost(const RawRead& raw) {
    if (raw.error) return raw.error != ENOENT;
    if (!is_valid_utf8(raw.bytes)) return true;
    auto v = parse_json(raw.bytes);
    if (!v) return true;
    return read_lenient(*v).lost_content;
}

std::string utc_stamp() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

// Copies the file byte for byte beside itself before its content is replaced.
Status back_up(const fs::path& path, const RawRead& raw, const char* who) {
    if (raw.error) return err(errno_text(raw.error));
    std::string base = path.string() + ".bak-" + utc_stamp();
    for (int n = 0; n < 100; ++n) {
        std::string name = n == 0 ? base : base + "-" + std::to_string(n);
        auto s = write_private_file(name, raw.bytes, true);
        if (s) {
            spdlog::info("{}: backed up {} to {} before replacing content that could not be read", who,
                         path.string(), name);
            return {};
        }
        if (errno != EEXIST) return s;
    }
    return err("no free backup name");
}

// Takes group and other bits off the configuration folder or file. Opened without following a
// symlink, so a link planted in its place never changes the mode of what it points to.
void tighten(const fs::path& path, bool folder) {
    int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (folder ? O_DIRECTORY : 0);
    UniqueFd fd(::open(path.c_str(), flags));
    if (!fd) return;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return;
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return;
    if ((st.st_mode & 077) == 0) return;
    const mode_t mode = folder ? kDirMode : kFileMode;
    if (::fchmod(fd.get(), mode) == 0) {
        spdlog::warn("load_config: {} was open to other users — restricted it to its owner ({:04o})", path.string(),
                     mode);
    } else {
        spdlog::warn("load_config: {} is open to other users and could not be restricted: {}", path.string(),
                     errno_text(errno));
    }
}

// A save killed between its write and its rename leaves the temporary copy, tokens and all.
void remove_stale_temporary(const fs::path& path) {
    fs::path tmp = temporary_path(path);
    if (::unlink(tmp.c_str()) == 0) spdlog::info("load_config: removed {} left by an interrupted save", tmp.string());
}

// Puts `text` in place of the file through the temporary copy and a rename, falling back to a
// direct write when the rename fails. `who` names the caller in the log; null logs nothing.
bool replace_file(const fs::path& path, std::string_view text, const char* who) {
    fs::path tmp = temporary_path(path);
    if (auto s = write_private_file(tmp, text); !s) {
        if (who) spdlog::error("{}: write tmp FAILED: {}", who, s.error());
        return false;
    }
    if (::rename(tmp.c_str(), path.c_str()) == 0) {
        sync_folder(path);
        return true;
    }
    if (who) spdlog::error("{}: rename FAILED: {} — writing directly", who, errno_text(errno));
    if (auto s = write_private_file(path, text); !s) {
        if (who) spdlog::error("{}: direct write ALSO FAILED: {}", who, s.error());
        return false;
    }
    return true;
}

std::size_t count_id_keys(std::string_view text) {
    std::size_t n = 0;
    for (auto pos = text.find("\"id\""); pos != std::string_view::npos; pos = text.find("\"id\"", pos + 4)) ++n;
    return n;
}

}  // namespace

Result<fs::path> config_path() {
    auto home = env_utf8("USERPROFILE");
    if (!home) home = env_utf8("HOME");
    if (!home) return err("Neither USERPROFILE nor HOME is set — cannot locate config.");
    return fs::path(*home) / ".vorn" / "config.json";
}

AppConfig read_config_from(const fs::path& path) {
    auto text = read_text(path);
    if (!text) {
        spdlog::warn("read_config_from: FAILED to read {}: {}", path.string(), text.error());
        return AppConfig::defaults();
    }
    spdlog::info("read_config_from: read {} bytes from {}", text->size(), path.string());
    auto v = parse_json(*text);
    if (!v) {
        spdlog::warn("read_config_from: JSON parse FAILED for {}: {}", path.string(), v.error());
        return AppConfig::defaults();
    }
    AppConfig config = read_lenient(*v).config;
    spdlog::info("read_config_from: {} — {} servers, {} kicad_paths", path.string(), config.servers.size(),
                 config.kicad_library_paths.size());
    return config;
}

AppConfig load_config() {
    auto path = config_path();
    if (!path) {
        spdlog::error("load_config: {}", path.error());
        return AppConfig::defaults();
    }
    spdlog::info("load_config: path={}", path->string());
    ensure_config_dir(*path);
    if (!path->parent_path().empty()) tighten(path->parent_path(), true);
    tighten(*path, false);
    remove_stale_temporary(*path);
    AppConfig config = read_config_from(*path);
    if (!config.servers.empty()) {
        spdlog::info("load_config: {} servers from {}", config.servers.size(), path->string());
        return config;
    }
    if (auto legacy = legacy_path()) {
        spdlog::info("load_config: trying legacy path {}", legacy->string());
        AppConfig old = read_config_from(*legacy);
        if (!old.servers.empty()) {
            spdlog::info("load_config: migrating {} servers from legacy path", old.servers.size());
            if (auto text = read_text(*legacy)) {
                auto current = read_bytes(*path);
                Status kept;
                if (content_would_be_lost(current)) kept = back_up(*path, current, "load_config");
                if (kept) {
                    ensure_config_dir(*path);
                    (void)replace_file(*path, *text, nullptr);
                    spdlog::info("load_config: migrated config to {}", path->string());
                } else {
                    spdlog::error("load_config: backup FAILED: {} — not replacing {}", kept.error(), path->string());
                }
            }
            return old;
        }
    }
    spdlog::info("load_config: no config found — starting fresh");
    // Whatever else the file holds still counts.
    return config;
}

Status save_config(const AppConfig& config, EmptyServerList empty, std::source_location where) {
    auto path = config_path();
    if (!path) {
        spdlog::error("save_config: {}", path.error());
        return {};
    }
    std::size_t count = config.servers.size();
    spdlog::info("save_config: {} servers → {} [caller={}:{}, user={}, pid={}]", count, path->string(),
                 where.file_name(), where.line(), env_utf8("USERNAME").value_or("unknown"), ::getpid());

    RawRead current = read_bytes(*path);
    bool current_is_text = current.error == 0 && is_valid_utf8(current.bytes);
    if (count == 0 && empty == EmptyServerList::refuse && current_is_text) {
        if (auto n = count_id_keys(current.bytes); n > 0) {
            spdlog::warn("save_config BLOCKED: refusing to overwrite {} servers with 0 [caller={}:{}]", n,
                         where.file_name(), where.line());
            return {};
        }
    }

    json base = json::object();
    if (current_is_text) {
        if (auto v = parse_json(current.bytes); v && v->is_object()) base = std::move(*v);
    }
    json servers = json::array();
    for (const auto& s : config.servers) servers.push_back(to_json(s));
    base["servers"] = std::move(servers);
    base["kicad_library_paths"] = config.kicad_library_paths;
    base["file_receive_directory"] = config.file_receive_directory;
    base["project_watch"] = config.project_watch ? to_json(*config.project_watch) : json(nullptr);
    base["update_mode"] = to_json(config.update_mode);
    base.erase("server_url");
    base.erase("auth_token");
    base.erase("auto_connect");

    ensure_config_dir(*path);
    std::string text;
    try {
        text = base.dump(2, ' ', false, json::error_handler_t::replace);
    } catch (const std::exception& e) {
        spdlog::error("save_config: serialize FAILED: {}", e.what());
        return {};
    }

    if (content_would_be_lost(current)) {
        if (auto b = back_up(*path, current, "save_config"); !b) {
            spdlog::error("save_config: backup FAILED: {} — not replacing {}", b.error(), path->string());
            return err(fmt::format("Configuration not saved: {} holds content that could not be read, and it "
                                   "could not be backed up: {}",
                                   path->string(), b.error()));
        }
    }

    if (!replace_file(*path, text, "save_config")) return {};
    spdlog::info("save_config: OK — wrote {} bytes to {}", text.size(), path->string());
    return {};
}

Status report_save(AppHandle& app, Status saved) {
    if (!saved) {
        // The activity log's entry without a server, as the link writes its own.
        json p = json::object();
        p["detail"] = saved.error();
        p["event"] = "error";
        p["timestamp"] = rfc3339_now();
        app.emit("activity-log", p);
    }
    return saved;
}

}  // namespace vorn::core
