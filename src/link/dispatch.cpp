#include "link/dispatch.hpp"

#include "core/log.hpp"
#include "link/events.hpp"
#include "link/notifications.hpp"
#include "link/reply.hpp"
#include "link/status.hpp"

// GCC 12 takes the aligned allocation of Asio's coroutine frames, once inlined into a large
// coroutine, for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vorn::link {

using namespace vorn::core;
using nlohmann::json;

namespace {

// A payload member of the named JSON type, else nothing.
std::optional<std::string> string_member(const json& payload, const char* key) {
    if (!payload.is_object()) return std::nullopt;
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

struct RequestKind {
    const char* type;
    RequestHandler RequestHandlers::*handler;
    const char* log_text;
    WsMessage (*failure)(std::string id, const std::string& desc);
};

const RequestKind kRequestKinds[] = {
    {"command", &RequestHandlers::command, "Command task panicked: {}",
     [](std::string id, const std::string& d) {
         return WsMessage::command_result(std::move(id), false, "", "Internal error: command handler panicked: " + d);
     }},
    {"send_files", &RequestHandlers::send_files, "send_files task panicked: {}",
     [](std::string id, const std::string& d) {
         return WsMessage::send_files_result(std::move(id), false, 0, {}, "Internal error: send_files panicked: " + d);
     }},
    {"pull_files", &RequestHandlers::pull_files, "pull_files task panicked: {}",
     [](std::string id, const std::string& d) {
         return WsMessage::pull_files_result(std::move(id), false, {}, "Internal error: pull_files panicked: " + d);
     }},
    {"pull_file_streamed", &RequestHandlers::pull_file_streamed, "pull_file_streamed task panicked: {}",
     [](std::string id, const std::string& d) {
         return WsMessage::pull_file_error(std::move(id), "Internal error: pull_file_streamed panicked: " + d);
     }},
};

const RequestKind* request_kind(const std::string& type) {
    for (auto& k : kRequestKinds)
        if (type == k.type) return &k;
    return nullptr;
}

Task<void> run_request(LinkEnvPtr env, WsContext handler_ctx, WsContext kept_ctx, WsMessage msg,
                       const RequestKind* kind) {
    std::string id = msg.id;
    const RequestHandler& h = env->handlers.*(kind->handler);
    std::optional<std::string> failure;
    if (!h) {
        failure = "no handler";  // never happens once set-up has supplied the handlers
    } else {
        failure = co_await run_guarded(h(env->app, env->state, std::move(handler_ctx), std::move(msg)));
    }
    if (!failure) co_return;
    spdlog::error(fmt::runtime(kind->log_text), log_excerpt(*failure));
    co_await send_ws_message_ctx(kept_ctx, kind->failure(id, *failure));
}

void handle_auth_result(LinkEnvPtr env, const WsContext& ctx, const json& payload) {
    bool failed = payload.is_object() && payload.contains("success") && payload["success"].is_boolean() &&
                  !payload["success"].get<bool>();
    if (!failed) {
        auto client = string_member(payload, "clientId").value_or("unknown");
        spdlog::info("[{}] Authenticated — clientId: {}", ctx.server_name, log_excerpt(client));
        emit_log(*env->app, "auth", fmt::format("[{}] Authenticated (clientId: {})", ctx.server_name, log_excerpt(client)),
                 ctx.server_name);
    } else {
        auto message = string_member(payload, "message").value_or("Authentication rejected by server");
        spdlog::error("[{}] Authentication failed: {}", ctx.server_name, log_excerpt(message));
        emit_log(*env->app, "auth_error", fmt::format("[{}] Auth failed: {}", ctx.server_name, log_excerpt(message)),
                 ctx.server_name);
    }
}

}  // namespace

void spawn_request_task(Executor ex, LinkEnvPtr env, const WsContext& ctx, WsMessage msg) {
    const RequestKind* kind = request_kind(msg.type);
    if (!kind) return;
    spawn(ex, run_request(std::move(env), ctx, ctx, std::move(msg), kind));
}

Task<void> handle_text_message(LinkEnvPtr env, const WsContext& ctx, std::string text) {
    // Reading a large message takes long enough to hold up every other link: it goes to the pool
    // (this link waits for it all the same, so its messages keep their order).
    constexpr std::size_t kReadAside = 4u << 20;
    auto read = [&text] { return WsMessage::from_owned_text(text); };
    Result<WsMessage> parsed = err("");
    const bool large = text.size() >= kReadAside;
    if (!large) {
        parsed = read();
    } else {
        parsed = co_await core::run_blocking(read);
    }
    if (!parsed) {
        spdlog::warn("[{}] Failed to parse WS message: {} — raw: {}", ctx.server_name, parsed.error(),
                     log_excerpt(text));
        if (large) release_aside(std::move(text));
        co_return;
    }
    // A large message's text is not kept while it is handled, and is freed on the pool.
    if (large) {
        release_aside(std::move(text));
    } else {
        std::string().swap(text);
    }
    WsMessage msg = std::move(parsed.value());
    const std::string& type = msg.type;
    auto& app = *env->app;

    if (type == "ping") {
        co_await send_ws_message_ctx(ctx, WsMessage::pong(msg.id));
        emit_log(app, "ping", fmt::format("[{}] Received ping, sent pong", ctx.server_name), ctx.server_name);
    } else if (type == "pong") {
        emit_log(app, "pong", fmt::format("[{}] Received pong (keepalive OK)", ctx.server_name), ctx.server_name);
    } else if (type == "auth_ok" || type == "auth_result") {
        handle_auth_result(env, ctx, msg.payload);
    } else if (type == "auth_error") {
        auto message = string_member(msg.payload, "message").value_or("Unknown error");
        spdlog::error("[{}] Authentication failed: {}", ctx.server_name, log_excerpt(message));
        emit_log(app, "auth_error", fmt::format("[{}] Auth failed: {}", ctx.server_name, log_excerpt(message)), ctx.server_name);
    } else if (type == "status") {
        auto reply = co_await build_status_response(msg.id);
        co_await send_ws_message_ctx(ctx, std::move(reply));
    } else if (type == "notify") {
        co_await handle_notify(env->app, ctx, std::move(msg));
    } else if (type == "list_usb_devices") {
        co_await send_ws_message_ctx(ctx, WsMessage::usb_devices(msg.id));
        emit_log(app, "message", fmt::format("[{}] USB device list requested (stub: empty)", ctx.server_name),
                 ctx.server_name);
    } else if (type == "mount_usb" || type == "unmount_usb") {
        bool mount = type == "mount_usb";
        auto device = string_member(msg.payload, "deviceId").value_or("unknown");
        if (mount) {
            spdlog::info("[{}] Mount USB requested: {}", ctx.server_name, log_excerpt(device));
        } else {
            spdlog::info("[{}] Unmount USB requested: {}", ctx.server_name, log_excerpt(device));
        }
        co_await send_ws_message_ctx(
            ctx, WsMessage::command_result(msg.id, false, "",
                                           mount ? "USB mount not yet implemented" : "USB unmount not yet implemented"));
    } else if (request_kind(type)) {
        spawn_request_task(co_await boost::asio::this_coro::executor, env, ctx, std::move(msg));
    } else {
        // Even an excerpt writes out the whole payload to count its bytes: seconds for a large one.
        auto excerpt = [&msg] { return json_log_excerpt(msg.payload); };
        std::string payload;
        if (large) {
            payload = co_await core::run_blocking(excerpt);
        } else {
            payload = excerpt();
        }
        spdlog::info("[{}] Unhandled message type: {} — payload: {}", ctx.server_name, log_excerpt(type), payload);
        emit_log(app, "message", fmt::format("[{}] Received unhandled type: {}", ctx.server_name, log_excerpt(type)),
                 ctx.server_name);
    }
    if (large) release_aside(std::move(msg));  // what a request task did not take
}

}  // namespace vorn::link
