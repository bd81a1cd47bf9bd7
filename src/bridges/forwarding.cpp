#include "bridges/forwarding.hpp"

#include "bridges/bridge_http.hpp"
#include "core/json_reader.hpp"
#include "core/timings.hpp"
#include "core/ws_message.hpp"

#include <array>
#include <chrono>
#include <utility>

namespace vorn::bridges {

using namespace vorn::core;
using nlohmann::json;

namespace {

struct BridgeTexts {
    const char* not_running;
    const char* failed;  // followed by the client's error text
};

constexpr BridgeTexts kKicad{"KiCad bridge server not running. Start it with: python plugins/kicad/server.py",
                             "KiCad bridge request failed: "};
constexpr BridgeTexts kFusion{"Fusion 360 bridge server not running. Start it with: python plugins/fusion360/server.py",
                              "Fusion 360 bridge request failed: "};
constexpr BridgeTexts kBrowser{"Browser bridge server not running", "Browser bridge request failed: "};

std::chrono::milliseconds request_limit(std::uint64_t secs) {
    auto unit = timings().bridge_request_second;
    return std::chrono::duration_cast<std::chrono::milliseconds>(unit * static_cast<std::int64_t>(secs));
}

Task<Result<json>> bridge_request(std::uint16_t port, BridgeTexts texts, std::chrono::milliseconds limit,
                                  std::string command, json args) {
    json body = json::object();
    body["args"] = std::move(args);
    body["command"] = std::move(command);
    std::optional<std::string> text = dump_compact(body);
    auto r = co_await bridge_http(port, "/command", std::move(text), limit);
    if (!r.answered()) {
        if (r.error.kind == HttpError::Kind::refused) co_return err(texts.not_running);
        co_return err(texts.failed + r.error.text);
    }
    if (r.body_error) co_return err(texts.failed + r.body_error->text);
    auto doc = parse_json(r.response.body);
    if (!doc) co_return err("Failed to parse bridge response: " + doc.error());
    co_return std::move(*doc);
}

}  // namespace

Task<Result<json>> kicad_bridge_request(std::string command, json args) {
    return bridge_request(timings().kicad_bridge_port, kKicad, request_limit(130), std::move(command), std::move(args));
}

Task<Result<json>> fusion_bridge_request(std::string command, json args) {
    auto limit = request_limit(fusion_bridge_timeout_secs(command));
    return bridge_request(timings().fusion_bridge_port, kFusion, limit, std::move(command), std::move(args));
}

Task<Result<json>> browser_bridge_request(std::string command, json args) {
    return bridge_request(timings().browser_bridge_port, kBrowser, request_limit(60), std::move(command),
                          std::move(args));
}

std::uint64_t fusion_bridge_timeout_secs(std::string_view command) {
    static constexpr std::string_view kPrefix = "fusion_";
    if (command.size() >= kPrefix.size() && command.starts_with(kPrefix)) command.remove_prefix(kPrefix.size());
    static constexpr std::array<std::string_view, 10> k360 = {"export_sat", "export_stl",  "export_3mf", "export_obj",
                                                              "export_f3d", "export_fbx",  "export_skp", "export_step",
                                                              "export_iges", "export_usdz"};
    for (auto c : k360)
        if (command == c) return 360;
    if (command == "export_dxf" || command == "export_dwg") return 150;
    if (command == "export_bom" || command == "export_cpl" || command == "export_board_image" ||
        command == "close_all_documents")
        return 90;
    if (command == "export_gerbers") return 210;
    if (command == "walk_cloud_tree") return 620;
    if (command == "search_cloud_files") return 200;
    return 60;
}

}  // namespace vorn::bridges
