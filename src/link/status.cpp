#include "link/status.hpp"

#include "core/env.hpp"
#include "core/http_client.hpp"
#include "core/port_owner.hpp"
#include "core/timings.hpp"
#include "core/utf8.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

namespace vorn::link {

using namespace vorn::core;
using nlohmann::json;

namespace {

bool exists(const std::string& p) {
    std::error_code ec;
    return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found && !ec;
}

// The document of a bridge's health answer, when the probe got one and it is JSON.
std::optional<json> health_document(const HttpResult& r) {
    if (!r.complete()) return std::nullopt;
    auto doc = json::parse(r.response.body, nullptr, false);
    if (doc.is_discarded()) return std::nullopt;
    return doc;
}

json member_or(const json& obj, const char* key, json fallback) {
    if (obj.is_object()) {
        auto it = obj.find(key);
        if (it != obj.end()) return *it;
    }
    return fallback;
}

bool bool_member(const json& obj, const char* key) {
    auto v = member_or(obj, key, nullptr);
    return v.is_boolean() ? v.get<bool>() : false;
}

json kicad_entry(const std::optional<json>& doc) {
    json e = json::object();
    if (doc) {
        json k = member_or(*doc, "kicad", json::object());
        bool installed = bool_member(k, "installed");
        json version = member_or(k, "version", nullptr);
        e["bridgeRunning"] = true;
        e["installed"] = installed;
        e["version"] = version.is_string() ? version : json(installed ? "detected" : "not found");
        e["exePath"] = member_or(k, "kicad_exe", nullptr);
        e["configDir"] = member_or(k, "config_dir", nullptr);
        e["userDir"] = member_or(k, "user_dir", nullptr);
        return e;
    }
    bool installed = false;
    for (const char* p : {"C:\\Program Files\\KiCad\\9.0\\bin\\kicad.exe", "C:\\Program Files\\KiCad\\8.0\\bin\\kicad.exe",
                          "C:\\Program Files\\KiCad\\7.0\\bin\\kicad.exe"}) {
        if (exists(p)) {
            installed = true;
            break;
        }
    }
    e["bridgeRunning"] = false;
    e["installed"] = installed;
    e["version"] = installed ? "detected" : "not found";
    return e;
}

json fusion_entry(const std::optional<json>& doc) {
    json e = json::object();
    if (doc) {
        json f = member_or(*doc, "fusion", json::object());
        e["bridgeRunning"] = true;
        e["installed"] = bool_member(f, "installed");
        e["running"] = bool_member(f, "running");
        e["addinInstalled"] = bool_member(f, "addin_installed");
        e["exePath"] = member_or(f, "exe_path", nullptr);
        e["addinConnected"] = !member_or(*doc, "addin", nullptr).is_null();
        return e;
    }
    e["bridgeRunning"] = false;
    e["installed"] = exists(env_utf8("USERPROFILE").value_or("") + "\\AppData\\Local\\Autodesk\\webdeploy\\production");
    e["running"] = false;
    return e;
}

// A listener of another user on a bridge port is not our bridge: it counts as none running and
// is never sent a request.
Task<HttpResult> probe(std::uint16_t port, bool headers_only = false) {
    auto look = [port] { return loopback_listener_owner(port); };
    if (co_await run_blocking(std::move(look)) != ListenerOwner::own) co_return HttpResult{};
    HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
    req.limit = timings().status_probe_limit;
    req.max_body = timings().bridge_answer_max_bytes;
    req.headers_only = headers_only;
    co_return co_await http_request(std::move(req));
}

}  // namespace

std::string host_name() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return "unknown";
    return utf8_lossy(buf);
}

Task<WsMessage> build_status_response(std::string id) {
    using namespace boost::asio::experimental::awaitable_operators;
    const auto& t = timings();
    auto [kicad, fusion, browser] =
        co_await (probe(t.kicad_bridge_port) && probe(t.fusion_bridge_port) && probe(t.browser_bridge_port, true));

    json apps = json::object();
    apps["kicad"] = kicad_entry(health_document(kicad));
    apps["fusion360"] = fusion_entry(health_document(fusion));
    apps["browser"] = json{{"bridgeRunning", browser.answered()}};
    apps["shell"] = json{{"available", true}};

    // Unset, or not valid text: the empty text.
    const std::string profile = env_utf8("USERPROFILE").value_or("");
    json paths = json::object();
    paths["home"] = profile;
    paths["downloads"] = profile + "\\Downloads";
    paths["desktop"] = profile + "\\Desktop";
    paths["documents"] = profile + "\\Documents";
    paths["temp"] = env_utf8("TEMP").value_or("");

    // The servers read this reply in the shape the Windows agent sends (os "Windows", profile
    // folders with backslashes, USERPROFILE and TEMP), and decide what to ask of the agent by it.
    // On Linux those variables are usually unset and the paths come out as "\\Downloads" and so
    // on; that is the expected reply, not a fault to mend here.
    json payload = json::object();
    payload["apps"] = apps;
    payload["os"] = "Windows";
    payload["hostname"] = host_name();
    payload["paths"] = paths;
    co_return WsMessage::with_id("status", std::move(id), std::move(payload));
}

}  // namespace vorn::link
