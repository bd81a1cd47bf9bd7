// pull_file_streamed against a recording link: frames byte for byte, the refusals, a link that
// fails or reconnects in the middle.
#include "commands/file_handler.hpp"
#include "commands/source_file.hpp"
#include "file_fixture.hpp"
#include "support/text_helpers.hpp"

#include <boost/asio/detached.hpp>
#include <openssl/evp.h>
#include <sys/stat.h>

namespace vorn::commands {
namespace {

using nlohmann::json;
using test::write_file;
namespace fs = std::filesystem;
namespace asio = boost::asio;

constexpr std::uint32_t kAbcHash = 0x1A47E90B;

using test::sha256_hex;

std::string pattern_bytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 997) & 0xFF);
    return s;
}

std::vector<std::uint8_t> header(std::uint32_t hash, std::uint32_t index, std::uint32_t length) {
    std::vector<std::uint8_t> h;
    for (std::uint32_t v : {hash, index, length})
        for (int s = 24; s >= 0; s -= 8) h.push_back(static_cast<std::uint8_t>(v >> s));
    return h;
}

// A recording link with hooks for what a real link does around a failure or a reconnect.
class HookedWriter : public test::RecordingWriter {
public:
    std::function<void()> on_abandon;
    std::function<void(std::size_t)> after_binary;  // called with the number of frames written so far

    core::Task<core::Status> write_binary(core::ByteView bytes) override {
        auto st = co_await RecordingWriter::write_binary(bytes);
        if (st.ok() && after_binary) after_binary(++binaries_);
        co_return st;
    }
    void abandon(std::string reason) override {
        RecordingWriter::abandon(reason);
        if (on_abandon) on_abandon();
    }

private:
    std::size_t binaries_ = 0;
};

// Puts `next` into the slot once the current holder lets go, as the next link of the same loop
// would.
void install_later(asio::io_context& io, std::shared_ptr<core::LinkSlot> slot,
                   std::shared_ptr<core::WsWriteHalf> next) {
    asio::co_spawn(
        io,
        [slot, next]() -> core::Task<void> {
            co_await slot->attach(next);
        },
        asio::detached);
}

class StreamedPull : public test::FileTest {
protected:
    void stream(const std::string& path, const std::string& id = "abc") {
        run(handle_pull_file_streamed(app_, state_, ctx_, request("pull_file_streamed", {{"filePath", path}}, id)));
    }
    void use_writer(std::shared_ptr<test::RecordingWriter> w) {
        writer_ = w;
        ctx_.write_half->attach_blocking(w);
    }
};

TEST_F(StreamedPull, FramesByteForByte) {
    for (std::size_t size : {std::size_t(0), std::size_t(1) << 20, (std::size_t(1) << 20) + 1}) {
        fresh_link();
        const std::string content = pattern_bytes(size);
        const fs::path file = root_ / "data\\set.bin";
        write_file(file, content);
        stream(file.string());

        const auto frames = writer_->frames();
        const std::uint32_t chunks = size == 0 ? 0 : size == (1u << 20) ? 1 : 2;
        ASSERT_EQ(frames.size(), chunks + 2u) << size;
        ASSERT_FALSE(frames.front().binary);
        EXPECT_EQ(frames.front().text,
                  R"({"type":"pull_file_start","id":"abc","payload":{"chunkSize":1048576,"chunks":)" +
                      std::to_string(chunks) + R"(,"idHash":440920331,"name":"data\\set.bin","path":")" +
                      (root_ / "data/set.bin").string() + R"(","size":)" + std::to_string(size) + "}}");
        std::size_t offset = 0;
        for (std::uint32_t i = 0; i < chunks; ++i) {
            const auto& f = frames[1 + i];
            ASSERT_TRUE(f.binary);
            const std::uint32_t len = static_cast<std::uint32_t>(std::min<std::size_t>(1u << 20, size - offset));
            auto want = header(kAbcHash, i, len);
            want.insert(want.end(), content.begin() + static_cast<long>(offset),
                        content.begin() + static_cast<long>(offset + len));
            EXPECT_TRUE(f.bytes == want) << "size " << size << " frame " << i;
            offset += len;
        }
        EXPECT_EQ(frames.back().text, R"({"type":"pull_file_done","id":"abc","payload":{"sha256":")" +
                                          sha256_hex(content) + R"(","success":true,"totalBytes":)" +
                                          std::to_string(size) + "}}");
        EXPECT_TRUE(logs_.contains(spdlog::level::info,
                                   fmt::format("[Lab] Streaming pull '{}': {} bytes in {} chunks (id_hash=440920331)",
                                               file.string(), size, chunks)));
        EXPECT_TRUE(logs_.contains(spdlog::level::info, fmt::format("[Lab] Streaming pull complete: {} bytes, sha256={}",
                                                                    size, sha256_hex(content))));
    }
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(StreamedPull, RefusalsBeforeTheStartSendOnlyTheError) {
    const fs::path d = root_ / "src";
    fs::create_directories(d / "folder");
    ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
    const std::string D = d.string();
    const std::pair<std::string, std::string> cases[] = {
        {"rel/a.bin", "Rejected relative path 'rel/a.bin' — only absolute paths allowed"},
        {"C:\\big.iso", "Rejected relative path 'C:\\big.iso' — only absolute paths allowed"},
        {D + "/../src/x", "Rejected path traversal in '" + D + "/../src/x'"},
        {D + "/missing", "Cannot access '" + D + "/missing': No such file or directory"},
        {D + "/folder", "'" + D + "/folder' is not a regular file"},
        {D + "/fifo", "'" + D + "/fifo' is not a regular file"},
        {D + std::string("/x\0y", 4), "Cannot access '" + D + std::string("/x\0y", 4) + "': Invalid argument"},
    };
    for (const auto& [path, error] : cases) {
        fresh_link();
        stream(path);
        const auto frames = writer_->frames();
        ASSERT_EQ(frames.size(), 1u) << path;
        EXPECT_EQ(frames[0].json(), (json{{"type", "pull_file_error"},
                                          {"id", "abc"},
                                          {"payload", {{"error", error}, {"success", false}}}}))
            << path;
    }
    fresh_link();
    run(handle_pull_file_streamed(app_, state_, ctx_, request("pull_file_streamed", "/just/a/path", "abc")));
    ASSERT_EQ(writer_->frames().size(), 1u);
    const std::string text = writer_->frames()[0].json()["payload"]["error"];
    EXPECT_TRUE(text.starts_with("parse payload: ")) << text;
    EXPECT_NE(text.find("struct StreamPayload"), std::string::npos) << text;
}

TEST_F(StreamedPull, AgentsOwnConfigurationFailsAfterTheStart) {
    fs::create_directories(home_ / ".vorn");
    write_file(home_ / ".vorn" / "config.json", R"({"servers":[]})");
    fs::create_symlink(home_ / ".vorn", root_ / "cfg");
    const std::string p = (root_ / "cfg" / "config.json").string();
    stream(p);
    const auto msgs = writer_->text_messages();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0]["type"], "pull_file_start");
    EXPECT_EQ(msgs[1]["payload"]["error"], "Failed to open '" + p + "': Permission denied");
    EXPECT_EQ(writer_->frames().size(), 2u);
}

TEST_F(StreamedPull, AFailedReadEndsTheTransferWithTheError) {
    // The kernel shows a process's memory as a regular file whose read at offset 0 fails (nothing
    // is mapped there): the failure passes the read and the hash and reaches the sender as the
    // one error, with no frame.
    stream("/proc/self/mem");
    const auto frames = writer_->frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].json()["type"], "pull_file_start");
    EXPECT_EQ(frames[1].text, R"({"type":"pull_file_error","id":"abc","payload":{"error":"Read error at chunk 0: Input/output error","success":false}})");
}

TEST_F(StreamedPull, FailedFrameStopsTheTransfer) {
    const std::string content = pattern_bytes((3u << 20) + 7);
    write_file(root_ / "big.bin", content);
    // Attempt 0 is the start, attempts 1.. the frames: chunk 2 fails.
    auto a = std::make_shared<HookedWriter>();
    auto b = std::make_shared<test::RecordingWriter>();
    a->fail_at(3, "broken pipe");
    a->on_abandon = [&] { install_later(io_, ctx_.write_half, b); };
    use_writer(a);
    stream((root_ / "big.bin").string());

    const auto fa = a->frames();
    ASSERT_EQ(fa.size(), 3u);  // start, chunks 0 and 1
    EXPECT_TRUE(fa[1].binary && fa[2].binary);
    EXPECT_TRUE(a->abandoned());
    // The error goes out on whatever link is there afterwards; no later frame anywhere.
    const auto fb = b->frames();
    ASSERT_EQ(fb.size(), 1u);
    EXPECT_EQ(fb[0].json()["payload"], (json{{"error", "Send failed at chunk 2: ws send failed: broken pipe"}, {"success", false}}));
    EXPECT_TRUE(logs_.contains(spdlog::level::err, "[Lab] Failed to send WS binary frame: broken pipe"));
    EXPECT_FALSE(logs_.contains("[Lab] Cannot send WS binary frame: not connected"));
}

TEST_F(StreamedPull, ReconnectMidTransferStopsBeforeTheNewLinkGetsFrames) {
    write_file(root_ / "big.bin", pattern_bytes(5u << 20));
    auto a = std::make_shared<HookedWriter>();
    auto b = std::make_shared<test::RecordingWriter>();
    a->after_binary = [&](std::size_t n) {
        if (n == 2) install_later(io_, ctx_.write_half, b);
    };
    use_writer(a);
    stream((root_ / "big.bin").string());

    EXPECT_EQ(a->frames().size(), 3u);  // start, chunks 0 and 1
    const auto fb = b->frames();
    ASSERT_EQ(fb.size(), 1u);
    EXPECT_FALSE(fb[0].binary);
    EXPECT_EQ(fb[0].json()["payload"], (json{{"error", "Send failed at chunk 2: not connected"}, {"success", false}}));
}

TEST_F(StreamedPull, OpeningAFifoNeverBlocks) {
    // A FIFO put in place after the metadata check must not hold a pool thread: opening it
    // returns at once and the descriptor tells what it is.
    const fs::path fifo = root_ / "late-fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto fd = open_for_reading(fifo.string());
    ASSERT_TRUE(fd.ok()) << fd.error();
    struct stat st {};
    ASSERT_EQ(::fstat(fd->get(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace
}  // namespace vorn::commands
