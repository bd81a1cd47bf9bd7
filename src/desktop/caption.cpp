#include "desktop/caption.hpp"

#include "core/log.hpp"
#include "core/oneshot.hpp"
#include "core/payloads.hpp"
#include "core/record_reader.hpp"
#include "core/timings.hpp"
#include "link/reply.hpp"

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <charconv>
#include <cmath>

namespace vorn::desktop {

using nlohmann::json;

namespace {

core::Status read_opt_string(const json& v, std::optional<std::string>& into) {
    if (v.is_null()) return {};
    auto s = core::detail::read_string(v);
    if (!s) return core::err(s.error());
    into = std::move(*s);
    return {};
}

core::Status read_opt_f64(const json& v, std::optional<double>& into) {
    if (v.is_null()) return {};
    if (!v.is_number()) return core::detail::invalid_type(v, "f64");
    into = v.get<double>();
    return {};
}

core::Status read_opt_i32(const json& v, std::optional<std::int32_t>& into) {
    if (v.is_null()) return {};
    if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT32_MAX))
            return core::err(fmt::format("invalid value: {}, expected i32", core::describe_json_value(v)));
        into = static_cast<std::int32_t>(v.get<std::uint64_t>());
        return {};
    }
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i < INT32_MIN || i > INT32_MAX)
            return core::err(fmt::format("invalid value: {}, expected i32", core::describe_json_value(v)));
        into = static_cast<std::int32_t>(i);
        return {};
    }
    return core::detail::invalid_type(v, "i32");
}

core::Status read_opt_u64(const json& v, std::optional<std::uint64_t>& into) {
    if (v.is_null()) return {};
    auto u = core::detail::read_u64(v);
    if (!u) return core::err(u.error());
    into = *u;
    return {};
}

// Field readers in declaration order.
core::Status read_field(CaptionArgs& a, std::size_t index, const json& v) {
    switch (index) {
        case 0: return read_opt_string(v, a.text);
        case 1: return read_opt_string(v, a.action);
        case 2: return read_opt_string(v, a.id);
        case 3: return read_opt_string(v, a.position);
        case 4: return read_opt_f64(v, a.x);
        case 5: return read_opt_f64(v, a.y);
        case 6: return read_opt_string(v, a.size);
        case 7: return read_opt_i32(v, a.font_size);
        default: return read_opt_u64(v, a.duration);
    }
}

constexpr std::size_t field_count = 9;

std::optional<std::size_t> field_index(const std::string& key) {
    static const char* const names[field_count] = {"text", "action", "id", "position", "x", "y", "size", "fontSize",
                                                    "duration"};
    if (key == "font_size") return 7;
    for (std::size_t i = 0; i < field_count; ++i)
        if (key == names[i]) return i;
    return std::nullopt;
}

// Shortest digits that read back to the same value, in plain or exponent form as the log shows.
std::string float_debug(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    char buf[64];
    const double a = std::fabs(d);
    if (d != 0 && (a < 1e-4 || a >= 1e16)) {
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
        (void)ec;
        std::string s(buf, end);
        // "1.5e+20" is written "1.5e20", "1e-05" is written "1e-5".
        auto e = s.find('e');
        std::string mant = s.substr(0, e), exp = s.substr(e + 1);
        bool neg = !exp.empty() && exp[0] == '-';
        if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.erase(0, 1);
        while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
        return mant + "e" + (neg ? "-" : "") + exp;
    }
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    (void)ec;
    std::string s(buf, end);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

core::Task<void> answer(const core::WsContext& ctx, const std::string& id, bool success, std::string output,
                        std::string error) {
    co_await link::send_ws_message_ctx(ctx,
                                       core::WsMessage::command_result(id, success, std::move(output), std::move(error)));
}

}  // namespace

core::Result<CaptionArgs> read_caption_args(const json& args) {
    CaptionArgs a;
    if (args.is_object()) {
        bool font_size_seen = false;
        for (const auto& [key, value] : args.items()) {
            auto i = field_index(key);
            if (!i) continue;
            if (*i == 7) {
                if (font_size_seen) return core::err("duplicate field `fontSize`");
                font_size_seen = true;
            }
            if (auto s = read_field(a, *i, value); !s) return core::err(s.error());
        }
        return a;
    }
    if (args.is_array()) {
        if (args.size() > field_count)
            return core::err(fmt::format("invalid length {}, expected fewer elements in array", args.size()));
        for (std::size_t i = 0; i < field_count; ++i) {
            if (i >= args.size())
                return core::err(
                    fmt::format("invalid length {}, expected struct CaptionArgs with {} elements", i, field_count));
            if (auto s = read_field(a, i, args[i]); !s) return core::err(s.error());
        }
        return a;
    }
    return core::detail::invalid_type(args, "struct CaptionArgs");
}

std::string optional_float_text(const std::optional<double>& v) {
    if (!v) return "None";
    return "Some(" + float_debug(*v) + ")";
}

core::Task<void> handle_caption(std::string request_id, json args, core::WsContext ctx) {
    auto read = read_caption_args(args);
    if (!read) {
        co_await answer(ctx, request_id, false, "", "Invalid caption args: " + read.error());
        co_return;
    }
    CaptionArgs a = std::move(*read);
    const std::string raw_id = a.id.value_or("");
    if (a.action == "hide") {
        co_await answer(ctx, request_id, true, "Caption dismissed", "");
        co_return;
    }
    if (a.action == "force-clear") {
        // No caption window ever exists here, so there is none to close.
        co_await answer(ctx, request_id, true, fmt::format("Force-cleared {} caption window(s)", 0), "");
        co_return;
    }
    if (!a.text || a.text->empty()) {
        co_await answer(ctx, request_id, true, "Caption dismissed", "");
        co_return;
    }

    const std::string text = *a.text;
    const std::string position = a.position.value_or("bottom");
    const std::string size = a.size.value_or("medium");
    const std::uint64_t duration = a.duration.value_or(4000);
    const std::string id = raw_id.empty() ? "_default" : raw_id;
    const std::string font_text = a.font_size ? fmt::format("Some({})", *a.font_size) : "None";
    spdlog::info("Caption: id={}, text={}, position={}, x={}, y={}, size={}, fontSize={}, duration={}ms",
                 core::log_excerpt(core::quote_debug(id)), core::log_excerpt(core::quote_debug(text)), core::log_excerpt(position), optional_float_text(a.x),
                 optional_float_text(a.y), core::log_excerpt(size), font_text, duration);

    co_await core::sleep_for(core::timings().caption_show_delay);

    auto [tx, rx] = core::make_oneshot<bool>();
    // The overlay step: nothing can show a caption window on this desktop.
    boost::asio::post(core::blocking_pool(), [tx = std::make_shared<core::OneshotSender<bool>>(std::move(tx))] {
        spdlog::warn("Caption overlay is only supported on Windows");
        tx->send(false);
    });
    (void)co_await core::with_timeout(core::timings().caption_visible_wait, rx.wait());
    const bool visible = rx.try_recv().value_or(false);
    rx.close();

    json out = json::object();
    out["id"] = id;
    out["text"] = text;
    out["visible"] = visible;
    co_await answer(ctx, request_id, visible, core::dump_compact(out),
                    visible ? "" : "Caption window creation failed or timed out");
}

}  // namespace vorn::desktop
