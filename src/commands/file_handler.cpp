#include "commands/file_handler.hpp"

#include "commands/chunk_frame.hpp"
#include "commands/path_norm.hpp"
#include "commands/receive_dir.hpp"
#include "commands/server_path.hpp"
#include "commands/source_file.hpp"
#include "core/async_queue.hpp"
#include "core/base64.hpp"
#include "core/config.hpp"
#include "core/env.hpp"
#include "core/errno_text.hpp"
#include "core/fd_io.hpp"
#include "core/log.hpp"
#include "core/masked_frame.hpp"
#include "core/payloads.hpp"
#include "core/sha256.hpp"
#include "core/timings.hpp"
#include "core/utf8.hpp"
#include "link/events.hpp"
#include "link/reply.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

namespace vorn::commands {

using core::Task;
using core::WsMessage;
using nlohmann::json;

namespace {

// Runs `f` on the blocking pool; nothing when the job itself failed.
template <class F>
Task<std::optional<std::invoke_result_t<F>>> on_pool(F f) {
    try {
        co_return co_await core::run_blocking(std::move(f));
    } catch (...) {
        co_return std::nullopt;
    }
}

constexpr const char* kPoolFailed = "background task failed";

bool is_home_folder(const std::string& folder) {
    auto home = core::home_dir();
    if (!home) return false;
    struct stat a {}, b {};
    if (folder.find('\0') != std::string::npos || ::stat(folder.c_str(), &a) != 0 || ::stat(home->c_str(), &b) != 0)
        return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string backslashed(std::string s) {
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
}

std::string join(const std::vector<std::string>& parts, const char* sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

}  // namespace

// ---- send_files --------------------------------------------------------------------------------

namespace {

struct EntryOutcome {
    enum Kind { saved, undecodable, unwritable } kind = saved;
    std::string error;
    std::size_t bytes = 0;
};

}  // namespace

Task<void> handle_send_files(core::AppHandlePtr app, core::AppStatePtr state, core::WsContext ctx, WsMessage msg) {
    const std::string id = msg.id;
    auto parsed = core::take_send_files_payload(msg.payload);
    msg.payload = nullptr;  // the entries now own the data
    auto refuse = [&](std::string error) {
        return WsMessage::send_files_result(id, false, 0, {}, std::move(error));
    };
    if (!parsed) {
        spdlog::error("Failed to parse send_files payload: {}", core::log_excerpt(parsed.error()));
        auto reply = refuse("Failed to parse send_files payload");
        co_await link::send_ws_message_ctx(ctx, std::move(reply));
        co_return;
    }
    auto& payload = *parsed;
    const std::string& dest = payload.destination_folder;
    spdlog::info("[{}] Receiving {} file(s), target_app={}, destination={}", ctx.server_name, payload.files.size(),
                 core::log_excerpt(payload.target_app), core::log_excerpt(dest));

    std::string base;
    {
        auto cfg = co_await state->config.read();
        base = cfg->file_receive_directory;
    }
    if (base.empty()) base = core::default_receive_dir();

    std::filesystem::path target(base);
    if (!dest.empty()) {
        if (is_absolute_path(dest)) {
            spdlog::warn("Rejected absolute destinationFolder '{}' — only relative subfolders are allowed", core::log_excerpt(dest));
            auto reply = refuse("destinationFolder must be a relative path, not an absolute path");
            co_await link::send_ws_message_ctx(ctx, std::move(reply));
            co_return;
        }
        if (has_dotdot_component(dest)) {
            spdlog::warn("Rejected path traversal in destinationFolder '{}'", core::log_excerpt(dest));
            auto reply = refuse("destinationFolder must not contain '..' path traversal");
            co_await link::send_ws_message_ctx(ctx, std::move(reply));
            co_return;
        }
        target /= dest;
    }
    const std::string shown = backslashed(core::utf8_lossy(target.string()));
    const std::size_t total = payload.files.size();
    link::emit_log(*app, "files", fmt::format("Receiving {} file(s) → {}", total, core::log_excerpt(shown)), ctx.server_name);

    // Received straight into home, a dot name would be a shell's start-up file or an autostart
    // entry: code that runs at the next login without anyone approving it.
    bool at_home = false;
    auto folder = co_await on_pool([&]() -> core::Result<core::UniqueFd> {
        at_home = is_home_folder(base);
        const auto first = path_components(dest);
        if (at_home && !first.empty() && first.front().starts_with('.')) return core::err(core::errno_text(EACCES));
        return open_receive_folder(base, dest);
    });
    if (!folder || !*folder) {
        std::string why = kPoolFailed;
        if (folder) why = folder->error();
        spdlog::error("Failed to create destination directory: {}", why);
        auto reply = refuse("Failed to create destination directory: " + why);
        co_await link::send_ws_message_ctx(ctx, std::move(reply));
        co_return;
    }
    const int dir_fd = (*folder)->get();

    std::vector<std::string> saved_names;
    std::vector<std::string> saved_paths;
    for (auto& entry : payload.files) {
        auto final_name = final_component(entry.name);
        if (!final_name) {
            spdlog::warn("Rejected invalid file name: '{}'", core::log_excerpt(entry.name));
            continue;
        }
        const std::string file_path = (target / *final_name).string();
        const bool hidden_at_home = at_home && path_components(dest).empty() && final_name->starts_with('.');
        auto outcome = co_await on_pool([&] {
            EntryOutcome o;
            if (hidden_at_home) {
                std::string().swap(entry.data);
                o.kind = EntryOutcome::unwritable;
                o.error = core::errno_text(EACCES);
                return o;
            }
            // The text becomes the bytes in its own buffer: a large file needs no second one.
            std::string bytes;
            bytes.swap(entry.data);
            if (auto st = core::base64_decode_in_place(bytes); !st) {
                o.kind = EntryOutcome::undecodable;
                o.error = st.error();
                return o;
            }
            const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
            if (auto st = write_file_replacing(dir_fd, *final_name, view); !st) {
                o.kind = EntryOutcome::unwritable;
                o.error = st.error();
                return o;
            }
            o.bytes = bytes.size();
            return o;
        });
        if (!outcome) outcome = EntryOutcome{EntryOutcome::unwritable, kPoolFailed, 0};
        if (outcome->kind == EntryOutcome::undecodable) {
            spdlog::warn("Failed to decode file {}: {}", core::log_excerpt(entry.name), outcome->error);
            continue;
        }
        if (outcome->kind == EntryOutcome::unwritable) {
            spdlog::warn("Failed to write file {}: {}", core::log_excerpt(file_path), outcome->error);
            continue;
        }
        spdlog::info("Saved file: {} ({} bytes)", core::log_excerpt(file_path), outcome->bytes);
        saved_names.push_back(*final_name);
        saved_paths.push_back(normalize_path(core::utf8_lossy(file_path)));
    }

    const std::size_t saved = saved_paths.size();
    link::emit_log(*app, "files",
                   fmt::format("Saved {}/{} file(s): {} → {}", saved, total, core::log_excerpt(join(saved_names, ", ")), core::log_excerpt(shown)),
                   ctx.server_name);
    auto reply = WsMessage::send_files_result(id, saved == total, saved, std::move(saved_paths), "");
    co_await link::send_ws_message_ctx(ctx, std::move(reply));
}

// ---- pull_files --------------------------------------------------------------------------------

namespace {

struct PulledFile {
    std::string data;  // Base64
    std::uint64_t size = 0;
};

// Reads at most `cap` bytes; a longer file (or a pseudo-file that never ends) is "File too large".
core::Result<std::vector<std::uint8_t>> read_capped(int fd, std::uint64_t size_hint, std::uint64_t cap) {
    std::vector<std::uint8_t> buf;
    const std::uint64_t limit = cap == UINT64_MAX ? cap : cap + 1;  // one byte past the cap tells
    buf.resize(static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(size_hint + 1, 64 * 1024), limit)));
    std::size_t len = 0;
    for (;;) {
        if (len == buf.size()) {
            if (len >= limit) break;
            buf.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, std::uint64_t(len) * 2)));
        }
        const ssize_t n = core::read_some(fd, buf.data() + len, buf.size() - len);
        if (n < 0) return core::err(core::errno_text(errno));
        if (n == 0) break;
        len += static_cast<std::size_t>(n);
    }
    if (len > cap) return core::err(core::errno_text(EFBIG));
    buf.resize(len);
    return buf;
}

// Everything after the path checks, for one requested path, reading at most `cap` bytes; the
// error is the whole message.
core::Result<PulledFile> pull_one(const std::string& path, std::uint64_t cap) {
    auto st = stat_following(path);
    if (!st) return core::err(fmt::format("Cannot access '{}': {}", path, st.error()));
    if (!S_ISREG(st->st_mode)) return core::err(fmt::format("'{}' is not a file", path));
    const auto& t = core::timings();
    const auto size = static_cast<std::uint64_t>(st->st_size);
    if (size > t.pull_files_warn_bytes)
        spdlog::warn("Large file warning: '{}' is {} MB", core::log_excerpt(path), size / (1024 * 1024));

    auto fd = open_for_reading(path);
    if (!fd) return core::err(fmt::format("Failed to read '{}': {}", path, fd.error()));
    struct stat now {};
    if (::fstat(fd->get(), &now) != 0) return core::err(fmt::format("Failed to read '{}': {}", path, core::errno_text(errno)));
    if (!S_ISREG(now.st_mode)) return core::err(fmt::format("'{}' is not a file", path));
    if (is_agent_private(fd->get())) return core::err(fmt::format("Failed to read '{}': {}", path, core::errno_text(EACCES)));
    if (static_cast<std::uint64_t>(now.st_size) > cap)
        return core::err(fmt::format("Failed to read '{}': {}", path, core::errno_text(EFBIG)));

    auto bytes = read_capped(fd->get(), static_cast<std::uint64_t>(now.st_size), cap);
    if (!bytes) return core::err(fmt::format("Failed to read '{}': {}", path, bytes.error()));
    fd->reset();
    PulledFile out;
    out.size = bytes->size();
    out.data = core::base64_encode(*bytes);
    return out;
}

}  // namespace

Task<void> handle_pull_files(core::AppHandlePtr, core::AppStatePtr, core::WsContext ctx, WsMessage msg) {
    const std::string id = msg.id;
    auto parsed = core::read_pull_files_payload(msg.payload);
    if (!parsed) {
        const std::string text = "Failed to parse pull_files payload: " + parsed.error();
        spdlog::error("{}", core::log_excerpt(text));
        auto reply = WsMessage::pull_files_result(id, false, {}, text);
        co_await link::send_ws_message_ctx(ctx, std::move(reply));
        co_return;
    }
    const auto& paths = parsed->files;
    {
        std::vector<std::string> quoted;
        for (auto& p : paths) quoted.push_back(core::quote_debug(p));
        spdlog::info("[{}] Pull request for {} file(s): [{}]", ctx.server_name, paths.size(), core::log_excerpt(join(quoted, ", ")));
    }

    std::vector<json> entries;
    std::vector<std::string> errors;
    // The reply holds every file at once: one budget for the whole request bounds its memory.
    std::uint64_t budget_left = core::timings().pull_files_request_bytes;
    for (const auto& path : paths) {
        auto fail = [&](std::string text) {
            spdlog::warn("{}", core::log_excerpt(text));
            errors.push_back(std::move(text));
        };
        if (!is_absolute_path(path)) {
            fail(fmt::format("Rejected relative path '{}' — only absolute paths allowed", path));
            continue;
        }
        if (has_dotdot_component(path)) {
            fail(fmt::format("Rejected path traversal in '{}'", path));
            continue;
        }
        const std::uint64_t cap = std::min(core::timings().pull_files_max_bytes, budget_left);
        auto pulled = co_await on_pool([&] { return pull_one(path, cap); });
        if (!pulled) {
            fail(fmt::format("Failed to read '{}': {}", path, kPoolFailed));
            continue;
        }
        if (!*pulled) {
            fail(pulled->error());
            continue;
        }
        auto& file = pulled->value();
        budget_left -= file.size;
        spdlog::info("[{}] Read file '{}' ({} bytes)", ctx.server_name, core::log_excerpt(path), file.size);
        json e = json::object();
        e["data"] = std::move(file.data);
        e["name"] = final_component(path).value_or("unknown");
        e["path"] = normalize_path(path);
        e["size"] = file.size;
        entries.push_back(std::move(e));
    }

    const std::string joined = join(errors, "; ");
    std::string tail;
    if (!joined.empty()) tail = ", errors: " + core::log_excerpt(joined);
    spdlog::info("[{}] Pull complete: {}/{} files read{}", ctx.server_name, entries.size(), paths.size(), tail);
    auto reply = WsMessage::pull_files_result(id, errors.empty(), std::move(entries), joined);
    co_await link::send_ws_message_ctx(ctx, std::move(reply));
}

// ---- pull_file_streamed ------------------------------------------------------------------------

namespace {

// The frames of one pull, each holding a chunk, reused from chunk to chunk: one being read, one
// hashed, one on its way out, and the rest as slack between the stages, whose pace varies from
// chunk to chunk (a write waits for room in the socket, a read for the disk). With four, one stage
// often waited for another and a 1 GiB pull took 6-17 % longer; eight cost 4 MiB more. A fresh
// chunk-sized buffer for every read would be given by the kernel a page at a time, a fault each,
// which costs a good part of the time the read and hash take.
constexpr std::size_t kFrames = 8;

// One read of up to a chunk; a length of 0 means the end of the file. The frame's buffer holds
// room for a WebSocket header, the chunk's header and its data; what is sent starts at `start`.
struct ChunkRead {
    core::Bytes frame;
    std::size_t length = 0;
    std::size_t start = core::kMaskedFrameRoom;  // the chunk's header: sent as a frame's payload
    bool masked = false;                         // from `start` on, a whole masked frame
};

constexpr std::size_t kChunkAt = core::kMaskedFrameRoom + kChunkHeaderSize;

// The data is read straight into the frame behind the room for its headers.
core::Result<ChunkRead> read_chunk(int fd, core::Bytes frame) {
    ChunkRead out{std::move(frame)};
    out.frame.resize(kChunkAt + kChunkSize);
    const ssize_t n = core::read_some(fd, out.frame.data() + kChunkAt, kChunkSize);
    if (n < 0) return core::err(core::errno_text(errno));
    out.length = static_cast<std::size_t>(n);
    out.frame.resize(kChunkAt + out.length);
    return out;
}

// Hashes a chunk that was read (in the file's order) and writes its header; with `mask`, also
// frames and masks it for a link that takes frames masked ahead (sent unmasked when no mask key
// could be had).
void seal_chunk(ChunkRead& chunk, core::Sha256& sha, std::uint32_t id_hash, std::uint32_t index, bool mask) {
    sha.update(std::span<const std::uint8_t>(chunk.frame.data() + kChunkAt, chunk.length));
    put_chunk_header(chunk.frame.data() + core::kMaskedFrameRoom, id_hash, index, static_cast<std::uint32_t>(chunk.length));
    if (!mask) return;
    if (auto start = core::mask_binary_frame(chunk.frame)) {
        chunk.start = *start;
        chunk.masked = true;
    }
}

Task<void> send_error(const core::WsContext& ctx, const std::string& id, std::string text) {
    auto m = WsMessage::pull_file_error(id, std::move(text));
    co_await link::send_ws_message_ctx(ctx, std::move(m));
}

// Opened after the start was sent; the error is the whole message.
core::Result<core::UniqueFd> open_source(const std::string& path) {
    auto fd = open_for_reading(path);
    if (!fd) return core::err(fmt::format("Failed to open '{}': {}", path, fd.error()));
    struct stat now {};
    if (::fstat(fd->get(), &now) != 0) return core::err(fmt::format("Failed to open '{}': {}", path, core::errno_text(errno)));
    if (!S_ISREG(now.st_mode)) return core::err(fmt::format("'{}' is not a regular file", path));
    if (is_agent_private(fd->get())) return core::err(fmt::format("Failed to open '{}': {}", path, core::errno_text(EACCES)));
    return fd;
}

}  // namespace

Task<void> handle_pull_file_streamed(core::AppHandlePtr, core::AppStatePtr, core::WsContext ctx, WsMessage msg) {
    const std::string id = msg.id;
    // The one failure message of a transfer; every step that fails sets it and stops.
    std::string failure;
    std::uint64_t size = 0;

    auto parsed = core::read_stream_payload(msg.payload);
    if (!parsed) {
        failure = "parse payload: " + parsed.error();
        co_await send_error(ctx, id, std::move(failure));
        co_return;
    }
    const std::string path = parsed->file_path;
    if (!is_absolute_path(path)) {
        failure = fmt::format("Rejected relative path '{}' — only absolute paths allowed", path);
    } else if (has_dotdot_component(path)) {
        failure = fmt::format("Rejected path traversal in '{}'", path);
    } else {
        auto st = co_await on_pool([&] { return stat_following(path); });
        if (!st) {
            failure = fmt::format("Cannot access '{}': {}", path, kPoolFailed);
        } else if (!*st) {
            failure = fmt::format("Cannot access '{}': {}", path, st->error());
        } else if (!S_ISREG((*st)->st_mode)) {
            failure = fmt::format("'{}' is not a regular file", path);
        } else {
            size = static_cast<std::uint64_t>((*st)->st_size);
        }
    }
    if (!failure.empty()) {
        co_await send_error(ctx, id, std::move(failure));
        co_return;
    }

    const std::uint32_t chunks = expected_chunk_count(size);
    const std::uint32_t id_hash = fnv1a32(id);
    spdlog::info("[{}] Streaming pull '{}': {} bytes in {} chunks (id_hash={})", ctx.server_name, core::log_excerpt(path), size,
                 chunks, id_hash);

    // Frames only make sense to the session that saw the start: remember which link that was.
    const auto start_link = ctx.write_half->generation();
    auto start = WsMessage::pull_file_start(id, final_component(path).value_or("unknown"), normalize_path(path), size,
                                            chunks, kChunkSize, id_hash);
    co_await link::send_ws_message_ctx(ctx, std::move(start));

    auto opened = co_await on_pool([&] { return open_source(path); });
    if (!opened) {
        failure = fmt::format("Failed to open '{}': {}", path, kPoolFailed);
    } else if (!*opened) {
        failure = opened->error();
    }
    if (!failure.empty()) {
        co_await send_error(ctx, id, std::move(failure));
        co_return;
    }
    const core::UniqueFd fd = std::move(opened->value());
    // A link that would otherwise mask each frame on the runtime thread gets them masked on the pool.
    const bool mask = ctx.write_half->takes_masked_binary(start_link);

    // Chunks are read, hashed and sent in three stages, a frame or so apart: the read on one pool
    // job, the hash on another, the send on the runtime thread. Stages that waited for each other
    // at every chunk would take as long as their sum; apart, only the slowest one counts. A frame
    // that has been sent goes back to the reader.
    core::Sha256 sha;
    std::uint32_t index = 0;
    std::uint64_t sent = 0;
    using Chunk = std::optional<core::Result<ChunkRead>>;  // nothing: the pool job failed
    core::AsyncQueue<core::Bytes> spare(kFrames);
    core::AsyncQueue<Chunk> filled(kFrames);  // read, not yet hashed
    core::AsyncQueue<Chunk> ready(kFrames);  // hashed and framed
    for (std::size_t i = 0; i < kFrames; ++i) spare.push_now(core::Bytes{});
    // Each stage's pool job takes every frame there is for it, one after another, and hands each
    // on as it is done: a job per chunk would wait for the runtime thread (busy sending) before
    // the next could start. The job ends when nothing is left for it; the next starts when
    // something comes. One job of a stage runs at a time, so the hash sees the chunks in order.
    // A chunk that failed, and the end of the file (length 0), end each stage after it is passed on.
    auto last = [](const Chunk& c) { return !c || !*c || (*c)->length == 0; };
    bool read_all = false;    // only touched by the reader's job, then by its task
    bool hashed_all = false;  // the same for the hash's
    std::uint32_t hashed = 0;  // chunks hashed: the next one's index
    auto read_free_frames = [&] {
        while (!filled.closed()) {
            auto frame = spare.try_pop();
            if (!frame) return;
            Chunk chunk(read_chunk(fd.get(), std::move(*frame)));
            read_all = last(chunk);
            filled.push_now(std::move(chunk));
            if (read_all) return;
        }
    };
    auto hash_read_frames = [&] {
        while (!ready.closed()) {
            auto chunk = filled.try_pop();
            if (!chunk) return;
            hashed_all = last(*chunk);
            if (!hashed_all) seal_chunk(***chunk, sha, id_hash, hashed++, mask);
            ready.push_now(std::move(*chunk));
            if (hashed_all) return;
        }
    };
    // A stage's task: runs the stage's job on the pool whenever there is something for it, and
    // ends after the job has passed on the last chunk, once the stage after it is closed, or when
    // the pool job failed (passed on as a failed chunk).
    auto stage = [](auto& input, core::AsyncQueue<Chunk>& output, const bool& finished, auto& job) -> Task<void> {
        while (!finished) {
            co_await input.wait_ready();
            if (output.closed()) co_return;
            if (!co_await on_pool([&] {
                    job();
                    return true;
                })) {
                output.push_now(Chunk{});
                co_return;
            }
        }
    };
    auto consume = [&]() -> Task<void> {
        for (;;) {
            co_await ready.wait_ready();
            auto chunk = ready.try_pop();
            if (!chunk) break;  // only this side closes the queue: never empty here
            if (!*chunk) {
                failure = fmt::format("Read error at chunk {}: {}", index, kPoolFailed);
                break;
            }
            if (!**chunk) {
                failure = fmt::format("Read error at chunk {}: {}", index, (*chunk)->error());
                break;
            }
            const std::size_t n = (**chunk)->length;
            if (n == 0) break;
            const ChunkRead& c = ***chunk;
            auto sent_ok = co_await link::send_ws_binary_ctx(ctx, core::ByteView(c.frame).subspan(c.start), start_link, c.masked);
            if (!sent_ok) {
                failure = fmt::format("Send failed at chunk {}: {}", index, sent_ok.error());
                break;
            }
            ++index;
            sent += n;
            spare.push_now(std::move((**chunk)->frame));
        }
        ready.close();
        filled.close();
        spare.close();
    };
    using namespace boost::asio::experimental::awaitable_operators;
    co_await (stage(spare, filled, read_all, read_free_frames) && stage(filled, ready, hashed_all, hash_read_frames) &&
              consume());
    if (!failure.empty()) {
        co_await send_error(ctx, id, std::move(failure));
        co_return;
    }

    const std::string digest = sha.finish_hex();
    spdlog::info("[{}] Streaming pull complete: {} bytes, sha256={}", ctx.server_name, sent, digest);
    auto done = WsMessage::pull_file_done(id, digest, sent);
    co_await link::send_ws_message_ctx(ctx, std::move(done));
}

}  // namespace vorn::commands
