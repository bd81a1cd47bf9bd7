#include "kicad/ipc_entry.hpp"

#include "commands/result_reply.hpp"
#include "core/log.hpp"
#include "kicad/kicad_ipc.hpp"
#include "link/events.hpp"

#include <string_view>

namespace vorn::kicad {

core::Task<void> handle_kicad_ipc_command(core::AppHandlePtr app, const core::WsContext& ctx,
                                          const core::WsMessage& msg, const core::CommandPayload& payload) {
    const std::string& command = payload.command;
    spdlog::info("[{}] KiCad IPC command: {} → direct IPC", ctx.server_name, core::log_excerpt(command));
    std::string_view shown = command;
    if (shown.starts_with("kicad_")) shown.remove_prefix(6);
    link::emit_log(*app, "kicad", core::log_excerpt(shown) + " → IPC", ctx.server_name);

    auto record = co_await kicad_ipc::handle_ipc_command(command, payload.args);
    co_await commands::send_result_reply(ctx, msg.id, record);
}

}  // namespace vorn::kicad
