#include "commands/since_time.hpp"

#include "core/rfc3339.hpp"

#include <locale.h>

#include <chrono>
#include <cmath>
#include <cstdlib>

namespace vorn::commands {

using nlohmann::json;

FileTime file_time_now() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    FileTime t;
    t.secs = ns / 1'000'000'000;
    auto rem = ns % 1'000'000'000;
    if (rem < 0) {
        rem += 1'000'000'000;
        --t.secs;
    }
    t.nanos = static_cast<std::uint32_t>(rem);
    return t;
}

namespace {

constexpr double kTwoTo63 = 9223372036854775808.0;

std::optional<FileTime> from_seconds(double d) {
    if (!std::isfinite(d) || d < 0 || d >= kTwoTo63) return std::nullopt;
    const double whole = std::floor(d);
    FileTime t;
    t.secs = static_cast<std::int64_t>(whole);
    auto ns = std::llround((d - whole) * 1e9);
    if (ns >= 1'000'000'000) {
        if (t.secs == INT64_MAX) return std::nullopt;
        ++t.secs;
        ns -= 1'000'000'000;
    }
    t.nanos = static_cast<std::uint32_t>(ns);
    return t;
}

// Optional sign, digits with an optional decimal point, optional exponent; nothing else.
bool is_decimal_number(std::string_view s) {
    std::size_t i = 0;
    auto digit = [&](std::size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t int_digits = 0, frac_digits = 0;
    while (digit(i)) ++i, ++int_digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (digit(i)) ++i, ++frac_digits;
    }
    if (int_digits + frac_digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (!digit(i)) return false;
        while (digit(i)) ++i;
    }
    return i == s.size();
}

double c_locale_strtod(const std::string& s) {
    static locale_t c_locale = ::newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
    return ::strtod_l(s.c_str(), nullptr, c_locale);
}

}  // namespace

std::optional<FileTime> parse_since(const json& value) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u >= (std::uint64_t(1) << 63)) return std::nullopt;
        return FileTime{static_cast<std::int64_t>(u), 0};
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v < 0) return std::nullopt;
        return FileTime{v, 0};
    }
    if (value.is_number_float()) return from_seconds(value.get<double>());
    if (!value.is_string()) return std::nullopt;
    const auto& s = value.get_ref<const std::string&>();
    if (is_decimal_number(s)) {
        const double d = c_locale_strtod(s);
        if (std::isfinite(d) && d >= 0) return from_seconds(d);
    }
    auto t = core::parse_rfc3339(s);
    if (!t || t->secs < 0) return std::nullopt;
    return FileTime{t->secs, t->nanos};
}

std::string format_since(const FileTime& t) {
    if (t.secs < 0) return "?";
    return std::to_string(t.secs) + "s";
}

}  // namespace vorn::commands
