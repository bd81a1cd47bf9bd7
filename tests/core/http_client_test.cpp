// The runtime's HTTP client against a raw loopback peer that misbehaves on purpose.
#include "core/http_client.hpp"
#include "peers/http_peer.hpp"
#include "support/async_test.hpp"
#include "support/peak_memory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace vorn::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

core::HttpRequest get(const HttpPeer& peer, std::chrono::milliseconds limit = 20s) {
    core::HttpRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/health";
    r.limit = limit;
    return r;
}

std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

TEST(HttpClient, HeaderFailuresAndBodyFailuresAreToldApart) {
    struct Case {
        const char* name;
        HttpPeer::Reply reply;
        bool answered;
        bool body_failed;
        std::string text;  // of whichever failed
    };
    const std::string body = R"({"status":"ok"})";
    Case cases[] = {
        {"whole answer", {200, body}, true, false, ""},
        {"error status with its body", {500, body}, true, false, ""},
        {"body cut after the headers", {200, body, "application/json", false, false, false, 4}, true, true,
         "Transferred a partial file"},
        {"error status, body cut", {404, body, "application/json", false, false, false, 0}, true, true,
         "Transferred a partial file"},
        {"nothing at all", {200, "", "application/json", true}, false, false, "Timeout was reached"},
    };
    for (auto& c : cases) {
        HttpPeer peer(c.reply);
        auto r = run_async(core::http_request(get(peer, 1500ms)));
        EXPECT_EQ(r.answered(), c.answered) << c.name;
        EXPECT_EQ(r.body_error.has_value(), c.body_failed) << c.name;
        if (c.answered) {
            EXPECT_EQ(r.response.status, c.reply.status) << c.name;
        } else {
            EXPECT_EQ(r.error.text, c.text) << c.name;
        }
        if (c.body_failed) {
            EXPECT_EQ(r.body_error->text, c.text) << c.name;
        } else if (c.answered) {
            EXPECT_EQ(r.response.body, body) << c.name;
        }
    }
}

TEST(HttpClient, ABodyOverItsBoundEndsTheTransferWithoutHoldingIt) {
    HttpPeer::Reply big;
    big.stream_bytes = 256u << 20;
    HttpPeer peer(big);
    auto req = get(peer);
    req.max_body = 1u << 20;
    const long before = peak_rss_kib(true);
    auto r = run_async(core::http_request(req));
    const long grown = peak_rss_kib() - before;
    ASSERT_TRUE(r.answered());
    ASSERT_TRUE(r.body_error);
    EXPECT_EQ(r.body_error->kind, core::HttpError::Kind::too_large);
    EXPECT_EQ(r.body_error->text, "answer larger than 1048576 bytes");
    EXPECT_TRUE(r.response.body.empty() || r.response.body.size() <= req.max_body);
    EXPECT_LT(grown, 32 * 1024) << "peak grew by " << grown << " KiB";

    // Exactly at the bound passes.
    big.stream_bytes = 1u << 20;
    peer.set_reply(big);
    auto exact = run_async(core::http_request(req));
    ASSERT_TRUE(exact.complete());
    EXPECT_EQ(exact.response.body.size(), 1u << 20);
}

TEST(HttpClient, AHeadersOnlyRequestEndsAtTheHeadersOfAStalledAnswer) {
    HttpPeer::Reply stall{200, "never sent"};
    stall.stall_after_headers = true;
    HttpPeer peer(stall);
    auto req = get(peer, 60s);
    req.headers_only = true;
    auto r = run_async(core::http_request(req));
    ASSERT_TRUE(r.complete());
    EXPECT_EQ(r.response.status, 200);
    // The peer counts the answer as held once its headers are written, which may come just after
    // the client has read them.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (peer.held() != 1u && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(peer.held(), 1u) << "the body was never sent, and the request did not wait for it";
}

TEST(HttpClient, ASinkTakesTheBodyAndCanStopIt) {
    HttpPeer peer({200, "abcdefgh"});
    auto req = get(peer);
    std::string seen;
    req.sink = [&](std::string_view piece) -> std::optional<std::string> {
        seen.append(piece);
        return std::nullopt;
    };
    auto r = run_async(core::http_request(req));
    ASSERT_TRUE(r.complete());
    EXPECT_EQ(seen, "abcdefgh");
    EXPECT_TRUE(r.response.body.empty());

    req.sink = [](std::string_view) -> std::optional<std::string> { return "disk full"; };
    auto stopped = run_async(core::http_request(req));
    ASSERT_TRUE(stopped.answered());
    ASSERT_TRUE(stopped.body_error);
    EXPECT_EQ(stopped.body_error->text, "disk full");
}

TEST(HttpClient, PlainRequestsFollowNoRedirectAndHttpsOnlyRefusesHttp) {
    HttpPeer target({200, "moved here"});
    HttpPeer::Reply moved{302, ""};
    moved.location = "http://127.0.0.1:" + std::to_string(target.port()) + "/health";
    HttpPeer peer(moved);
    auto r = run_async(core::http_request(get(peer)));
    ASSERT_TRUE(r.complete());
    EXPECT_EQ(r.response.status, 302);

    auto req = get(peer);
    req.https_only = true;
    auto refused = run_async(core::http_request(req));
    EXPECT_FALSE(refused.answered());
    EXPECT_EQ(refused.error.text, "Unsupported protocol");
    EXPECT_EQ(peer.requests().size(), 1u) << "only the plain request's";
    EXPECT_TRUE(target.requests().empty());
}

// Requests wait on the runtime: many at once to a peer that never answers are all in flight
// together, with no thread added, and a cancelled one ends its transfer.
TEST(HttpClient, WaitingRequestsHoldNoThreadAndEndWhenCancelled) {
    HttpPeer peer({200, "", "application/json", true});
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread runtime([&] { io.run(); });
    // The pool exists before the count, as it would in the agent.
    (void)core::blocking_pool();
    const auto threads_before = thread_count();

    constexpr int kRequests = 32;
    std::vector<std::future<std::optional<core::HttpResult>>> pending;
    for (int i = 0; i < kRequests; ++i)
        pending.push_back(spawn_future(io, core::with_timeout(60s, core::http_request(get(peer, 60s)))));
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (peer.held() < kRequests && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(peer.held(), static_cast<std::size_t>(kRequests)) << "every request reached the peer at once";
    EXPECT_EQ(thread_count(), threads_before);

    auto cancelled = spawn_future(io, core::with_timeout(50ms, core::http_request(get(peer, 60s))));
    EXPECT_FALSE(cancelled.get()) << "the time-out of the caller ends the request";

    io.stop();
    runtime.join();
}

}  // namespace
}  // namespace vorn::test
