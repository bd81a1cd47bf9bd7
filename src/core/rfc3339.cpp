#include "core/rfc3339.hpp"

#include <fmt/format.h>

#include <ctime>

namespace vorn::core {

namespace {

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::optional<Rfc3339Time> parse_rfc3339(std::string_view s) {
    std::size_t i = 0;
    auto num = [&](std::size_t n, int& out) {
        if (s.size() - i < n) return false;
        out = 0;
        for (std::size_t k = 0; k < n; ++k) {
            char c = s[i + k];
            if (c < '0' || c > '9') return false;
            out = out * 10 + (c - '0');
        }
        i += n;
        return true;
    };
    auto lit = [&](auto pred) {
        if (i >= s.size() || !pred(s[i])) return false;
        ++i;
        return true;
    };
    auto is = [](char want) { return [want](char c) { return c == want; }; };
    int Y, M, D, h, m, sec;
    if (!num(4, Y) || !lit(is('-')) || !num(2, M) || !lit(is('-')) || !num(2, D)) return std::nullopt;
    if (!lit([](char c) { return c == 'T' || c == 't' || c == ' '; })) return std::nullopt;
    if (!num(2, h) || !lit(is(':')) || !num(2, m) || !lit(is(':')) || !num(2, sec)) return std::nullopt;
    std::uint32_t nanos = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        std::size_t digits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            if (digits < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[i] - '0');
            ++digits;
            ++i;
        }
        if (digits == 0) return std::nullopt;
        for (std::size_t k = digits; k < 9; ++k) nanos *= 10;
    }
    int offset = 0;
    if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
        ++i;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        const int sign = s[i] == '-' ? -1 : 1;
        ++i;
        int oh, om;
        if (!num(2, oh) || !lit(is(':')) || !num(2, om) || oh > 23 || om > 59) return std::nullopt;
        offset = sign * (oh * 3600 + om * 60);
    } else {
        return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0;
    if (M < 1 || M > 12) return std::nullopt;
    const int dim = mdays[M - 1] + (M == 2 && leap ? 1 : 0);
    if (D < 1 || D > dim || h > 23 || m > 59 || sec > 60) return std::nullopt;
    const std::int64_t secs = days_from_civil(Y, static_cast<unsigned>(M), static_cast<unsigned>(D)) * 86400 +
                              h * 3600 + m * 60 + sec - offset;
    return Rfc3339Time{secs, nanos};
}


namespace {

// Days since 1970-01-01 to the civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

// `value` as exactly `digits` decimal digits at `p`.
char* put_digits(char* p, std::uint64_t value, int digits) {
    for (int i = digits - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return p + digits;
}

}  // namespace

std::string format_rfc3339_utc(std::int64_t secs, long nanos) {
    std::int64_t days = secs / 86400;
    std::int64_t rest = secs % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    std::int64_t year;
    unsigned month, day;
    civil_from_days(days, year, month, day);
    // Written digit by digit: an activity entry, one per ping among others, carries one of these.
    char buf[64];
    char* p = buf;
    if (year >= 0 && year <= 9999) {
        p = put_digits(p, static_cast<std::uint64_t>(year), 4);
        *p++ = '-';
        p = put_digits(p, month, 2);
        *p++ = '-';
        p = put_digits(p, day, 2);
        *p++ = 'T';
        p = put_digits(p, static_cast<std::uint64_t>(rest / 3600), 2);
        *p++ = ':';
        p = put_digits(p, static_cast<std::uint64_t>(rest / 60 % 60), 2);
        *p++ = ':';
        p = put_digits(p, static_cast<std::uint64_t>(rest % 60), 2);
    } else {
        // Outside four digits: the general formatter, which writes the year as it comes.
        p = fmt::format_to_n(p, 40, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day, rest / 3600,
                             rest / 60 % 60, rest % 60)
                .out;
    }
    if (nanos != 0) {
        *p++ = '.';
        const auto ns = static_cast<std::uint64_t>(nanos);
        if (ns % 1'000'000 == 0) {
            p = put_digits(p, ns / 1'000'000, 3);
        } else if (ns % 1'000 == 0) {
            p = put_digits(p, ns / 1'000, 6);
        } else {
            p = put_digits(p, ns, 9);
        }
    }
    for (char c : std::string_view("+00:00")) *p++ = c;
    return std::string(buf, p);
}

std::string format_rfc3339_utc(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    const auto since = duration_cast<nanoseconds>(at.time_since_epoch()).count();
    std::int64_t secs = since / 1'000'000'000;
    long nanos = static_cast<long>(since % 1'000'000'000);
    if (nanos < 0) {
        nanos += 1'000'000'000;
        --secs;
    }
    return format_rfc3339_utc(secs, nanos);
}

std::string rfc3339_now() { return format_rfc3339_utc(std::chrono::system_clock::now()); }

}  // namespace vorn::core
