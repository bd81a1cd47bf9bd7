#include "core/ws_message.hpp"

#include "core/json_reader.hpp"
#include "core/runtime.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <chrono>
#include <ctime>
#include <optional>
#include <random>
#include <variant>

namespace vorn::core {

namespace {

constexpr const char* kAppName = "Vorn Desktop";
constexpr const char* kAppVersion = "1.7.1";
// The web-view shell the window is built on, as name/version.
constexpr const char* kShellToken = "WebKitGTK/2.40";

constexpr const char* build_arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "x86";
#elif defined(__arm__)
    return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#else
    return "unknown";
#endif
}

json error_or_null(const std::string& error) { return error.empty() ? json(nullptr) : json(error); }

// A reading failure of the envelope: syntax errors arrive complete; the envelope's own errors
// get their position once the enclosing object or array has been closed.
struct Failure {
    std::string text;
    bool positioned;
};

using Envelope = WsMessage;
using Visit = std::variant<Envelope, Failure>;

Failure positioned(const Error& e) { return {e.text, true}; }

Visit visit_map(JsonCursor& c) {
    std::optional<std::string> type, id;
    std::optional<json> payload;
    bool first = true;
    for (;;) {
        auto key = c.next_key(first);
        if (!key) return positioned(Error{key.error()});
        if (!*key) break;
    enum { k_type, k_id, k_payload, k_other } which =
            **key == "type" ? k_type : **key == "id" ? k_id : **key == "payload" ? k_payload : k_other;
        if ((which == k_type && type) || (which == k_id && id) || (which == k_payload && payload))
            return Failure{fmt::format("duplicate field `{}`", **key), false};
        if (auto s = c.colon(); !s) return positioned(Error{s.error()});
        if (which == k_type || which == k_id) {
            auto s = c.string_value();
            if (!s) return positioned(Error{s.error()});
            (which == k_type ? type : id) = std::move(*s);
        } else if (which == k_payload) {
            auto v = c.value();
            if (!v) return positioned(Error{v.error()});
            payload = std::move(*v);
        } else {
            if (auto s = c.skip_value(); !s) return positioned(Error{s.error()});
        }
    }
    if (!type) return Failure{"missing field `type`", false};
    if (!id) return Failure{"missing field `id`", false};
    return WsMessage{std::move(*type), std::move(*id), payload ? std::move(*payload) : json()};
}

Visit visit_seq(JsonCursor& c) {
    bool first = true;
    // Whether an element follows, or the syntax error.
    auto next = [&]() -> std::variant<bool, Failure> {
        auto more = c.next_element(first);
        if (!more) return positioned(Error{more.error()});
        return *more;
    };
    std::array<std::string, 2> texts;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        auto n = next();
        if (auto* f = std::get_if<Failure>(&n)) return *f;
        if (!std::get<0>(n))
            return Failure{fmt::format("invalid length {}, expected struct WsMessage with 3 elements", i), false};
        auto s = c.string_value();
        if (!s) return positioned(Error{s.error()});
        texts[i] = std::move(*s);
    }
    json payload;
    auto n = next();
    if (auto* f = std::get_if<Failure>(&n)) return *f;
    if (std::get<0>(n)) {
        auto v = c.value();
        if (!v) return positioned(Error{v.error()});
        payload = std::move(*v);
    }
    return WsMessage{std::move(texts[0]), std::move(texts[1]), std::move(payload)};
}

// After the elements: the closing bracket, else the refusal of what stands there.
Status end_seq(JsonCursor& c) {
    auto p = c.peek_ws();
    if (!p) return c.error_peek("EOF while parsing a list");
    if (*p == ']') {
        c.eat();
        return {};
    }
    if (*p == ',') {
        c.eat();
        auto q = c.peek_ws();
        if (q && *q == ']') return c.error_peek("trailing comma");
    }
    return c.error_peek("trailing characters");
}

Status end_map(JsonCursor& c) {
    auto p = c.peek_ws();
    if (!p) return c.error_peek("EOF while parsing an object");
    if (*p == '}') {
        c.eat();
        return {};
    }
    if (*p == ',') return c.error_peek("trailing comma");
    return c.error_peek("trailing characters");
}

Result<WsMessage> read_envelope(JsonCursor& c) {
    auto p = c.peek_ws();
    if (!p) return c.error_peek("EOF while parsing a value");
    if (*p != '[' && *p != '{') return c.invalid_type_here("struct WsMessage");
    if (!c.enter()) return c.error_peek("recursion limit exceeded");
    c.eat();
    bool is_seq = *p == '[';
    Visit v = is_seq ? visit_seq(c) : visit_map(c);
    c.leave();
    // The closing bracket is looked for even after a failed visit, as it moves the position
    // that the envelope's own errors report.
    Status closed = is_seq ? end_seq(c) : end_map(c);
    if (auto* f = std::get_if<Failure>(&v)) {
        if (f->positioned) return err(f->text);
        return c.with_position(f->text);
    }
    if (!closed) return err(closed.error());
    return std::get<WsMessage>(std::move(v));
}

}  // namespace

WsMessage WsMessage::new_(std::string type, json payload) {
    return WsMessage{std::move(type), new_uuid_v4(), std::move(payload)};
}

WsMessage WsMessage::with_id(std::string type, std::string id, json payload) {
    return WsMessage{std::move(type), std::move(id), std::move(payload)};
}

WsMessage WsMessage::auth(const std::string& token, const std::string& hostname) {
    json p = json::object();
    p["token"] = token;
    p["appName"] = kAppName;
    p["userAgent"] = fmt::format("VornDesktop/{} (Windows; {}) {}", kAppVersion, build_arch(), kShellToken);
    p["os"] = "Windows";
    p["hostname"] = hostname;
    p["capabilities"] = json::array(
        {"notify", "files", "kicad", "fusion360", "shell", "usb", "screenshot", "browser", "caption", "record"});
    return new_("auth", std::move(p));
}

WsMessage WsMessage::ping() { return new_("ping", json{{"timestamp", unix_millis_now()}}); }

WsMessage WsMessage::pong(std::string id) {
    return with_id("pong", std::move(id), json{{"timestamp", unix_millis_now()}});
}

WsMessage WsMessage::command_result(std::string id, bool success, std::string output, std::string error) {
    json p = json::object();
    p["success"] = success;
    p["output"] = std::move(output);
    p["error"] = std::move(error);
    return with_id("command_result", std::move(id), std::move(p));
}

WsMessage WsMessage::command_result_with_meta(std::string id, bool success, std::string output, std::string error,
                                              const json& meta) {
    static constexpr std::array<const char*, 13> kMetaKeys = {
        "_hint",       "errorCode",    "busyCommand",   "elapsedSeconds", "progress", "walkProgress", "mainThreadStalled",
        "stalledHint", "currentTabs",  "lastKnownUrl",  "opener",         "openerTabId", "closedMsAgo"};
    WsMessage m = command_result(std::move(id), success, std::move(output), std::move(error));
    if (meta.is_object()) {
        for (const char* key : kMetaKeys) {
            auto it = meta.find(key);
            if (it != meta.end()) m.payload[key] = *it;
        }
    }
    return m;
}

WsMessage WsMessage::shell_result(std::string id, bool success, std::string stdout_text, std::string stderr_text,
                                  std::int32_t exit_code) {
    json p = json::object();
    p["success"] = success;
    p["stdout"] = std::move(stdout_text);
    p["stderr"] = std::move(stderr_text);
    p["exitCode"] = exit_code;
    return with_id("command_result", std::move(id), std::move(p));
}

WsMessage WsMessage::notify_result(std::string id, std::string action) {
    return with_id("notify_result", std::move(id), json{{"action", std::move(action)}});
}

WsMessage WsMessage::usb_devices(std::string id) {
    return with_id("usb_devices", std::move(id), json{{"devices", json::array()}});
}

WsMessage WsMessage::pull_file_start(std::string id, std::string name, std::string path, std::uint64_t size,
                                     std::uint32_t chunks, std::uint32_t chunk_size, std::uint32_t id_hash) {
    json p = json::object();
    p["name"] = std::move(name);
    p["path"] = std::move(path);
    p["size"] = size;
    p["chunks"] = chunks;
    p["chunkSize"] = chunk_size;
    p["idHash"] = id_hash;
    return with_id("pull_file_start", std::move(id), std::move(p));
}

WsMessage WsMessage::pull_file_done(std::string id, std::string sha256, std::uint64_t total_bytes) {
    json p = json::object();
    p["success"] = true;
    p["sha256"] = std::move(sha256);
    p["totalBytes"] = total_bytes;
    return with_id("pull_file_done", std::move(id), std::move(p));
}

WsMessage WsMessage::pull_file_error(std::string id, std::string error) {
    json p = json::object();
    p["success"] = false;
    p["error"] = std::move(error);
    return with_id("pull_file_error", std::move(id), std::move(p));
}

WsMessage WsMessage::pull_files_result(std::string id, bool success, std::vector<json> files, std::string error) {
    json p = json::object();
    p["success"] = success;
    p["files"] = json::array();
    for (auto& f : files) p["files"].push_back(std::move(f));
    p["error"] = error_or_null(error);
    return with_id("pull_files_result", std::move(id), std::move(p));
}

WsMessage WsMessage::send_files_result(std::string id, bool success, std::uint64_t files_received,
                                       std::vector<std::string> destination_paths, std::string error) {
    json p = json::object();
    p["success"] = success;
    p["filesReceived"] = files_received;
    p["destinationPaths"] = json::array();
    for (auto& d : destination_paths) p["destinationPaths"].push_back(std::move(d));
    p["error"] = error_or_null(error);
    return with_id("send_files_result", std::move(id), std::move(p));
}

namespace {

// Writes values as `dump_compact` does, straight into a text. What is plain (null, booleans,
// integers, printable ASCII strings without a quote or a backslash, and objects and arrays of
// those) is written here; anything else (escapes, other UTF-8 or invalid bytes, floating-point
// numbers) goes through nlohmann's serializer, made only when such a value comes.
class CompactWriter {
public:
    explicit CompactWriter(std::string& out) : out_(out) {}

    void value(const json& v) {
        switch (v.type()) {
            case json::value_t::null:
                out_ += "null";
                return;
            case json::value_t::boolean:
                out_ += v.get<bool>() ? "true" : "false";
                return;
            case json::value_t::number_integer:
                integer(v.get<json::number_integer_t>());
                return;
            case json::value_t::number_unsigned:
                integer(v.get<json::number_unsigned_t>());
                return;
            case json::value_t::string:
                string(v.get_ref<const json::string_t&>());
                return;
            case json::value_t::object: {
                out_ += '{';
                bool first = true;
                for (auto it = v.begin(); it != v.end(); ++it) {
                    if (!first) out_ += ',';
                    first = false;
                    string(it.key());
                    out_ += ':';
                    value(it.value());
                }
                out_ += '}';
                return;
            }
            case json::value_t::array: {
                out_ += '[';
                bool first = true;
                for (const auto& e : v) {
                    if (!first) out_ += ',';
                    first = false;
                    value(e);
                }
                out_ += ']';
                return;
            }
            default:
                serializer().dump(v, false, false, 0);
                return;
        }
    }

    void string(const std::string& s) {
        if (!plain(s)) {
            serializer().dump(json(s), false, false, 0);
            return;
        }
        out_ += '"';
        out_ += s;
        out_ += '"';
    }

private:
    static bool plain(std::string_view s) {
        for (unsigned char c : s)
            if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') return false;
        return true;
    }

    template <class Int>
    void integer(Int n) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, n);
        out_.append(buf, r.ptr);
    }

    nlohmann::detail::serializer<json>& serializer() {
        if (!serializer_)
            serializer_.emplace(nlohmann::detail::output_adapter<char, std::string>(out_), ' ',
                                json::error_handler_t::replace);
        return *serializer_;
    }

    std::string& out_;
    std::optional<nlohmann::detail::serializer<json>> serializer_;
};

}  // namespace

Result<std::string> WsMessage::to_text() const {
    // One writer for the three values, straight into the text: the same bytes as `dump_compact`
    // of each. Every message the agent sends (each pong) goes through here.
    std::string out;
    out.reserve(64);
    out += "{\"type\":";
    CompactWriter writer(out);
    writer.string(type);
    out += ",\"id\":";
    writer.string(id);
    out += ",\"payload\":";
    writer.value(payload);
    out += '}';
    return out;
}

Result<WsMessage> WsMessage::from_text(std::string_view text) {
    JsonCursor c(text);
    auto m = read_envelope(c);
    if (!m) return m;
    if (auto e = c.end(); !e) return err(e.error());
    return m;
}

Result<WsMessage> WsMessage::from_owned_text(std::string& text) {
    JsonCursor c(text, JsonCursor::Adopt{});
    auto m = read_envelope(c);
    if (!m) return m;
    if (auto e = c.end(); !e) return err(e.error());
    return m;
}

void return_pages(WsMessage& m) {
    std::vector<json*> todo{&m.payload};
    while (!todo.empty()) {
        json* v = todo.back();
        todo.pop_back();
        if (v->is_string()) {
            return_pages(v->get_ref<json::string_t&>());
        } else if (v->is_structured()) {
            for (auto& child : *v) todo.push_back(&child);
        }
    }
}

std::string new_uuid_v4() {
    std::array<unsigned char, 16> b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
        // The system's random source is gone: still hand out distinct ids.
        std::random_device rd;
        for (auto& x : b) x = static_cast<unsigned char>(rd());
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    std::string out;
    out.reserve(36);
    static constexpr char hex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[b[i] >> 4]);
        out.push_back(hex[b[i] & 0x0F]);
    }
    return out;
}

std::int64_t unix_millis_now() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string dump_compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string data_message_text(json data, std::string message) {
    json out = json::object();
    out["data"] = std::move(data);
    out["message"] = std::move(message);
    return dump_compact(out);
}

}  // namespace vorn::core
