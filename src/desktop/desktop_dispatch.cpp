#include "commands/file_ops.hpp"
#include "core/log.hpp"
#include "core/ws_message.hpp"
#include "desktop/desktop_commands.hpp"
#include "link/reply.hpp"

#include <spdlog/spdlog.h>

namespace vorn::desktop {

using nlohmann::json;

Reply Reply::ok(const json& output) { return Reply{true, core::dump_compact(output), ""}; }

Reply Reply::fail(std::string message) { return Reply{false, "", std::move(message)}; }

Reply Reply::data_message(json data, std::string message) {
    return Reply{true, core::data_message_text(std::move(data), std::move(message)), ""};
}

std::optional<std::string> text_arg(const json& args, std::string_view key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::int64_t> integer_arg(const json& args, std::string_view key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end()) return std::nullopt;
    // The reader keeps numbers written with a fraction or an exponent as floating point, and
    // integers beyond 64 signed bits either unsigned or floating point.
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
    if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(it->get<std::uint64_t>());
    return std::nullopt;
}

const std::vector<DesktopCommand>& desktop_commands() {
    static const std::vector<DesktopCommand> table = {
        {"open_url", AnsweringHandler(cmd_open_url)},
        {"open_folder", AnsweringHandler(cmd_open_folder)},
        {"list_browsers", AnsweringHandler(cmd_list_browsers)},
        {"bring_to_front", AnsweringHandler(cmd_bring_to_front)},
        {"set_window_state", AnsweringHandler(cmd_set_window_state)},
        {"install_node", AnsweringHandler(cmd_install_node)},
        {"install_kicad", AnsweringHandler(cmd_install_kicad)},
        {"list_windows", AnsweringHandler(cmd_list_windows)},
        {"screenshot_screen", AnsweringHandler(cmd_screenshot_screen)},
        {"screenshot_window", AnsweringHandler(cmd_screenshot_window)},
        {"list_files", SelfReplyingHandler(commands::cmd_list_files)},
        {"watch_files", SelfReplyingHandler(commands::cmd_watch_files)},
    };
    return table;
}

core::Task<void> handle_desktop_command(core::AppHandlePtr app, const core::WsContext& ctx, const core::WsMessage& msg,
                                        const std::string& command, const json& args) {
    const DesktopCommand* found = nullptr;
    for (const auto& c : desktop_commands()) {
        if (c.name == command) {
            found = &c;
            break;
        }
    }
    if (found) {
        if (auto* self = std::get_if<SelfReplyingHandler>(&found->body)) {
            co_await (*self)(app, ctx, msg, args);
            co_return;
        }
    }
    Reply reply;
    if (!found) {
        spdlog::warn("Unknown desktop command: {}", core::log_excerpt(command));
        reply = Reply::fail("Unknown desktop command: " + command);
    } else {
        const auto& answer = std::get<AnsweringHandler>(found->body);
        // Named: g++ 12 destroys an aggregate temporary of a co_await expression twice.
        const DesktopRequest request{app, ctx, msg, args};
        reply = co_await answer(request);
    }
    co_await link::send_ws_message_ctx(
        ctx, core::WsMessage::command_result(msg.id, reply.success, std::move(reply.output), std::move(reply.error)));
}

}  // namespace vorn::desktop
