// A streamed pull end to end: the real link to a loopback WebSocket server (ws and wss), which
// reassembles the chunk frames and checks their SHA-256 against pull_file_done and the file.
#include "commands/file_handler.hpp"
#include "commands/request_handlers.hpp"
#include "link/link_harness.hpp"
#include "support/text_helpers.hpp"

#include <openssl/evp.h>

#include <fstream>
#include <mutex>

namespace vorn::commands {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using test::sha256_hex;

std::uint32_t be32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

// What the server side made of one transfer.
struct Received {
    std::mutex m;
    bool done = false;
    std::string verdict;  // empty when every check held
    std::string data;
    json done_payload;
};

// The server's side: on pull_file_done, reassemble the frames of the transfer and check them.
void verify_on_done(test::WsPeer& peer, std::size_t conn, const std::string& text, Received& got) {
    auto msg = json::parse(text);
    if (msg["type"] != "pull_file_done" && msg["type"] != "pull_file_error") return;
    std::string verdict, data;
    std::optional<std::uint32_t> id_hash;
    std::uint32_t next_index = 0;
    for (const auto& f : peer.frames(conn)) {
        if (f.kind == test::PeerFrame::Kind::text) {
            auto j = json::parse(f.data);
            if (j["type"] == "pull_file_start") id_hash = j["payload"]["idHash"].get<std::uint32_t>();
            continue;
        }
        if (f.kind != test::PeerFrame::Kind::binary) continue;
        if (!id_hash) verdict += "frame before pull_file_start; ";
        if (f.data.size() < 12 || be32(f.data, 8) != f.data.size() - 12) verdict += "bad length field; ";
        if (id_hash && be32(f.data, 0) != *id_hash) verdict += "wrong idHash; ";
        if (be32(f.data, 4) != next_index++) verdict += "chunk index out of order; ";
        data.append(f.data, 12);
    }
    if (msg["type"] == "pull_file_error") verdict += "transfer failed: " + msg["payload"]["error"].get<std::string>();
    else if (msg["payload"]["sha256"] != sha256_hex(data)) verdict += "sha256 does not match the frames; ";
    else if (msg["payload"]["totalBytes"] != data.size()) verdict += "totalBytes does not match the frames; ";
    std::lock_guard lk(got.m);
    got.verdict = verdict;
    got.data = std::move(data);
    got.done_payload = msg["payload"];
    got.done = true;
}

class StreamEndToEnd : public test::LinkHarness, public ::testing::WithParamInterface<bool> {
protected:
    StreamEndToEnd() {
        timings_.idle_wait = 30s;  // no keepalive traffic in the middle of the frames
        timings_.stale_limit = 60s;
    }
    void SetUp() override {
        LinkHarness::SetUp();
        set_handlers(commands::request_handlers(state_, commands::Services{}));
        dir_ = fs::temp_directory_path() / ("vorn-e2e-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        LinkHarness::TearDown();
        fs::remove_all(dir_);
    }
    fs::path dir_;
};

TEST_P(StreamEndToEnd, PeerReassemblesAndVerifiesTheFile) {
    const bool tls = GetParam();
    std::optional<test::TestCa> ca;
    test::WsPeer::Options o;
    if (tls) {
        ca.emplace(dir_ / "ca");
        ::setenv("SSL_CERT_FILE", ca->ca_cert.c_str(), 1);
        o.tls = true;
        o.cert = ca->server_cert;
        o.key = ca->server_key;
    }
    test::WsPeer peer(o);
    Received got;
    peer.on_text([&](test::WsPeer& p, std::size_t conn, const std::string& text) { verify_on_done(p, conn, text, got); });

    // Several whole chunks and a short tail.
    std::string content((8u << 20) + 12345, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
    const fs::path file = dir_ / "payload.bin";
    std::ofstream(file, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));

    start_loop(server(tls ? peer.url("localhost") : peer.url()));
    ASSERT_TRUE(peer.wait_texts(0, 1));  // auth
    peer.send_text(0, json{{"type", "pull_file_streamed"}, {"id", "e2e-1"}, {"payload", {{"filePath", file.string()}}}}.dump());
    ASSERT_TRUE(peer.wait_until([&] {
        std::lock_guard lk(got.m);
        return got.done;
    }, 30s));

    std::lock_guard lk(got.m);
    EXPECT_EQ(got.verdict, "");
    EXPECT_EQ(got.done_payload["sha256"], sha256_hex(content));
    EXPECT_EQ(got.done_payload["totalBytes"], content.size());
    EXPECT_TRUE(got.data == content);
    // Frames are counted as sent like text messages.
    auto conn = connection();
    ASSERT_TRUE(conn);
    EXPECT_GE(conn->stats->read_blocking()->messages_sent, 2u + 9u);
    if (tls) ::unsetenv("SSL_CERT_FILE");
}

INSTANTIATE_TEST_SUITE_P(Links, StreamEndToEnd, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? std::string("wss") : std::string("ws"); });

}  // namespace
}  // namespace vorn::commands
