#include "shell/command_bridge.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <atomic>

namespace vorn::shell {

using namespace vorn::core;

namespace {

// Holds the sink until the one answer is given; a call dropped unanswered (the runtime stopped
// under it) still gets one.
class Answer {
public:
    Answer(std::string name, AnswerSink sink) : name_(std::move(name)), sink_(std::move(sink)) {}
    ~Answer() {
        if (!answered_.exchange(true)) sink_(err(fmt::format("Command {} was cancelled", name_)));
    }
    void give(const CommandAnswer& a) {
        if (!answered_.exchange(true)) sink_(a);
    }

private:
    std::string name_;
    AnswerSink sink_;
    std::atomic<bool> answered_{false};
};

Task<void> run_task(TaskCommand body, nlohmann::json args, std::shared_ptr<Answer> answer) {
    std::optional<CommandAnswer> result;
    auto failure = co_await run_guarded([](TaskCommand b, nlohmann::json a, std::optional<CommandAnswer>* out) -> Task<void> {
        out->emplace(co_await b(std::move(a)));
    }(std::move(body), std::move(args), &result));
    if (failure) {
        answer->give(err(*failure));
    } else if (result) {
        answer->give(*result);
    }
}

}  // namespace

CommandBridge::CommandBridge(WindowCommandTable table, Executor runtime)
    : table_(std::move(table)), runtime_(std::move(runtime)) {
    for (std::size_t i = 0; i < table_.size(); ++i) index_.emplace(table_[i].name, i);
}

void CommandBridge::call(const std::string& name, nlohmann::json args, AnswerSink sink) const {
    auto it = index_.find(name);
    if (it == index_.end()) {
        sink(err(fmt::format("Command {} not found", name)));
        return;
    }
    const auto& cmd = table_[it->second];
    auto answer = std::make_shared<Answer>(name, std::move(sink));
    if (auto* main = std::get_if<MainThreadCommand>(&cmd.body)) {
        try {
            answer->give((*main)(args));
        } catch (const std::exception& e) {
            answer->give(err(fmt::format("Command {} failed: {}", name, e.what())));
        } catch (...) {
            answer->give(err(fmt::format("Command {} failed", name)));
        }
        return;
    }
    const auto& body = std::get<TaskCommand>(cmd.body);
    asio::co_spawn(runtime_, run_task(body, std::move(args), std::move(answer)), asio::detached);
}

WindowCommandTable concat_tables(std::initializer_list<WindowCommandTable> tables) {
    WindowCommandTable out;
    for (const auto& t : tables) out.insert(out.end(), t.begin(), t.end());
    return out;
}

}  // namespace vorn::shell
