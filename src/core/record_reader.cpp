#include "core/record_reader.hpp"

#include "core/json_reader.hpp"
#include "core/payloads.hpp"
#include "core/utf8.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace vorn::core {

namespace {

// Shortest round-trip digits written out in full, never with an exponent, with ".0" added when
// no decimal point shows: how the servers' side words a floating-point value in its errors.
std::string float_text(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    (void)ec;
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    bool neg = !sci.empty() && sci[0] == '-';
    if (neg) sci.remove_prefix(1);
    auto epos = sci.find('e');
    std::string_view mant = sci.substr(0, epos);
    int exp = 0;
    std::string_view es = sci.substr(epos + 1);
    std::from_chars(es.data() + (es[0] == '+' ? 1 : 0), es.data() + es.size(), exp);
    std::string digits;
    for (char c : mant)
        if (c != '.') digits.push_back(c);
    std::string out = neg ? "-" : "";
    if (exp >= 0) {
        auto ip = static_cast<std::size_t>(exp) + 1;
        if (digits.size() <= ip) {
            out += digits + std::string(ip - digits.size(), '0');
        } else {
            out += digits.substr(0, ip) + "." + digits.substr(ip);
        }
    } else {
        out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    }
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
}

bool printable(std::uint32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
    if (cp == 0xA0 || cp == 0xAD || cp == 0x1680 || cp == 0x3000 || cp == 0xFEFF) return false;
    if ((cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) || (cp >= 0x205F && cp <= 0x206F))
        return false;
    if (cp >= 0xE000 && cp <= 0xF8FF) return false;
    if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
    return true;
}

// A text in double quotes with backslash escapes, as the servers' side prints a string.
std::string debug_quoted(std::string_view raw) {
    std::string s = utf8_lossy(raw);
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        std::uint32_t cp;
        std::size_t n;
        if (c < 0x80) {
            cp = c;
            n = 1;
        } else if (c < 0xE0) {
            cp = c & 0x1F;
            n = 2;
        } else if (c < 0xF0) {
            cp = c & 0x0F;
            n = 3;
        } else {
            cp = c & 0x07;
            n = 4;
        }
        for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        switch (cp) {
            case 0: out += "\\0"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            default:
                if (printable(cp)) {
                    out.append(s, i, n);
                } else {
                    out += fmt::format("\\u{{{:x}}}", cp);
                }
        }
        i += n;
    }
    out += "\"";
    return out;
}

}  // namespace

std::string describe_json_value(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "unit value";
        case nlohmann::json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
        case nlohmann::json::value_t::string: return "string " + debug_quoted(v.get_ref<const std::string&>());
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        case nlohmann::json::value_t::binary: return "byte array";
        case nlohmann::json::value_t::discarded: break;
    }
    return "unit value";
}

namespace detail {

Error invalid_type(const nlohmann::json& v, std::string_view expected) {
    return err(fmt::format("invalid type: {}, expected {}", describe_json_value(v), expected));
}

Result<std::string> read_string(const nlohmann::json& v) {
    if (!v.is_string()) return invalid_type(v, "a string");
    return v.get<std::string>();
}

Result<bool> read_bool(const nlohmann::json& v) {
    if (!v.is_boolean()) return invalid_type(v, "a boolean");
    return v.get<bool>();
}

Result<std::uint64_t> read_u64(const nlohmann::json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if (i >= 0) return static_cast<std::uint64_t>(i);
        return err(fmt::format("invalid value: {}, expected u64", describe_json_value(v)));
    }
    return invalid_type(v, "u64");
}

Result<std::vector<std::string>> read_string_list(const nlohmann::json& v) {
    return read_list<std::string>(v, read_string);
}

Status read_record(const nlohmann::json& v, std::string_view name, std::initializer_list<Field> fields) {
    if (v.is_object()) {
        std::vector<bool> seen(fields.size(), false);
        for (const auto& [key, value] : v.items()) {
            std::size_t i = 0;
            for (const auto& f : fields) {
                if (f.key == key) {
                    seen[i] = true;
                    if (auto s = f.read(value); !s) return s;
                    break;
                }
                ++i;
            }
        }
        std::size_t i = 0;
        for (const auto& f : fields) {
            if (!seen[i] && f.required) return err(fmt::format("missing field `{}`", f.key));
            ++i;
        }
        return {};
    }
    if (v.is_array()) {
        std::size_t i = 0;
        for (const auto& f : fields) {
            if (i < v.size()) {
                if (auto s = f.read(v[i]); !s) return s;
            } else if (f.required) {
                return err(fmt::format("invalid length {}, expected struct {} with {} element{}", i, name,
                                       fields.size(), fields.size() == 1 ? "" : "s"));
            }
            ++i;
        }
        if (v.size() > fields.size())
            return err(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
        return {};
    }
    return invalid_type(v, fmt::format("struct {}", name));
}

}  // namespace detail

}  // namespace vorn::core
