/*
 * Reads and writes durations as text such as "1h 30m", and converts between the
 * seconds-and-nanoseconds pair and chrono's signed 64-bit nanoseconds. The parser adds up
 * number-and-unit items in a 128-bit nanosecond total and splits it only at the end. The formatter
 * takes the value apart from years down to nanoseconds with the same month and year lengths and
 * with unit names the parser knows, so its output reads back as the same value.
 */
#include <qorva_swarm/duration.hpp>

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <limits>
#include <utility>

namespace qorva_swarm {
namespace {

// A month is 30.44 days and a year 365.25 days. Twelve months are therefore 2,592 seconds longer
// than a year, and "12 months" is written back as "1year 43m 12s".
constexpr std::uint64_t month_secs = 2'630'016;
constexpr std::uint64_t year_secs = 31'557'600;

struct Unit {
    std::string_view text;
    std::uint64_t seconds; ///< 0 for the sub-second units
    std::uint64_t nanos;
};

// Matching is exact and case matters: "m" is a minute, "M" a month. Each named unit sets either
// seconds or nanos, and the parser relies on that to choose its factor.
constexpr std::array<Unit, 41> units{{
    {"ns", 0, 1}, {"nsec", 0, 1}, {"nanos", 0, 1},
    {"us", 0, 1'000}, {"µs", 0, 1'000}, {"usec", 0, 1'000},
    {"ms", 0, 1'000'000}, {"msec", 0, 1'000'000}, {"millis", 0, 1'000'000},
    {"s", 1, 0}, {"sec", 1, 0}, {"secs", 1, 0}, {"second", 1, 0}, {"seconds", 1, 0},
    {"m", 60, 0}, {"min", 60, 0}, {"mins", 60, 0}, {"minute", 60, 0}, {"minutes", 60, 0},
    {"h", 3'600, 0}, {"hr", 3'600, 0}, {"hrs", 3'600, 0}, {"hour", 3'600, 0}, {"hours", 3'600, 0},
    {"d", 86'400, 0}, {"day", 86'400, 0}, {"days", 86'400, 0},
    {"w", 604'800, 0}, {"wk", 604'800, 0}, {"wks", 604'800, 0}, {"week", 604'800, 0}, {"weeks", 604'800, 0},
    {"M", month_secs, 0}, {"month", month_secs, 0}, {"months", month_secs, 0},
    {"y", year_secs, 0}, {"yr", year_secs, 0}, {"yrs", year_secs, 0}, {"year", year_secs, 0}, {"years", year_secs, 0},
    {"", 0, 0},
}};

// Used both for values out of range and for fractions that don't come to whole nanoseconds.
constexpr std::string_view too_large =
    "number is too large or cannot be represented without a lack of precision (values below 1ns "
    "are not supported)";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
/// A byte that may belong to a unit: an ASCII letter or part of a non-ASCII character (µ).
bool is_unit_byte(char c) {
    // A plain char may be signed, and then bytes from 0x80 up would be negative and fail the last
    // comparison.
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u >= 0x80;
}

/// Total in nanoseconds as a 128-bit count, so sums past 64 bits are caught.
__extension__ typedef unsigned __int128 Wide;

} // namespace

// Negative values become zero; 1,500,000,000 ns becomes 1 second and 500,000,000 nanos.
Duration Duration::from(std::chrono::nanoseconds value) {
    const auto n = static_cast<std::uint64_t>(std::max<std::int64_t>(value.count(), 0));
    return Duration{n / 1'000'000'000, static_cast<std::uint32_t>(n % 1'000'000'000)};
}

std::chrono::nanoseconds Duration::to_nanoseconds() const {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Tested by division before multiplying, so the product cannot wrap. Values beyond about 292
    // years are clamped to the largest count instead of failing.
    if (seconds > (max - nanos) / 1'000'000'000) return std::chrono::nanoseconds::max();
    return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1'000'000'000 + nanos));
}

// Items may come in any order and repeat, with or without blanks between them: "1h30m" and "30m
// 1h" both give 5,400 seconds. Positions in the error texts are byte offsets from 0.
std::expected<Duration, std::string> parse_duration(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size() && is_space(text[pos])) ++pos;
    if (pos == text.size()) return std::unexpected(std::string("value was empty"));
    // Only the exact text "0" may go without a unit.
    if (text.substr(pos) == "0" && pos == 0) return Duration{};
    if (!is_digit(text[pos])) return std::unexpected(fmt::format("expected number at {}", pos));

    Wide total = 0; // nanoseconds
    // The largest total whose seconds still fit 64 bits: 2^64 seconds less one nanosecond.
    constexpr Wide limit = (static_cast<Wide>(std::numeric_limits<std::uint64_t>::max()) + 1) * 1'000'000'000 - 1;
    while (pos < text.size()) {
        // The number.
        const std::size_t start = pos;
        Wide whole = 0;
        while (pos < text.size() && is_digit(text[pos])) {
            whole = whole * 10 + static_cast<unsigned>(text[pos] - '0');
            // Checked after each digit, so the next multiplication by ten stays far inside 128
            // bits however many digits follow.
            if (whole > limit) return std::unexpected(std::string(too_large));
            ++pos;
        }
        if (pos == start) {
            if (is_unit_byte(text[pos])) return std::unexpected(fmt::format("expected number at {}", pos));
            return std::unexpected(fmt::format("invalid character at {}", pos));
        }
        std::string_view fraction;
        if (pos < text.size() && text[pos] == '.') {
            const std::size_t fraction_start = ++pos;
            while (pos < text.size() && is_digit(text[pos])) ++pos;
            fraction = text.substr(fraction_start, pos - fraction_start);
        }
        // Needed only for the hint in the error below. When the digits run to the end of the text,
        // the search returns npos and substr cuts the oversized length down.
        const std::string whole_text(text.substr(start, text.find_first_not_of("0123456789", start) - start));
        while (pos < text.size() && is_space(text[pos])) ++pos;
        // The unit.
        const std::size_t unit_start = pos;
        while (pos < text.size() && is_unit_byte(text[pos])) ++pos;
        if (pos == unit_start) {
            // A digit here means that a new number began before the last one got its unit: "15
            // 30s" asks for a unit and suggests "15sec".
            if (pos < text.size() && !is_digit(text[pos]))
                return std::unexpected(fmt::format("invalid character at {}", pos));
            return std::unexpected(fmt::format("time unit needed, for example {}sec or {}ms", whole_text, whole_text));
        }
        const std::string_view unit_text = text.substr(unit_start, pos - unit_start);
        const Unit* unit = nullptr;
        for (const auto& candidate : units)
            if (!candidate.text.empty() && candidate.text == unit_text) unit = &candidate;
        if (!unit) {
            return std::unexpected(fmt::format(
                "unknown time unit \"{}\", supported units: ns, us/µs, ms, sec, min, hours, days, weeks, "
                "months, years (and few variations)",
                unit_text));
        }
        const Wide unit_nanos = unit->seconds != 0 ? static_cast<Wide>(unit->seconds) * 1'000'000'000
                                                   : static_cast<Wide>(unit->nanos);
        Wide item = whole * unit_nanos;
        // Unsigned 128-bit products wrap silently, and dividing back reveals it. The test for zero
        // avoids a division by zero.
        if (whole != 0 && item / whole != unit_nanos) return std::unexpected(std::string(too_large));
        // The fraction must come out as whole nanoseconds.
        Wide numerator = 0;
        Wide denominator = 1;
        for (char c : fraction) {
            if (denominator > limit) return std::unexpected(std::string(too_large));
            numerator = numerator * 10 + static_cast<unsigned>(c - '0');
            denominator *= 10;
        }
        // A fraction of zeros adds nothing, so "1.0ns" is accepted.
        if (numerator != 0) {
            const Wide scaled = numerator * unit_nanos;
            // For "1.5s", 5 * 1,000,000,000 divides by 10 and adds 500,000,000 ns. For "1.5ns", 5
            // * 1 does not, and the text is refused.
            if (scaled % denominator != 0) return std::unexpected(std::string(too_large));
            item += scaled / denominator;
        }
        total += item;
        if (total > limit) return std::unexpected(std::string(too_large));
        while (pos < text.size() && is_space(text[pos])) ++pos;
        // The next round of the loop starts on a digit or not at all.
        if (pos < text.size() && !is_digit(text[pos])) return std::unexpected(fmt::format("invalid character at {}", pos));
    }
    return Duration{static_cast<std::uint64_t>(total / 1'000'000'000), static_cast<std::uint32_t>(total % 1'000'000'000)};
}

// Parts that are zero are left out, so 5,400 seconds give "1h 30m". The zero value is handled
// first because it would otherwise give an empty string.
std::string format_duration(Duration value) {
    if (value.seconds == 0 && value.nanos == 0) return "0s";
    std::uint64_t rest = value.seconds;
    const std::uint64_t years = rest / year_secs;
    rest %= year_secs;
    const std::uint64_t months = rest / month_secs;
    rest %= month_secs;
    const std::uint64_t days = rest / 86'400;
    rest %= 86'400;
    // The nanos split into three groups of up to 999: 1,002,003 gives 1ms 2us 3ns.
    const std::uint64_t parts[] = {years, months, days, rest / 3'600, rest % 3'600 / 60, rest % 60,
                                   value.nanos / 1'000'000, value.nanos / 1'000 % 1'000, value.nanos % 1'000};
    std::string out;
    auto add = [&](std::uint64_t n, std::string_view unit, bool plural) {
        if (n == 0) return;
        if (!out.empty()) out += ' ';
        // Only years, months and days take a plural: "1day", "2days", but "2h".
        out += fmt::format("{}{}{}", n, unit, plural && n > 1 ? "s" : "");
    };
    add(parts[0], "year", true);
    add(parts[1], "month", true);
    add(parts[2], "day", true);
    add(parts[3], "h", false);
    add(parts[4], "m", false);
    add(parts[5], "s", false);
    add(parts[6], "ms", false);
    add(parts[7], "us", false);
    add(parts[8], "ns", false);
    return out;
}

std::string format_duration(std::chrono::nanoseconds value) { return format_duration(Duration::from(value)); }

} // namespace qorva_swarm
