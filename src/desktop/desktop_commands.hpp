// The desktop dispatcher: the "desktop" commands a server sends (every one but those the command
// dispatcher answers itself), looked up by exact name in one table. A handler that answers once
// returns its reply and the dispatcher sends it; the folder listing and watching of the commands
// room send their own.
#pragma once

#include "core/app_handle.hpp"
#include "core/runtime.hpp"
#include "core/state.hpp"
#include "core/ws_message.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorn::desktop {

// One command_result: success with compact JSON output, or failure with the message.
struct Reply {
    bool success = false;
    std::string output;
    std::string error;

    static Reply ok(const nlohmann::json& output);
    // The {"data","message"} output most desktop commands answer with.
    static Reply data_message(nlohmann::json data, std::string message);
    static Reply fail(std::string message);
};

struct DesktopRequest {
    core::AppHandlePtr app;
    const core::WsContext& ctx;
    const core::WsMessage& msg;
    const nlohmann::json& args;
};

using AnsweringHandler = std::function<core::Task<Reply>(const DesktopRequest&)>;
using SelfReplyingHandler = std::function<core::Task<void>(core::AppHandlePtr, core::WsContext, core::WsMessage,
                                                            nlohmann::json)>;

struct DesktopCommand {
    std::string_view name;
    std::variant<AnsweringHandler, SelfReplyingHandler> body;
};

// Every desktop command this dispatcher serves.
const std::vector<DesktopCommand>& desktop_commands();

// Sends exactly one reply for every request (unknown names included) and never fails.
core::Task<void> handle_desktop_command(core::AppHandlePtr app, const core::WsContext& ctx, const core::WsMessage& msg,
                                        const std::string& command, const nlohmann::json& args);

// Argument readers: a text is present only as a JSON string; an integer only as a JSON number
// written without fraction or exponent that fits 64 signed bits.
std::optional<std::string> text_arg(const nlohmann::json& args, std::string_view key);
std::optional<std::int64_t> integer_arg(const nlohmann::json& args, std::string_view key);

core::Task<Reply> cmd_open_url(const DesktopRequest& r);
core::Task<Reply> cmd_open_folder(const DesktopRequest& r);
core::Task<Reply> cmd_list_browsers(const DesktopRequest& r);
core::Task<Reply> cmd_bring_to_front(const DesktopRequest& r);
core::Task<Reply> cmd_set_window_state(const DesktopRequest& r);
core::Task<Reply> cmd_install_node(const DesktopRequest& r);
core::Task<Reply> cmd_install_kicad(const DesktopRequest& r);
core::Task<Reply> cmd_list_windows(const DesktopRequest& r);
core::Task<Reply> cmd_screenshot_screen(const DesktopRequest& r);
core::Task<Reply> cmd_screenshot_window(const DesktopRequest& r);

// The file URI of an absolute path: every byte but unreserved ones and "/" percent-encoded.
std::string file_uri(std::string_view absolute_path);

}  // namespace vorn::desktop
