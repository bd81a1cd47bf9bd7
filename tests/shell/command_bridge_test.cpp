// The bridge answers every call exactly once: normal bodies, failing and throwing ones, and calls
// whose task never got to run.
#include "shell/command_bridge.hpp"
#include "shell_fixture.hpp"

namespace vorn::test {
namespace {

using nlohmann::json;
using namespace vorn::core;
using namespace vorn::shell;

struct Answers {
    std::mutex m;
    std::vector<CommandAnswer> got;
    AnswerSink sink() {
        return [this](const CommandAnswer& a) {
            std::lock_guard lk(m);
            got.push_back(a);
        };
    }
    std::size_t size() {
        std::lock_guard lk(m);
        return got.size();
    }
};

WindowCommandTable table() {
    WindowCommandTable t;
    t.push_back({"ok_task", TaskCommand([](json a) -> Task<CommandAnswer> { co_return a; })});
    t.push_back({"throw_task", TaskCommand([](json) -> Task<CommandAnswer> {
                     throw std::runtime_error("kaboom");
                     co_return json(nullptr);
                 })});
    t.push_back({"throw_main", MainThreadCommand([](const json&) -> CommandAnswer { throw std::runtime_error("main kaboom"); })});
    t.push_back({"main", MainThreadCommand([](const json& a) -> CommandAnswer { return a; })});
    t.push_back({"main", MainThreadCommand([](const json&) -> CommandAnswer { return json("second"); })});
    return t;
}

class Bridge : public ShellTest {};

TEST_F(Bridge, EveryCallGetsExactlyOneAnswer) {
    CommandBridge bridge(table(), io_.get_executor());
    Answers a;
    bridge.call("main", json{{"x", 1}}, a.sink());
    ASSERT_EQ(a.size(), 1u);  // main-thread bodies answer before the call returns
    EXPECT_EQ(a.got[0].value(), json({{"x", 1}}));  // the first entry of a name wins

    bridge.call("throw_main", json::object(), a.sink());
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a.got[1].error(), "Command throw_main failed: main kaboom");

    bridge.call("ok_task", json{{"y", 2}}, a.sink());
    bridge.call("throw_task", json::object(), a.sink());
    ASSERT_TRUE(eventually([&] { return a.size() == 4; }));
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(a.size(), 4u);
    std::vector<std::string> texts;
    for (std::size_t i = 2; i < 4; ++i) texts.push_back(a.got[i].ok() ? a.got[i].value().dump() : a.got[i].error());
    std::sort(texts.begin(), texts.end(), [](const std::string& x, const std::string& y) { return x.front() == '{' && y.front() != '{'; });
    EXPECT_EQ(texts[0], R"({"y":2})");
    EXPECT_TRUE(texts[1].starts_with("task ")) << texts[1];
    EXPECT_TRUE(texts[1].ends_with(R"(panicked with message "kaboom")")) << texts[1];
}

TEST(BridgeWithoutRuntime, ACallWhoseTaskNeverRanIsStillAnswered) {
    Answers a;
    {
        boost::asio::io_context io;
        CommandBridge bridge(table(), io.get_executor());
        bridge.call("ok_task", json::object(), a.sink());
        EXPECT_EQ(a.size(), 0u);
    }  // the runtime goes away with the task unrun
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a.got[0].error(), "Command ok_task was cancelled");
}

}  // namespace
}  // namespace vorn::test
