#include "kicad/project_push.hpp"

#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "kicad/project_files.hpp"
#include "link/reply.hpp"

#include <memory>

namespace vorn::kicad {

using nlohmann::json;

core::WsMessage project_update_message(const std::string& project_path, std::vector<json> files,
                                       std::vector<std::string> changed_names) {
    json payload = json::object();
    payload["changedFiles"] = std::move(changed_names);
    payload["files"] = std::move(files);
    payload["projectName"] = project_name(project_path);
    payload["projectPath"] = project_path;
    payload["timestamp"] = core::rfc3339_now();
    payload["trigger"] = "file_changed";
    return core::WsMessage::new_("project_watch_update", std::move(payload));
}

namespace {

core::Task<void> push_to_links(core::AppStatePtr state, std::shared_ptr<const core::WsMessage> msg,
                               std::size_t file_count) {
    // Every entry of the map gets the update: a link that is not up (yet, or any more) fails its
    // send, which the reply path logs as for any message.
    std::vector<std::shared_ptr<core::ServerConnection>> entries;
    {
        auto map = co_await state->connections.read();
        for (const auto& [id, conn] : *map) entries.push_back(conn);
    }
    for (const auto& conn : entries) {
        auto ctx = core::WsContext::for_connection(*conn, conn->server_id);
        co_await link::send_ws_message_ctx(ctx, *msg);
    }
    spdlog::info("Project watch: sent update ({} files) to {} server(s)", file_count, entries.size());
}

}  // namespace

void send_project_update(core::Executor ex, core::AppStatePtr state, std::string project_path,
                         std::vector<json> files, std::vector<std::string> changed_names) {
    const std::size_t count = files.size();
    auto msg = std::make_shared<const core::WsMessage>(
        project_update_message(project_path, std::move(files), std::move(changed_names)));
    core::spawn(ex, push_to_links(std::move(state), std::move(msg), count));
}

}  // namespace vorn::kicad
