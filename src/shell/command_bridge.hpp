// The page's calls to back-end commands: looked up by exact name in the window command table,
// run on the main thread or as a runtime task, and answered exactly once.
#pragma once

#include "core/runtime.hpp"
#include "core/window_command.hpp"

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

namespace vorn::shell {

// Receives a call's one answer; may be invoked from any thread.
using AnswerSink = std::function<void(const core::CommandAnswer&)>;

class CommandBridge {
public:
    CommandBridge(core::WindowCommandTable table, core::Executor runtime);

    // Names in no room's table are answered "Command {} not found". Main-thread bodies answer
    // before this returns; task bodies answer from the runtime when they end. An escaping
    // exception becomes the answer's error text.
    void call(const std::string& name, nlohmann::json args, AnswerSink sink) const;

    bool has(const std::string& name) const { return index_.count(name) > 0; }

private:
    core::WindowCommandTable table_;
    std::unordered_map<std::string, std::size_t> index_;
    core::Executor runtime_;
};

// Several rooms' tables as one (the first entry of a name wins).
core::WindowCommandTable concat_tables(std::initializer_list<core::WindowCommandTable> tables);

}  // namespace vorn::shell
