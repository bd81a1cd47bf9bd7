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


std::string rfc3339_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::tm tm{};
    gmtime_r(&ts.tv_sec, &tm);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    long ns = ts.tv_nsec;
    if (ns != 0) {
        if (ns % 1'000'000 == 0) {
            out += fmt::format(".{:03}", ns / 1'000'000);
        } else if (ns % 1'000 == 0) {
            out += fmt::format(".{:06}", ns / 1'000);
        } else {
            out += fmt::format(".{:09}", ns);
        }
    }
    out += "+00:00";
    return out;
}

}  // namespace vorn::core
