#include "core/json_reader.hpp"

#include "core/payloads.hpp"
#include "core/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

namespace vorn::core {

using nlohmann::json;

namespace {

bool is_ws(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string JsonCursor::position_of(std::size_t i) const {
    auto head = text_.substr(0, i);
    auto nl = head.rfind('\n');
    if (nl == std::string_view::npos) return fmt::format(" at line {} column {}", 1 + base_lines_, base_column_ + i);
    std::size_t start = nl + 1;
    auto line = 1 + base_lines_ +
                static_cast<std::size_t>(std::count(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(start), '\n'));
    return fmt::format(" at line {} column {}", line, i - start);
}

// The string text_[start, index_ - 1) has been read whole, without escapes, and is valid.
Result<std::string> JsonCursor::adopt(std::size_t start) {
    const std::size_t close = index_;  // just past the closing quote
    std::string rest(text_.substr(close));
    const auto head = text_.substr(0, close);
    if (auto nl = head.rfind('\n'); nl == std::string_view::npos) {
        base_column_ += close;
    } else {
        base_lines_ += static_cast<std::size_t>(std::count(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(nl + 1), '\n'));
        base_column_ = close - (nl + 1);
    }
    std::string value = std::move(*donor_);
    value.resize(close - 1);
    value.erase(0, start);
    *donor_ = std::move(rest);
    text_ = *donor_;
    index_ = 0;
    return value;
}

std::optional<unsigned char> JsonCursor::peek_ws() {
    while (index_ < text_.size() && is_ws(static_cast<unsigned char>(text_[index_]))) ++index_;
    if (index_ >= text_.size()) return std::nullopt;
    return static_cast<unsigned char>(text_[index_]);
}

Status JsonCursor::ident(std::string_view rest) {
    for (char expected : rest) {
        if (index_ >= text_.size()) return error_here("EOF while parsing a value");
        char c = text_[index_++];
        if (c != expected) return error_here("expected ident");
    }
    return {};
}

Status JsonCursor::number_tail(bool build) {
    auto peek_byte = [&]() -> unsigned char {
        return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : 0;
    };
    auto exponent = [&]() -> Status {
        ++index_;  // e or E
        if (peek_byte() == '+' || peek_byte() == '-') ++index_;
        if (index_ >= text_.size()) return error_here(build ? "EOF while parsing a value" : "invalid number");
        unsigned char c = static_cast<unsigned char>(text_[index_++]);
        if (!is_digit(c)) return error_here("invalid number");
        while (is_digit(peek_byte())) ++index_;
        return {};
    };
    if (peek_byte() == '.') {
        ++index_;
        bool digit = false;
        while (is_digit(peek_byte())) {
            ++index_;
            digit = true;
        }
        if (!digit) {
            if (build && index_ >= text_.size()) return error_peek("EOF while parsing a value");
            return error_peek("invalid number");
        }
        if (peek_byte() == 'e' || peek_byte() == 'E') return exponent();
        return {};
    }
    if (peek_byte() == 'e' || peek_byte() == 'E') return exponent();
    return {};
}

Result<json> JsonCursor::number(bool positive, bool build) {
    // For a negative number the minus sign has already been taken.
    std::size_t start = positive ? index_ : index_ - 1;
    auto peek_byte = [&]() -> unsigned char {
        return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : 0;
    };
    unsigned char first = 0;
    if (index_ < text_.size()) first = static_cast<unsigned char>(text_[index_++]);
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t sig = 0;
    bool overflow = false;
    if (first == '0') {
        if (is_digit(peek_byte())) return error_peek("invalid number");
    } else if (first >= '1' && first <= '9') {
        sig = first - '0';
        while (is_digit(peek_byte())) {
            std::uint64_t d = peek_byte() - '0';
            if (!overflow && (sig > max / 10 || (sig == max / 10 && d > max % 10))) overflow = true;
            if (!overflow) sig = sig * 10 + d;
            ++index_;
        }
    } else {
        return error_here("invalid number");
    }
    bool fraction = peek_byte() == '.' || peek_byte() == 'e' || peek_byte() == 'E';
    if (auto s = number_tail(build); !s) return err(s.error());
    if (!build) return json();
    if (!fraction && !overflow) {
        if (positive) return json(sig);
        if (sig == 0) return json(-0.0);
        if (sig <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
            return json(static_cast<std::int64_t>(0 - sig));
        return json(-static_cast<double>(sig));
    }
    std::string_view lexeme = text_.substr(start, index_ - start);
    double d = 0;
    auto [ptr, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), d, std::chars_format::general);
    (void)ptr;
    if (ec == std::errc::result_out_of_range) {
        // Tell an overflow from an underflow by the decimal magnitude of the text.
        std::string_view digits = lexeme.substr(lexeme[0] == '-' ? 1 : 0);
        auto epos = digits.find_first_of("eE");
        long long e = 0;
        if (epos != std::string_view::npos) {
            std::string_view ex = digits.substr(epos + 1);
            bool neg = !ex.empty() && ex[0] == '-';
            if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) ex.remove_prefix(1);
            for (char c : ex) e = std::min<long long>(e * 10 + (c - '0'), 1'000'000'000LL);
            if (neg) e = -e;
            digits = digits.substr(0, epos);
        }
        auto dot = digits.find('.');
        std::string_view ip = digits.substr(0, dot);
        std::string_view fp = dot == std::string_view::npos ? std::string_view{} : digits.substr(dot + 1);
        auto nz = ip.find_first_not_of('0');
        long long mag;
        if (nz != std::string_view::npos) {
            mag = static_cast<long long>(ip.size() - nz) + e;
        } else {
            auto fz = fp.find_first_not_of('0');
            mag = fz == std::string_view::npos ? -1 : e - static_cast<long long>(fz);
        }
        if (mag > 0) return error_here("number out of range");
        d = positive ? 0.0 : -0.0;
    } else if (ec != std::errc() || std::isinf(d)) {
        return error_here("number out of range");
    }
    return json(d);
}

Result<std::uint16_t> JsonCursor::hex4() {
    if (text_.size() - index_ < 4) {
        index_ = text_.size();
        return error_here("EOF while parsing a string");
    }
    std::uint16_t v = 0;
    bool bad = false;
    for (int k = 0; k < 4; ++k) {
        int h = hex_value(static_cast<unsigned char>(text_[index_ + static_cast<std::size_t>(k)]));
        if (h < 0) bad = true;
        v = static_cast<std::uint16_t>((v << 4) | (h < 0 ? 0 : h));
    }
    index_ += 4;
    if (bad) return error_here("invalid escape");
    return v;
}

Status JsonCursor::escape(std::string& out, bool validate) {
    if (index_ >= text_.size()) return error_here("EOF while parsing a string");
    char c = text_[index_++];
    switch (c) {
        case '"': out.push_back('"'); return {};
        case '\\': out.push_back('\\'); return {};
        case '/': out.push_back('/'); return {};
        case 'b': out.push_back('\b'); return {};
        case 'f': out.push_back('\f'); return {};
        case 'n': out.push_back('\n'); return {};
        case 'r': out.push_back('\r'); return {};
        case 't': out.push_back('\t'); return {};
        case 'u': break;
        default: return error_here("invalid escape");
    }
    auto n = hex4();
    if (!n) return err(n.error());
    if (!validate) {
        // Skipped text: any escape is taken as it is.
        append_utf8(out, *n);
        return {};
    }
    if (*n >= 0xDC00 && *n <= 0xDFFF) return error_here("lone leading surrogate in hex escape");
    if (*n < 0xD800 || *n > 0xDBFF) {
        append_utf8(out, *n);
        return {};
    }
    std::uint16_t lead = *n;
    for (char expected : {'\\', 'u'}) {
        if (index_ >= text_.size()) return error_here("EOF while parsing a string");
        if (text_[index_++] != expected) return error_here("unexpected end of hex escape");
    }
    auto trail = hex4();
    if (!trail) return err(trail.error());
    if (*trail < 0xDC00 || *trail > 0xDFFF) return error_here("lone leading surrogate in hex escape");
    append_utf8(out, ((static_cast<char32_t>(lead - 0xD800) << 10) | (*trail - 0xDC00)) + 0x10000);
    return {};
}

Result<std::string> JsonCursor::string_impl(bool validate) {
    std::string out;
    std::size_t start = index_;
    for (;;) {
        while (index_ < text_.size()) {
            unsigned char c = static_cast<unsigned char>(text_[index_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++index_;
        }
        if (index_ >= text_.size()) return error_here("EOF while parsing a string");
        unsigned char c = static_cast<unsigned char>(text_[index_]);
        // Taking the text's own buffer pays once the string is most of what is left of the text.
        constexpr std::size_t kAdoptBytes = 1u << 20;
        const std::size_t length = index_ - start;
        if (c == '"' && validate && donor_ && out.empty() && length >= kAdoptBytes && length >= text_.size() / 4 * 3) {
            ++index_;
            if (!is_valid_utf8(text_.substr(start, length))) return error_here("invalid unicode code point");
            return adopt(start);
        }
        out.append(text_.substr(start, length));
        ++index_;
        if (c == '"') {
            if (validate && !is_valid_utf8(out)) return error_here("invalid unicode code point");
            return out;
        }
        if (c != '\\') return error_here("control character (\\u0000-\\u001F) found while parsing a string");
        if (auto s = escape(out, validate); !s) return err(s.error());
        start = index_;
    }
}

Result<std::string> JsonCursor::string_rest() { return string_impl(true); }

// Past the separator before the next item of a list or an object closed by `close`: the item's
// first byte, or nothing at the closing bracket (not taken).
Result<std::optional<unsigned char>> JsonCursor::next_item(bool& first, char close, std::string_view what) {
    auto p = peek_ws();
    if (!p) return error_peek(std::string("EOF while parsing ") + std::string(what));
    if (*p == close) return std::optional<unsigned char>{};
    if (*p == ',' && !first) {
        eat();
        p = peek_ws();
    } else if (first) {
        first = false;
    } else {
        return error_peek(std::string("expected `,` or `") + close + "`");
    }
    if (!p) return error_peek("EOF while parsing a value");
    if (*p == close) return error_peek("trailing comma");
    return p;
}

Result<bool> JsonCursor::next_element(bool& first) {
    auto p = next_item(first, ']', "a list");
    if (!p) return err(p.error());
    return p->has_value();
}

Result<std::optional<std::string>> JsonCursor::next_key(bool& first) {
    auto item = next_item(first, '}', "an object");
    if (!item) return err(item.error());
    if (!*item) return std::optional<std::string>{};
    auto p = *item;
    if (*p != '"') return error_peek("key must be a string");
    eat();
    auto key = string_rest();
    if (!key) return err(key.error());
    return std::optional<std::string>(std::move(*key));
}

Status JsonCursor::colon() {
    auto c = peek_ws();
    if (!c) return error_peek("EOF while parsing an object");
    if (*c != ':') return error_peek("expected `:`");
    eat();
    return {};
}

Result<json> JsonCursor::array_rest() {
    json arr = json::array();
    bool first = true;
    for (;;) {
        auto more = next_element(first);
        if (!more) return err(more.error());
        if (!*more) break;
        auto v = value();
        if (!v) return v;
        arr.push_back(std::move(*v));
    }
    eat();  // ]
    return arr;
}

Result<json> JsonCursor::object_rest() {
    json obj = json::object();
    bool first = true;
    for (;;) {
        auto key = next_key(first);
        if (!key) return err(key.error());
        if (!*key) break;
        if (auto s = colon(); !s) return err(s.error());
        auto v = value();
        if (!v) return v;
        obj[**key] = std::move(*v);  // a repeated key keeps its last value
    }
    eat();  // }
    return obj;
}

Result<json> JsonCursor::value() {
    auto p = peek_ws();
    if (!p) return error_peek("EOF while parsing a value");
    switch (*p) {
        case 'n':
            eat();
            if (auto s = ident("ull"); !s) return err(s.error());
            return json(nullptr);
        case 't':
            eat();
            if (auto s = ident("rue"); !s) return err(s.error());
            return json(true);
        case 'f':
            eat();
            if (auto s = ident("alse"); !s) return err(s.error());
            return json(false);
        case '-':
            eat();
            return number(false, true);
        case '"': {
            eat();
            auto s = string_rest();
            if (!s) return err(s.error());
            return json(std::move(*s));
        }
        case '[':
        case '{': {
            if (!enter()) return error_peek("recursion limit exceeded");
            eat();
            auto r = *p == '[' ? array_rest() : object_rest();
            leave();
            return r;
        }
        default:
            if (is_digit(*p)) return number(true, true);
            return error_peek("expected value");
    }
}

Result<std::string> JsonCursor::string_value() {
    auto p = peek_ws();
    if (!p) return error_peek("EOF while parsing a value");
    if (*p != '"') return invalid_type_here("a string");
    eat();
    return string_rest();
}

Error JsonCursor::invalid_type_here(std::string_view expected) {
    auto p = peek_ws();
    json found;
    switch (p.value_or(0)) {
        case 'n':
            eat();
            if (auto s = ident("ull"); !s) return err(s.error());
            found = nullptr;
            break;
        case 't':
            eat();
            if (auto s = ident("rue"); !s) return err(s.error());
            found = true;
            break;
        case 'f':
            eat();
            if (auto s = ident("alse"); !s) return err(s.error());
            found = false;
            break;
        case '-': {
            eat();
            auto n = number(false, true);
            if (!n) return err(n.error());
            found = std::move(*n);
            break;
        }
        case '"': {
            eat();
            auto s = string_rest();
            if (!s) return err(s.error());
            found = std::move(*s);
            break;
        }
        case '[': found = json::array(); break;
        case '{': found = json::object(); break;
        default: {
            if (p && is_digit(*p)) {
                auto n = number(true, true);
                if (!n) return err(n.error());
                found = std::move(*n);
                break;
            }
            return error_peek("expected value");
        }
    }
    return with_position(fmt::format("invalid type: {}, expected {}", describe_json_value(found), expected));
}

Status JsonCursor::skip_value() {
    // An explicit stack instead of recursion: skipped values have no nesting limit.
    std::vector<char> stack;
    auto key_and_colon = [&]() -> Status {
        auto p = peek_ws();
        if (!p) return error_peek("EOF while parsing an object");
        if (*p != '"') return error_peek("key must be a string");
        eat();
        if (auto s = string_impl(false); !s) return err(s.error());
        auto c = peek_ws();
        if (!c) return error_peek("EOF while parsing an object");
        if (*c != ':') return error_peek("expected `:`");
        eat();
        return {};
    };
    for (;;) {
        auto p = peek_ws();
        if (!p) return error_peek("EOF while parsing a value");
        bool opened = false;
        switch (*p) {
            case 'n': eat(); if (auto s = ident("ull"); !s) return s; break;
            case 't': eat(); if (auto s = ident("rue"); !s) return s; break;
            case 'f': eat(); if (auto s = ident("alse"); !s) return s; break;
            case '-': {
                eat();
                if (auto n = number(false, false); !n) return err(n.error());
                break;
            }
            case '"': {
                eat();
                if (auto s = string_impl(false); !s) return err(s.error());
                break;
            }
            case '[':
            case '{':
                eat();
                stack.push_back(static_cast<char>(*p));
                opened = true;
                break;
            default:
                if (is_digit(*p)) {
                    if (auto n = number(true, false); !n) return err(n.error());
                    break;
                }
                return error_peek("expected value");
        }
        if (opened) {
            char close = stack.back() == '[' ? ']' : '}';
            auto q = peek_ws();
            if (q && *q == close) {
                eat();
                stack.pop_back();
            } else {
                if (stack.back() == '{')
                    if (auto s = key_and_colon(); !s) return s;
                continue;
            }
        }
        // A value is complete: close what ends here, or go on after a comma.
        for (;;) {
            if (stack.empty()) return {};
            char top = stack.back();
            auto q = peek_ws();
            if (!q) return error_peek(top == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
            if (*q == ',') {
                eat();
                if (top == '{')
                    if (auto s = key_and_colon(); !s) return s;
                break;
            }
            if (*q == (top == '[' ? ']' : '}')) {
                eat();
                stack.pop_back();
                continue;
            }
            return error_peek(top == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
        }
    }
}

Status JsonCursor::end() {
    if (peek_ws()) return error_peek("trailing characters");
    return {};
}

Result<json> parse_json(std::string_view text) {
    JsonCursor c(text);
    auto v = c.value();
    if (!v) return v;
    if (auto e = c.end(); !e) return err(e.error());
    return v;
}

}  // namespace vorn::core
