#include "updater/manifest.hpp"

#include "core/json_reader.hpp"
#include "core/payloads.hpp"
#include "core/record_reader.hpp"

#include <fmt/format.h>

#include <functional>
#include <limits>
#include <set>

namespace vorn::updater {

namespace {

using core::Error;
using core::JsonCursor;
using core::Result;
using core::Status;
using core::err;
using json = nlohmann::json;

// Walks the members of the object at the cursor. `member` reads the value of each key it knows
// and returns false for keys it does not, which are skipped. A key seen twice is refused.
Status walk_object(JsonCursor& c, std::string_view record, const std::function<Result<bool>(const std::string&)>& member) {
    auto p = c.peek_ws();
    if (!p) return c.error_peek("EOF while parsing a value");
    if (*p != '{') {
        auto v = c.value();
        if (!v) return err(v.error());
        return c.with_position(core::detail::invalid_type(*v, fmt::format("struct {}", record)).text);
    }
    if (!c.enter()) return c.error_peek("recursion limit exceeded");
    c.eat();
    std::set<std::string> seen;
    bool first = true;
    for (;;) {
        auto key = c.next_key(first);
        if (!key) return err(key.error());
        if (!*key) break;
        if (!seen.insert(**key).second) return c.with_position(fmt::format("duplicate field `{}`", **key));
        if (auto s = c.colon(); !s) return s;
        auto known = member(**key);
        if (!known) return err(known.error());
        if (!*known) {
            if (auto s = c.skip_value(); !s) return s;
        }
    }
    c.eat();  // }
    c.leave();
    return {};
}

// Reads the value at the cursor and checks it with `check`; its refusal gets the position.
template <class T>
Result<T> typed(JsonCursor& c, const std::function<Result<T>(const json&)>& check) {
    auto v = c.value();
    if (!v) return err(v.error());
    auto r = check(*v);
    if (!r) return c.with_position(r.error());
    return r;
}

Result<std::string> as_string(const json& v) { return core::detail::read_string(v); }

Result<std::optional<std::string>> as_opt_string(const json& v) {
    if (v.is_null()) return std::optional<std::string>{};
    auto s = core::detail::read_string(v);
    if (!s) return err(s.error());
    return std::optional<std::string>(std::move(*s));
}

Result<std::optional<std::uint64_t>> as_opt_u64(const json& v) {
    if (v.is_null()) return std::optional<std::uint64_t>{};
    auto n = core::detail::read_u64(v);
    if (!n) return err(n.error());
    return std::optional<std::uint64_t>(*n);
}

Result<std::uint32_t> as_u32(const json& v) {
    constexpr auto max = std::numeric_limits<std::uint32_t>::max();
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= max) return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    if (v.is_number_unsigned() || v.is_number_integer())
        return err(fmt::format("invalid value: {}, expected u32", core::describe_json_value(v)));
    return core::detail::invalid_type(v, "u32");
}

// Stores a checked value into `out`.
template <class T>
Result<bool> into(JsonCursor& c, T& out, Result<T> (*check)(const json&)) {
    auto r = typed<T>(c, check);
    if (!r) return err(r.error());
    out = std::move(*r);
    return true;
}

Error missing(JsonCursor& c, std::string_view key) { return c.with_position(fmt::format("missing field `{}`", key)); }

Result<std::optional<PlatformInfo>> read_platform(JsonCursor& c) {
    if (auto p = c.peek_ws(); p && *p == 'n') {
        auto v = c.value();
        if (!v) return err(v.error());
        if (v->is_null()) return std::optional<PlatformInfo>{};
    }
    PlatformInfo info;
    bool url = false, sha = false;
    auto st = walk_object(c, "PlatformInfo", [&](const std::string& key) -> Result<bool> {
        if (key == "installer_url") { url = true; return into(c, info.installer_url, as_string); }
        if (key == "installer_filename") return into(c, info.installer_filename, as_opt_string);
        if (key == "installer_sha256") { sha = true; return into(c, info.installer_sha256, as_string); }
        if (key == "installer_size") return into(c, info.installer_size, as_opt_u64);
        if (key == "arch") return into(c, info.arch, as_opt_string);
        return false;
    });
    if (!st) return err(st.error());
    if (!url) return missing(c, "installer_url");
    if (!sha) return missing(c, "installer_sha256");
    return std::optional<PlatformInfo>(std::move(info));
}

}  // namespace

Result<VersionManifest> parse_manifest(std::string_view text) {
    JsonCursor c(text);
    VersionManifest m;
    bool have_mv = false, have_version = false;
    auto platform = [&](std::optional<PlatformInfo>& out) -> Result<bool> {
        auto r = read_platform(c);
        if (!r) return err(r.error());
        out = std::move(*r);
        return true;
    };
    auto st = walk_object(c, "VersionManifest", [&](const std::string& key) -> Result<bool> {
        if (key == "manifest_version") { have_mv = true; return into(c, m.manifest_version, as_u32); }
        if (key == "version") { have_version = true; return into(c, m.version, as_string); }
        if (key == "released_at") return into(c, m.released_at, as_opt_string);
        if (key == "windows") return platform(m.windows);
        if (key == "macos") return platform(m.macos);
        if (key == "linux") return platform(m.linux_);
        if (key == "changelog_url") return into(c, m.changelog_url, as_opt_string);
        if (key == "minimum_required") return into(c, m.minimum_required, as_opt_string);
        return false;
    });
    if (!st) return err(st.error());
    if (!have_mv) return missing(c, "manifest_version");
    if (!have_version) return missing(c, "version");
    if (auto e = c.end(); !e) return err(e.error());
    return m;
}

namespace {

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json platform_or_null(const std::optional<PlatformInfo>& p) {
    return p ? to_json(*p) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json to_json(const PlatformInfo& p) {
    nlohmann::ordered_json o;
    o["installer_url"] = p.installer_url;
    o["installer_filename"] = or_null(p.installer_filename);
    o["installer_sha256"] = p.installer_sha256;
    o["installer_size"] = or_null(p.installer_size);
    o["arch"] = or_null(p.arch);
    return o;
}

nlohmann::ordered_json to_json(const VersionManifest& m) {
    nlohmann::ordered_json o;
    o["manifest_version"] = m.manifest_version;
    o["version"] = m.version;
    o["released_at"] = or_null(m.released_at);
    o["windows"] = platform_or_null(m.windows);
    o["macos"] = platform_or_null(m.macos);
    o["linux"] = platform_or_null(m.linux_);
    o["changelog_url"] = or_null(m.changelog_url);
    o["minimum_required"] = or_null(m.minimum_required);
    return o;
}

}  // namespace vorn::updater
