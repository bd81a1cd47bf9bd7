#include "desktop/services.hpp"

#include "desktop/caption.hpp"
#include "desktop/desktop_commands.hpp"

namespace vorn::desktop {

void add_services(commands::Services& services) {
    services.handle_desktop_command = [](core::AppHandlePtr app, const core::WsContext& ctx, const core::WsMessage& msg,
                                         const std::string& command, const nlohmann::json& args) {
        return handle_desktop_command(std::move(app), ctx, msg, command, args);
    };
    services.handle_caption = [](core::AppHandlePtr, const core::WsContext& ctx, const core::WsMessage& msg,
                                 const nlohmann::json& args) { return handle_caption(msg.id, args, ctx); };
}

}  // namespace vorn::desktop
