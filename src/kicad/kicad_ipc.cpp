#include "kicad/kicad_ipc.hpp"

#include "core/timings.hpp"
#include "kicad/ipc_commands.hpp"

#include "kiapi/common/commands/base_commands.pb.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace vorn::kicad_ipc {

core::Mutex<std::unique_ptr<IpcClient>> KICAD_CLIENT;

namespace {

using ClientSlot = core::Mutex<std::unique_ptr<IpcClient>>::Guard;

// The slot, held, with a live client in it: the one it had when that still answers a ping, else a
// new one. The caller keeps the guard for its whole command. Taking the slot again after a check
// would leave a gap in which another command (or the quit's disconnect) could empty it.
core::Task<IpcResult<ClientSlot>> get_client() {
    auto slot = co_await KICAD_CLIENT.lock();
    if (*slot) {
        const kiapi::common::commands::Ping ping;
        auto pong = co_await (*slot)->send(ping);
        if (pong) co_return std::move(slot);
        spdlog::warn("[KiCad IPC] Existing connection stale, reconnecting...");
        slot->reset();
    }
    spdlog::info("[KiCad IPC] Connecting to KiCad...");
    auto client = co_await IpcClient::connect(connect_options());
    if (!client) co_return client.error();
    spdlog::info("[KiCad IPC] Connected successfully");
    *slot = std::move(client).value();
    co_return std::move(slot);
}

}  // namespace

ConnectOptions connect_options() {
    ConnectOptions o;
    o.client_name = "Vorn Desktop";
    o.request_timeout = core::timings().kicad_request_timeout;
    return o;
}

json success_result(const std::string& message, json data) {
    return json{{"data", std::move(data)}, {"output", message}, {"success", true}};
}

json error_result(const std::string& message) { return json{{"error", message}, {"success", false}}; }

core::Task<json> handle_ipc_command(std::string command, json args) {
    // Held for the whole command, so commands from every server reach KiCad one at a time.
    auto slot = co_await get_client();
    if (!slot) {
        co_return error_result(fmt::format(
            "Failed to connect to KiCad IPC API: {}. Make sure KiCad pcbnew is running with a board open and the "
            "IPC API is enabled.",
            format_error(slot.error())));
    }
    const ClientSlot& held = *slot;
    auto record = co_await run_command(**held, command, args);
    if (!record) co_return error_result(fmt::format("Unknown IPC command: {}", command));
    co_return std::move(*record);
}

core::Task<void> disconnect() {
    auto slot = co_await KICAD_CLIENT.lock();
    if (*slot) {
        spdlog::info("[KiCad IPC] Disconnecting");
        slot->reset();
    }
}

}  // namespace vorn::kicad_ipc
