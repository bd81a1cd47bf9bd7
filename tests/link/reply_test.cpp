#include "link_harness.hpp"

#include "link/reply.hpp"
#include "support/recording_writer.hpp"

#include <nlohmann/json.hpp>

#include <regex>

using namespace vorn;
using namespace vorn::test;
using nlohmann::json;

namespace {

// A write half whose writes of the kinds asked for never finish.
class StallingWriter : public core::WsWriteHalf {
public:
    explicit StallingWriter(bool text = true, bool binary = false) : stall_text(text), stall_binary(binary) {}
    core::Task<core::Status> write_text(std::string, boost::asio::cancellation_slot stop) override {
        if (stall_text) {
            boost::asio::steady_timer hour(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
            auto [ec] = co_await hour.async_wait(
                boost::asio::bind_cancellation_slot(stop, boost::asio::as_tuple(boost::asio::use_awaitable)));
            if (ec) {
                stopped = true;
                co_return core::err(ec.message());
            }
        }
        ++texts;
        co_return core::Status{};
    }
    core::Task<core::Status> write_binary(core::ByteView) override {
        if (stall_binary) co_await core::sleep_for(std::chrono::hours(1));
        co_return core::Status{};
    }
    core::Task<core::Status> write_close() override { co_return core::Status{}; }
    void abandon(std::string reason) override {
        abandoned = true;
        abandon_reason = std::move(reason);
    }
    bool stall_text, stall_binary;
    int texts = 0;
    bool stopped = false;
    bool abandoned = false;
    std::string abandon_reason;
};

class Reply : public LinkHarness {};

TEST_F(Reply, NotConnectedIsLoggedAndCountsNothing) {
    auto ctx = core::WsContext::detached("srv-1", "Lab");
    on_runtime(link::send_ws_message_ctx(ctx, core::WsMessage::command_result("r1", true, "", "")));
    EXPECT_TRUE(logs_.contains(spdlog::level::warn, "[Lab] Cannot send WS message: not connected"));
    EXPECT_TRUE(logs_.matching("sent OK").empty());
    EXPECT_EQ(ctx.stats->read_blocking()->messages_sent, 0u);
    auto b = on_runtime(link::send_ws_binary_ctx(ctx, core::Bytes{1, 2}));
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error(), "not connected");
    EXPECT_TRUE(logs_.contains("[Lab] Cannot send WS binary frame: not connected"));
}

TEST_F(Reply, SentMessagesAreLoggedUnlessQuiet) {
    auto [ctx, w] = RecordingWriter::context("Lab");
    for (auto type : {"ping", "pong", "auth", "Ping"})
        on_runtime(link::send_ws_message_ctx(ctx, core::WsMessage::with_id(type, "i", nullptr)));
    EXPECT_EQ(logs_.matching("Sending WS message").size(), 1u);
    EXPECT_TRUE(logs_.contains("[Lab] Sending WS message: type=Ping, id=i, len=39"));
    EXPECT_TRUE(logs_.contains("[Lab] WS message sent OK: type=Ping, id=i"));
    EXPECT_EQ(w->frames().size(), 4u);
    auto b = on_runtime(link::send_ws_binary_ctx(ctx, core::Bytes{9}));
    EXPECT_TRUE(b.ok());
    EXPECT_EQ(ctx.stats->read_blocking()->messages_sent, 5u);
}

// A message sent while someone reads the counters is counted once they are free, not lost.
TEST_F(Reply, ASendWhileTheCountersAreHeldIsCountedOnceTheyAreFree) {
    auto [ctx, w] = RecordingWriter::context("Lab");
    std::future<void> sent;
    {
        auto held = ctx.stats->read_blocking();
        sent = start(link::send_ws_message_ctx(ctx, core::WsMessage::command_result("r1", true, "", "")));
        ASSERT_TRUE(eventually([&] { return w->frames().size() == 1; }));
        // Time for the count to be tried while they are held.
        (void)eventually([&] { return sent.wait_for(0s) == std::future_status::ready; }, 300ms);
        EXPECT_EQ(held->messages_sent, 0u);
    }
    ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(ctx.stats->read_blocking()->messages_sent, 1u);
}

TEST_F(Reply, FailedWriteClearsTheSlot) {
    auto [ctx, w] = RecordingWriter::context("Lab");
    w->fail_at(0, "Broken pipe");
    on_runtime(link::send_ws_message_ctx(ctx, core::WsMessage::command_result("r1", true, "", "")));
    EXPECT_TRUE(logs_.contains("[Lab] Failed to send WS message: Broken pipe"));
    EXPECT_TRUE(w->abandoned());
    EXPECT_EQ(w->abandon_reason(), "send failed: Broken pipe");
    EXPECT_FALSE(ctx.write_half->attached());
    auto b = on_runtime(link::send_ws_binary_ctx(ctx, core::Bytes{1}));
    EXPECT_EQ(b.error(), "not connected");
}

TEST_F(Reply, TimeOutClearsOnlyWhenNoOtherSenderHoldsTheSlot) {
    timings_.text_send_limit = 100ms;
    core::set_timings(timings_);
    // Own write hangs, nobody else waiting: cleared.
    {
        auto ctx = core::WsContext::detached("srv-1", "Lab");
        auto w = std::make_shared<StallingWriter>();
        ctx.write_half->attach_blocking(w);
        on_runtime(link::send_ws_message_ctx(ctx, core::WsMessage::command_result("r1", true, "", "")));
        EXPECT_TRUE(logs_.contains(
            "[Lab] WS send timed out after 10s — socket likely dead, clearing sender (type=command_result, id=r1)"));
        EXPECT_FALSE(ctx.write_half->attached());
        EXPECT_TRUE(w->abandoned);
        EXPECT_EQ(w->abandon_reason, "send timed out");
    }
    // A binary send holds the slot the whole time: left as it was.
    {
        auto ctx = core::WsContext::detached("srv-1", "Lab");
        auto w = std::make_shared<StallingWriter>(false, true);
        ctx.write_half->attach_blocking(w);
        // The stalled send outlives this block: it gets its own copy of the context.
        auto stalled = [](core::WsContext c) -> core::Task<void> {
            core::Bytes one(1, 1);
            (void)co_await link::send_ws_binary_ctx(c, one);
        };
        boost::asio::co_spawn(io_, stalled(ctx), boost::asio::detached);
        on_runtime(link::send_ws_message_ctx(ctx, core::WsMessage::command_result("r2", true, "", "")));
        EXPECT_TRUE(logs_.contains(
            "[Lab] WS send timed out after 10s — socket likely dead, clearing sender (type=command_result, id=r2)"));
        EXPECT_TRUE(ctx.write_half->attached());
        EXPECT_FALSE(w->abandoned);
        EXPECT_EQ(w->texts, 0);
    }
}

// A sender that is cancelled (a request that ends with its link) stops its write at once rather
// than at the send's own limit, and the write's failure ends the link.
TEST_F(Reply, CancellingTheSenderStopsItsWrite) {
    auto ctx = core::WsContext::detached("srv-1", "Lab");
    auto w = std::make_shared<StallingWriter>();
    ctx.write_half->attach_blocking(w);
    auto sent = spawn_future(io_, core::with_timeout(50ms, ctx.write_half->send_text("{}", 1h)));
    ASSERT_EQ(sent.wait_for(10s), std::future_status::ready) << "the write went on after its sender was cancelled";
    EXPECT_FALSE(sent.get().has_value());
    EXPECT_TRUE(w->stopped);
    EXPECT_FALSE(ctx.write_half->attached());
    EXPECT_EQ(w->abandon_reason, "send failed: Operation canceled");
}

TEST_F(Reply, BinaryWriteThatRunsOutOfTimeFailsAndEndsTheLink) {
    timings_.binary_send_limit = 100ms;
    core::set_timings(timings_);
    auto ctx = core::WsContext::detached("srv-1", "Lab");
    auto w = std::make_shared<StallingWriter>(false, true);
    ctx.write_half->attach_blocking(w);
    auto r = on_runtime(link::send_ws_binary_ctx(ctx, core::Bytes{1, 2, 3}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "ws send failed: write timed out");
    EXPECT_TRUE(logs_.contains(spdlog::level::err, "[Lab] Failed to send WS binary frame: write timed out"));
    EXPECT_TRUE(w->abandoned);
    EXPECT_FALSE(ctx.write_half->attached());
    EXPECT_EQ(ctx.stats->read_blocking()->messages_sent, 0u);
}

TEST_F(Reply, LateReplyGoesOutOnTheNextLinkOnly) {
    core::ServerConnection conn("srv-1");
    const auto copy = core::WsContext::for_connection(conn, "Lab");
    auto first = std::make_shared<RecordingWriter>();
    auto started_on = conn.write_half->attach_blocking(first);
    ASSERT_TRUE(started_on);
    on_runtime(conn.write_half->detach("link ended"));
    // Between two links: not sent, not counted.
    on_runtime(link::send_ws_message_ctx(copy, core::WsMessage::command_result("late", true, "", "")));
    EXPECT_TRUE(logs_.contains("[Lab] Cannot send WS message: not connected"));
    EXPECT_EQ(conn.stats->read_blocking()->messages_sent, 0u);

    auto next = std::make_shared<RecordingWriter>();
    conn.write_half->attach_blocking(next);
    on_runtime(link::send_ws_message_ctx(copy, core::WsMessage::command_result("late", true, "", "")));
    ASSERT_EQ(next->text_messages().size(), 1u);
    EXPECT_EQ(next->text_messages()[0]["id"], "late");
    EXPECT_EQ(conn.stats->read_blocking()->messages_sent, 1u);
    // A sender bound to the first link reaches no other.
    auto b = on_runtime(link::send_ws_binary_ctx(copy, core::Bytes{1}, *started_on));
    EXPECT_EQ(b.error(), "not connected");
    EXPECT_EQ(next->frames().size(), 1u);
    EXPECT_TRUE(first->frames().empty());
}

class Requests : public LinkHarness {
protected:
    std::vector<json> run(const std::string& type) {
        link::RequestHandlers h;
        auto boom = [](core::AppHandlePtr, core::AppStatePtr, core::WsContext, core::WsMessage) -> core::Task<void> {
            throw std::runtime_error("disk \"on fire\"");
            co_return;
        };
        h.command = h.send_files = h.pull_files = h.pull_file_streamed = boom;
        set_handlers(h);
        auto [ctx, w] = RecordingWriter::context("Lab");
        on_runtime(link::handle_text_message(env_, ctx, json{{"type", type}, {"id", "q1"}, {"payload", {}}}.dump()));
        eventually([&] { return !w->frames().empty(); });
        return w->text_messages();
    }
};

TEST_F(Requests, EachKindAnswersItsHandlersCrash) {
    struct Case {
        const char* type;
        const char* reply_type;
        const char* prefix;
        const char* log_prefix;
    } cases[] = {
        {"command", "command_result", "Internal error: command handler panicked: ", "Command task panicked: "},
        {"send_files", "send_files_result", "Internal error: send_files panicked: ", "send_files task panicked: "},
        {"pull_files", "pull_files_result", "Internal error: pull_files panicked: ", "pull_files task panicked: "},
        {"pull_file_streamed", "pull_file_error", "Internal error: pull_file_streamed panicked: ",
         "pull_file_streamed task panicked: "},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.type);
        logs_.clear();
        auto out = run(c.type);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0]["type"], c.reply_type);
        EXPECT_EQ(out[0]["id"], "q1");
        EXPECT_EQ(out[0]["payload"]["success"], false);
        std::string e = out[0]["payload"]["error"];
        EXPECT_TRUE(std::regex_match(e, std::regex(std::string(c.prefix) +
                                                   R"(task \d+ panicked with message "disk \\"on fire\\"")")))
            << e;
        EXPECT_EQ(logs_.matching(c.log_prefix).size(), 1u);
    }
    auto out = run("command");
    EXPECT_EQ(out[0]["payload"]["output"], "");
}

TEST_F(Requests, CommandsRunConcurrentlyWhilePingsAreAnsweredAtOnce) {
    link::RequestHandlers h;
    h.command = [](core::AppHandlePtr, core::AppStatePtr, core::WsContext ctx, core::WsMessage m) -> core::Task<void> {
        auto args = m.payload["args"];
        co_await core::sleep_for(std::chrono::milliseconds(args["ms"].get<int>()));
        co_await link::send_ws_message_ctx(ctx, core::WsMessage::command_result(m.id, true, "done", ""));
    };
    set_handlers(h);
    WsPeer peer;
    start_loop(server(peer.url()));
    ASSERT_TRUE(peer.wait_texts(0, 1));
    peer.send_text(0, R"({"type":"command","id":"slow","payload":{"app":"shell","command":"x","args":{"ms":400}}})");
    peer.send_text(0, R"({"type":"command","id":"fast","payload":{"app":"shell","command":"x","args":{"ms":100}}})");
    peer.send_text(0, R"({"type":"ping","id":"pp"})");
    std::vector<std::string> ids;
    ASSERT_TRUE(peer.wait_until([&] {
        ids.clear();
        for (auto& t : peer.texts(0)) {
            auto j = json::parse(t);
            if (j["type"] != "ping" && j["type"] != "auth") ids.push_back(j["id"]);  // keepalives may interleave
        }
        return ids.size() >= 3;
    }));
    EXPECT_EQ(ids, (std::vector<std::string>{"pp", "fast", "slow"}));
}

}  // namespace
