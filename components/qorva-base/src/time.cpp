/*
 * Converts between SystemTime, UTC seconds with nanoseconds, and calendar fields, and writes and
 * reads dates as text. The calendar arithmetic rests on days_from_civil and civil_from_days, with
 * floor_div keeping instants before 1970 correct. The RFC 3339 and plain parsers read through
 * Scanner into Fields, which to_timestamp turns into a UtcTimestamp; parse_rfc2822 uses the
 * simpler DateCursor and gives no reason when it fails. UtcTimestamp reaches far more years than
 * SystemTime, so the step to SystemTime can report an error or clamp.
 */
#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <limits>
#include <optional>
#include <qorva_base/text.hpp>
#include <qorva_base/time.hpp>

namespace qorva_base {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// Rounds down where C++ division rounds towards zero: floor_div(-1, 86400) is -1, not 0. For a
// positive b the remainder a - q * b is then never negative, which the casts to unsigned below
// depend on.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Howard Hinnant's civil_from_days, in 64 bits so that any day count of UtcTimestamp fits.
CivilDate civil_from_days(std::int64_t days) {
    // Moves day 0 from 1970-01-01 to 0000-03-01. With years starting in March the leap day comes
    // last and shifts no month's start.
    days += 719'468;
    // The Gregorian calendar repeats every 400 years, or 146,097 days. Rounding down keeps `doe`
    // within 0..146096 for dates before year 0 as well.
    const std::int64_t era = floor_div(days, 146'097);
    const auto doe = static_cast<unsigned>(days - era * 146'097);
    // Takes out the leap days so that dividing by 365 gives the year within the era, 0..399. For
    // 1970-01-01 `doe` is 135080, and (135080 - 92 + 3 - 0) / 365 is 369, so `y` becomes 1969.
    const unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, and (153 * mp + 2) / 5 is the day of the year on which month
    // `mp` begins. For 1970-01-01 `doy` is 306, so `mp` is 10, `d` is 1 and `m` is 1.
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the year that began the March before, so their calendar year is
    // one higher: 1969 becomes 1970.
    return {m <= 2 ? y + 1 : y, m, d};
}

using Error = TimeParseError;
using Kind = TimeParseError::Kind;

// A cursor over the text with the scanning rules that date parsers commonly share: a number of
// `min`..`max` digits, a literal character, a fraction.
class Scanner {
public:
    explicit Scanner(std::string_view text) : m_rest(text) {}

    [[nodiscard]] std::string_view rest() const { return m_rest; }
    [[nodiscard]] bool at_end() const { return m_rest.empty(); }
    [[nodiscard]] std::optional<char> peek() const {
        if (m_rest.empty()) return std::nullopt;
        return m_rest.front();
    }
    // `n` must not exceed what is left, as remove_prefix does not check; callers look at the text
    // before they advance.
    void advance(std::size_t n) { m_rest.remove_prefix(n); }
    void skip_whitespace() { m_rest = trim_start(m_rest); }

    // Reads at least `min` and at most `max` digits and stops early at a non-digit once `min` is
    // met. The cursor moves only on success. With a minimum of 4, "202" is TooShort and "20x5" is
    // Invalid.
    std::expected<std::int64_t, Error> number(std::size_t min, std::size_t max) {
        if (m_rest.size() < min) return std::unexpected(Error(Kind::TooShort));
        std::int64_t value = 0;
        std::size_t i = 0;
        for (; i < m_rest.size() && i < max; ++i) {
            const char c = m_rest[i];
            if (c < '0' || c > '9') {
                if (i < min) return std::unexpected(Error(Kind::Invalid));
                break;
            }
            // Matters only for a caller that allows a long run of digits; two or four digits
            // cannot overflow.
            if (__builtin_mul_overflow(value, 10, &value) ||
                __builtin_add_overflow(value, c - '0', &value)) {
                return std::unexpected(Error(Kind::OutOfRange));
            }
        }
        m_rest.remove_prefix(i);
        return value;
    }

    // Running out of text and meeting another character give different errors, and in neither case
    // does the cursor move.
    std::expected<void, Error> literal(char expected) {
        if (m_rest.empty()) return std::unexpected(Error(Kind::TooShort));
        if (m_rest.front() != expected) return std::unexpected(Error(Kind::Invalid));
        m_rest.remove_prefix(1);
        return {};
    }

    /// One to nine digits scaled to nanoseconds; further digits are skipped.
    std::expected<std::uint32_t, Error> nanoseconds() {
        // The length before reading tells how many digits number() consumed, leading zeros
        // included, which the value alone cannot show.
        const std::size_t before = m_rest.size();
        auto value = number(1, 9);
        if (!value) return std::unexpected(value.error());
        std::int64_t nanos = *value;
        // Pads to nine places: for "5" one digit was read, so eight multiplications give
        // 500000000, while "05" gives 50000000.
        for (std::size_t digits = before - m_rest.size(); digits < 9; ++digits)
            nanos *= 10;
        // Digits past the ninth are dropped without rounding, so the result stays below one
        // second.
        while (!m_rest.empty() && m_rest.front() >= '0' && m_rest.front() <= '9')
            m_rest.remove_prefix(1);
        return static_cast<std::uint32_t>(nanos);
    }

private:
    // The unread tail of the caller's text. Nothing is copied, so that text must outlive the
    // scanner.
    std::string_view m_rest;
};

// Takes the result of number() directly, so an earlier scan error passes through unchanged and
// only a parsed value is compared. Both bounds are allowed.
std::expected<std::int64_t, Error> in_range(std::expected<std::int64_t, Error> value,
                                            std::int64_t low, std::int64_t high) {
    if (!value) return value;
    if (*value < low || *value > high) return std::unexpected(Error(Kind::OutOfRange));
    return value;
}

// "Z", "z", or a sign ("+", "-" or U+2212) with "hh:mm". Returns the offset in seconds.
std::expected<std::int64_t, Error> utc_offset(Scanner& scan) {
    const auto first = scan.peek();
    if (!first) return std::unexpected(Error(Kind::TooShort));
    if (*first == 'Z' || *first == 'z') {
        scan.advance(1);
        return 0;
    }
    bool negative = false;
    if (*first == '+') {
        scan.advance(1);
    } else if (*first == '-') {
        negative = true;
        scan.advance(1);
    } else if (scan.rest().starts_with("\xE2\x88\x92")) {
        negative = true;
        // The minus sign U+2212 takes three bytes in UTF-8.
        scan.advance(3);
    } else {
        return std::unexpected(Error(Kind::Invalid));
    }

    // Looks at two characters without consuming them; the caller advances once it has checked
    // them.
    auto two_digits = [&]() -> std::expected<std::pair<char, char>, Error> {
        const std::string_view r = scan.rest();
        if (r.size() < 2) return std::unexpected(Error(Kind::TooShort));
        return std::pair{r[0], r[1]};
    };
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };

    auto hours_digits = two_digits();
    if (!hours_digits) return std::unexpected(hours_digits.error());
    if (!is_digit(hours_digits->first) || !is_digit(hours_digits->second)) {
        return std::unexpected(Error(Kind::Invalid));
    }
    const int hours = (hours_digits->first - '0') * 10 + (hours_digits->second - '0');
    scan.advance(2);
    if (auto colon = scan.literal(':'); !colon) return std::unexpected(colon.error());
    auto minutes_digits = two_digits();
    if (!minutes_digits) return std::unexpected(minutes_digits.error());
    const char m1 = minutes_digits->first;
    const char m2 = minutes_digits->second;
    if (!is_digit(m1) || !is_digit(m2)) return std::unexpected(Error(Kind::Invalid));
    // `m1` is known to be a digit here, so this test alone holds the minutes to 59.
    if (m1 >= '6') return std::unexpected(Error(Kind::OutOfRange));
    const int minutes = (m1 - '0') * 10 + (m2 - '0');
    scan.advance(2);
    // Tested after the minutes are read, so a malformed minute part is reported in preference to
    // too large an hour.
    if (hours > 23) return std::unexpected(Error(Kind::OutOfRange));
    const std::int64_t seconds = hours * 3600 + minutes * 60;
    // Positive means ahead of UTC: "+02:00" gives 7200, which to_timestamp later subtracts.
    return negative ? -seconds : seconds;
}

// Date and time as written, before the offset is applied. A part the text does not carry keeps its
// default, so plain date-times get no fraction and offset 0.
struct Fields {
    std::int64_t year = 0;
    std::int64_t month = 1;
    std::int64_t day = 1;
    std::int64_t hour = 0;
    std::int64_t minute = 0;
    std::int64_t second = 0;
    std::uint32_t nanosecond = 0;
    std::int64_t offset_seconds = 0;
};

// The date must exist; then the fields become an instant (second 60 runs into the next minute).
std::expected<UtcTimestamp, Error> to_timestamp(const Fields& f) {
    // The parsers have already limited the day to 1..31; only here are month and year both known,
    // so 30 February is rejected at this point.
    if (f.day > days_in_month(f.year, static_cast<unsigned>(f.month))) {
        return std::unexpected(Error(Kind::OutOfRange));
    }
    const std::int64_t days =
        days_from_civil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day));
    // The fields are local time, so the offset is taken away: 12:00 at +02:00 becomes 10:00 UTC.
    const std::int64_t seconds =
        days * kSecondsPerDay + f.hour * 3600 + f.minute * 60 + f.second - f.offset_seconds;
    return UtcTimestamp{seconds, f.nanosecond};
}

// Stores the scanned value in `target`, or returns the error from the enclosing function. It
// therefore fits only functions that return a std::expected with this error type.
#define QORVA_TIME_SCAN(target, expr)                                                              \
    do {                                                                                           \
        auto scanned_ = (expr);                                                                    \
        if (!scanned_) return std::unexpected(scanned_.error());                                   \
        target = *scanned_;                                                                        \
    } while (0)

// Consumes one fixed character, or returns the error from the enclosing function.
#define QORVA_TIME_LITERAL(scan, c)                                                                \
    do {                                                                                           \
        if (auto lit_ = (scan).literal(c); !lit_) return std::unexpected(lit_.error());            \
    } while (0)

void write_date_time(fmt::memory_buffer& out, const CivilTime& c) {
    if (c.year >= 0 && c.year <= 9999) {
        fmt::format_to(std::back_inserter(out), "{:04}", c.year);
    } else {
        // Years outside 0..9999 always carry a sign, and the width of 5 includes it: -1 is written
        // "-0001" and 10000 is written "+10000".
        fmt::format_to(std::back_inserter(out), "{:+05}", c.year);
    }
    fmt::format_to(std::back_inserter(out), "-{:02}-{:02}T{:02}:{:02}:{:02}", c.month, c.day,
                   c.hour, c.minute, c.second);
}

void write_offset(fmt::memory_buffer& out, UtcOffsetStyle style) {
    const std::string_view text = style == UtcOffsetStyle::Z ? "Z" : "+00:00";
    out.append(text.data(), text.data() + text.size());
}

bool iequals(std::string_view a, std::string_view b) {
    return eq_ignore_ascii_case(a, b);
}

// A cursor for parse_rfc2822 that reports success or failure without a reason. Its text is a view,
// and `pos` never passes the end.
struct DateCursor {
    std::string_view text;
    std::size_t pos = 0;

    void skip_blanks() {
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    }
    bool eat(char c) {
        if (pos < text.size() && text[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    }
    // Reads a run of ASCII letters, possibly empty. Setting bit 0x20 turns upper case into lower
    // case for the test only; the returned view keeps its original case.
    std::string_view word() {
        const std::size_t start = pos;
        while (pos < text.size() && ((text[pos] | 0x20) >= 'a' && (text[pos] | 0x20) <= 'z')) ++pos;
        return text.substr(start, pos - start);
    }
    std::optional<unsigned> digits(std::size_t min, std::size_t max) {
        const std::size_t start = pos;
        unsigned value = 0;
        while (pos < text.size() && pos - start < max && text[pos] >= '0' && text[pos] <= '9') {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
        }
        // The digits read stay consumed on failure, so a caller has to give up or restore `pos`
        // itself. No overflow check is made, so `max` has to stay small; the largest used here is
        // 4.
        if (pos - start < min) return std::nullopt;
        return value;
    }
    bool at_end() const { return pos == text.size(); }
};

} // namespace

std::string TimeParseError::display() const {
    switch (m_kind) {
    case Kind::OutOfRange:
        return "input is out of range";
    case Kind::Invalid:
        return "input contains invalid characters";
    case Kind::TooShort:
        return "premature end of input";
    case Kind::TooLong:
        return "trailing input";
    }
    // Reached only by a kind that no case above names.
    return "input contains invalid characters";
}

bool is_leap_year(std::int64_t year) {
    // 2000 is a leap year and 1900 is not. Negative years work too, since the remainders are only
    // compared with zero.
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

unsigned days_in_month(std::int64_t year, unsigned month) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // With 0 days for an invalid month, a test of the form day > days_in_month(...) rejects every
    // day from 1 up.
    if (month < 1 || month > 12) return 0;
    if (month == 2 && is_leap_year(year)) return 29;
    return kDays[month - 1];
}

// Howard Hinnant's days_from_civil (the algorithm behind std::chrono's sys_days), in 64 bits.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
    // Counts January and February as the end of the previous year, as civil_from_days does in
    // reverse. The month must be 1..12; the day is not checked.
    const std::int64_t y = month <= 2 ? year - 1 : year;
    const std::int64_t era = floor_div(y, 400);
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned mp = month > 2 ? month - 3 : month + 9;
    // For 2000-03-01 `mp`, `doy`, `yoe` and `doe` are all 0 and the era is 5, so the result is 5 *
    // 146097 - 719468 = 11017.
    const unsigned doy = (153 * mp + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146'097 + static_cast<std::int64_t>(doe) - 719'468;
}

UtcTimestamp to_utc_timestamp(SystemTime time) {
    const std::int64_t ns = time.time_since_epoch().count();
    // Rounding down keeps the nanoseconds within 0..999999999: one nanosecond before 1970 becomes
    // second -1 with 999999999.
    const std::int64_t seconds = floor_div(ns, kNanosPerSecond);
    return {seconds, static_cast<std::uint32_t>(ns - seconds * kNanosPerSecond)};
}

std::expected<SystemTime, TimeParseError> to_system_time(UtcTimestamp timestamp) {
    // For negative instants, go through the next second so that SystemTime's very first
    // nanoseconds (…:43.145224192 in 1677) do not overflow on the way.
    std::int64_t seconds = timestamp.seconds;
    auto nanos = static_cast<std::int64_t>(timestamp.nanoseconds);
    // Half a second before 1970 is stored as second -1 plus 500000000 and becomes second 0 minus
    // 500000000, which is the same instant.
    if (seconds < 0 && nanos > 0) {
        seconds += 1;
        nanos -= kNanosPerSecond;
    }
    std::int64_t ns = 0;
    if (__builtin_mul_overflow(seconds, kNanosPerSecond, &ns) ||
        __builtin_add_overflow(ns, nanos, &ns)) {
        return std::unexpected(TimeParseError(TimeParseError::Kind::OutOfRange));
    }
    return SystemTime(std::chrono::nanoseconds(ns));
}

std::int64_t to_unix_seconds(SystemTime time) {
    return to_utc_timestamp(time).seconds;
}

std::int64_t to_unix_millis(SystemTime time) {
    // Rounds down like to_unix_seconds, so one nanosecond before 1970 is millisecond -1, not 0.
    return floor_div(time.time_since_epoch().count(), 1'000'000);
}

SystemTime from_unix_seconds(std::int64_t seconds) {
    std::int64_t ns = 0;
    // Clamps to the nearest end of SystemTime instead of failing, unlike to_system_time; the sign
    // of the input picks the end.
    if (__builtin_mul_overflow(seconds, kNanosPerSecond, &ns)) {
        return seconds < 0 ? SystemTime::min() : SystemTime::max();
    }
    return SystemTime(std::chrono::nanoseconds(ns));
}

SystemTime from_unix_millis(std::int64_t millis) {
    std::int64_t ns = 0;
    if (__builtin_mul_overflow(millis, std::int64_t{1'000'000}, &ns)) {
        return millis < 0 ? SystemTime::min() : SystemTime::max();
    }
    return SystemTime(std::chrono::nanoseconds(ns));
}

// Splits the seconds into whole days and the second of the day. Weekdays count from Sunday as 0:
// day 0 gives 4, and day -5 gives -1 + 7 = 6, a Saturday.
CivilTime to_civil(UtcTimestamp timestamp) {
    const std::int64_t days = floor_div(timestamp.seconds, kSecondsPerDay);
    const auto second_of_day = static_cast<unsigned>(timestamp.seconds - days * kSecondsPerDay);
    const CivilDate date = civil_from_days(days);
    CivilTime c;
    c.year = date.year;
    c.month = date.month;
    c.day = date.day;
    c.hour = second_of_day / 3600;
    c.minute = second_of_day / 60 % 60;
    c.second = second_of_day % 60;
    c.nanosecond = timestamp.nanoseconds;
    // 1970-01-01 was a Thursday.
    c.weekday = static_cast<unsigned>((days + 4) - floor_div(days + 4, 7) * 7);
    return c;
}

CivilTime to_civil(SystemTime time) {
    return to_civil(to_utc_timestamp(time));
}

// The inverse of to_civil, but it also accepts fields past their usual range and carries them
// over. The weekday is not read.
UtcTimestamp from_civil(const CivilTime& civil) {
    // Normalise the month first so that days_from_civil sees 1..12.
    const std::int64_t month0 = static_cast<std::int64_t>(civil.month) - 1;
    // Month 14 of 2023 has `month0` 13, which adds one year and leaves month 2 of 2024; month 0
    // becomes December of the year before.
    const std::int64_t year = civil.year + floor_div(month0, 12);
    const auto month = static_cast<unsigned>(month0 - floor_div(month0, 12) * 12 + 1);
    // Counts from the first of the month and adds the day as a plain number, so 32 January comes
    // out as 1 February.
    const std::int64_t days =
        days_from_civil(year, month, 1) + static_cast<std::int64_t>(civil.day) - 1;
    std::int64_t seconds = days * kSecondsPerDay + static_cast<std::int64_t>(civil.hour) * 3600 +
                           static_cast<std::int64_t>(civil.minute) * 60 +
                           static_cast<std::int64_t>(civil.second);
    std::int64_t nanos = civil.nanosecond;
    // Carries whole seconds out of the nanoseconds, so the returned fraction is below one second.
    seconds += nanos / kNanosPerSecond;
    nanos %= kNanosPerSecond;
    return {seconds, static_cast<std::uint32_t>(nanos)};
}

std::string format_rfc3339(UtcTimestamp timestamp, UtcOffsetStyle style) {
    const CivilTime c = to_civil(timestamp);
    fmt::memory_buffer out;
    write_date_time(out, c);
    const std::uint32_t ns = c.nanosecond;
    // Writes the shortest of 3, 6 or 9 digits that loses nothing, and no fraction when it is zero:
    // 500000000 gives ".500", 1000 gives ".000001" and 1500 gives ".000001500".
    if (ns != 0) {
        if (ns % 1'000'000 == 0) {
            fmt::format_to(std::back_inserter(out), ".{:03}", ns / 1'000'000);
        } else if (ns % 1'000 == 0) {
            fmt::format_to(std::back_inserter(out), ".{:06}", ns / 1'000);
        } else {
            fmt::format_to(std::back_inserter(out), ".{:09}", ns);
        }
    }
    write_offset(out, style);
    return fmt::to_string(out);
}

std::string format_rfc3339(SystemTime time, UtcOffsetStyle style) {
    return format_rfc3339(to_utc_timestamp(time), style);
}

std::string format_rfc3339_secs(SystemTime time, UtcOffsetStyle style) {
    UtcTimestamp t = to_utc_timestamp(time);
    // Drops the fraction, which moves the time to the start of its second, before 1970 too.
    t.nanoseconds = 0;
    return format_rfc3339(t, style);
}

std::string format_rfc3339_micros(SystemTime time) {
    const CivilTime c = to_civil(time);
    fmt::memory_buffer out;
    write_date_time(out, c);
    // The fraction always has six digits, even when zero, so the results have equal length.
    // Anything finer than a microsecond is cut off, not rounded.
    fmt::format_to(std::back_inserter(out), ".{:06}Z", c.nanosecond / 1'000);
    return fmt::to_string(out);
}

std::string format_utc_date(SystemTime time) {
    const CivilTime c = to_civil(time);
    // Four digits are enough without a sign, because a 64-bit nanosecond count stays between the
    // years 1677 and 2262.
    return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

// Reads the fields strictly from left to right, so the first problem met decides the error. Date
// and time may be separated by "T", "t" or a space, and an offset is required.
std::expected<UtcTimestamp, TimeParseError> parse_rfc3339_timestamp(std::string_view text) {
    Scanner scan(text);
    Fields f;
    QORVA_TIME_SCAN(f.year, scan.number(4, 4));
    QORVA_TIME_LITERAL(scan, '-');
    QORVA_TIME_SCAN(f.month, in_range(scan.number(2, 2), 1, 12));
    QORVA_TIME_LITERAL(scan, '-');
    QORVA_TIME_SCAN(f.day, in_range(scan.number(2, 2), 1, 31));

    const auto separator = scan.peek();
    if (!separator) return std::unexpected(Error(Kind::TooShort));
    if (*separator != 'T' && *separator != 't' && *separator != ' ') {
        return std::unexpected(Error(Kind::Invalid));
    }
    scan.advance(1);

    QORVA_TIME_SCAN(f.hour, in_range(scan.number(2, 2), 0, 23));
    QORVA_TIME_LITERAL(scan, ':');
    QORVA_TIME_SCAN(f.minute, in_range(scan.number(2, 2), 0, 59));
    QORVA_TIME_LITERAL(scan, ':');
    // Admits 60 for a leap second; 23:59:60 becomes 00:00:00 of the next day.
    QORVA_TIME_SCAN(f.second, in_range(scan.number(2, 2), 0, 60));
    if (scan.peek() == '.') {
        scan.advance(1);
        QORVA_TIME_SCAN(f.nanosecond, scan.nanoseconds());
    }
    QORVA_TIME_SCAN(f.offset_seconds, utc_offset(scan));
    // "2024-01-02T03:04:05Z " fails here with TooLong because of its last space.
    if (!scan.at_end()) return std::unexpected(Error(Kind::TooLong));
    return to_timestamp(f);
}

std::expected<SystemTime, TimeParseError> parse_rfc3339(std::string_view text) {
    auto timestamp = parse_rfc3339_timestamp(text);
    if (!timestamp) return std::unexpected(timestamp.error());
    // A well-formed date can still fail here with OutOfRange: the year 9999 fits a UtcTimestamp
    // but not a SystemTime.
    return to_system_time(*timestamp);
}

// Reads a date-time without fraction or offset and takes it as UTC. Whitespace may stand at the
// start and before a number, and fields may have one digit, so "2024- 1- 2T3:4:5" is accepted.
std::expected<SystemTime, TimeParseError> parse_plain_datetime_utc(std::string_view text) {
    Scanner scan(text);
    Fields f;

    scan.skip_whitespace();
    // Only a signed year may have more than four digits; without a sign, a fifth digit is met
    // where the "-" should be and gives Invalid.
    if (scan.peek() == '-' || scan.peek() == '+') {
        const bool negative = scan.peek() == '-';
        scan.advance(1);
        QORVA_TIME_SCAN(f.year, scan.number(1, std::numeric_limits<std::size_t>::max()));
        if (negative) f.year = -f.year;
    } else {
        QORVA_TIME_SCAN(f.year, scan.number(1, 4));
    }
    // Limits the year to 32 bits so that the day and second arithmetic in to_timestamp cannot
    // overflow.
    if (f.year < std::numeric_limits<std::int32_t>::min() ||
        f.year > std::numeric_limits<std::int32_t>::max()) {
        return std::unexpected(Error(Kind::OutOfRange));
    }

    auto field = [&](std::int64_t& target, std::int64_t low,
                     std::int64_t high) -> std::expected<void, Error> {
        scan.skip_whitespace();
        auto value = in_range(scan.number(1, 2), low, high);
        if (!value) return std::unexpected(value.error());
        target = *value;
        return {};
    };
    auto step = [&](char literal, std::int64_t& target, std::int64_t low,
                    std::int64_t high) -> std::expected<void, Error> {
        // Whitespace is skipped after the literal but not before it, so "2024 -01" is Invalid.
        if (auto lit = scan.literal(literal); !lit) return lit;
        return field(target, low, high);
    };

    if (auto r = step('-', f.month, 1, 12); !r) return std::unexpected(r.error());
    if (auto r = step('-', f.day, 1, 31); !r) return std::unexpected(r.error());
    if (auto r = step('T', f.hour, 0, 23); !r) return std::unexpected(r.error());
    if (auto r = step(':', f.minute, 0, 59); !r) return std::unexpected(r.error());
    if (auto r = step(':', f.second, 0, 60); !r) return std::unexpected(r.error());
    // Trailing whitespace also counts as trailing input and is refused.
    if (!scan.at_end()) return std::unexpected(Error(Kind::TooLong));

    auto timestamp = to_timestamp(f);
    if (!timestamp) return std::unexpected(timestamp.error());
    return to_system_time(*timestamp);
}

// An RFC 2822 date-time ("Wed, 21 Oct 2015 07:28:00 GMT", "21 Oct 2015 07:28 +0200").
std::optional<SystemTime> parse_rfc2822(std::string_view text) {
    static constexpr std::array<std::string_view, 7> days{"sun", "mon", "tue", "wed",
                                                          "thu", "fri", "sat"};
    static constexpr std::array<std::string_view, 12> months{
        "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
    DateCursor c{text};
    c.skip_blanks();
    const std::size_t before_day_name = c.pos;
    const std::string_view day_name = c.word();
    // The day name is optional, but once a word is there it must be a known name followed by a
    // comma.
    if (!day_name.empty()) {
        if (std::none_of(days.begin(), days.end(), [&](auto d) { return iequals(d, day_name); }))
            return std::nullopt;
        c.skip_blanks();
        if (!c.eat(',')) return std::nullopt;
        c.skip_blanks();
    } else {
        c.pos = before_day_name;
    }
    const auto day = c.digits(1, 2);
    if (!day) return std::nullopt;
    c.skip_blanks();
    const std::string_view month_name = c.word();
    unsigned month = 0;
    for (unsigned i = 0; i < months.size(); ++i) {
        if (iequals(months[i], month_name)) month = i + 1;
    }
    // Still 0 when no name matched, which includes an empty word.
    if (month == 0) return std::nullopt;
    c.skip_blanks();
    const auto year = c.digits(4, 4);
    if (!year) return std::nullopt;
    c.skip_blanks();
    const auto hour = c.digits(2, 2);
    if (!hour || !c.eat(':')) return std::nullopt;
    const auto minute = c.digits(2, 2);
    if (!minute) return std::nullopt;
    // Seconds may be left out and then count as 0.
    unsigned second = 0;
    if (c.eat(':')) {
        const auto s = c.digits(2, 2);
        if (!s) return std::nullopt;
        second = *s;
    }
    c.skip_blanks();
    int offset_minutes = 0;
    if (c.pos < text.size() && (text[c.pos] == '+' || text[c.pos] == '-')) {
        const bool negative = text[c.pos] == '-';
        ++c.pos;
        const auto hhmm = c.digits(4, 4);
        if (!hhmm || *hhmm % 100 > 59) return std::nullopt;
        // The four digits are read as one number and then split: "+0230" gives 230, so 230 / 100 *
        // 60 + 30 is 150 minutes.
        offset_minutes = static_cast<int>(*hhmm / 100 * 60 + *hhmm % 100);
        if (negative) offset_minutes = -offset_minutes;
    } else {
        static constexpr std::array<std::pair<std::string_view, int>, 13> zones{{
            {"gmt", 0}, {"ut", 0}, {"utc", 0}, {"z", 0},
            {"est", -5 * 60}, {"edt", -4 * 60}, {"cst", -6 * 60}, {"cdt", -5 * 60},
            {"mst", -7 * 60}, {"mdt", -6 * 60}, {"pst", -8 * 60}, {"pdt", -7 * 60},
            {"", 0},
        }};
        const std::string_view zone = c.word();
        // The search leaves out the last, empty entry, so its position serves as the "not found"
        // result.
        const auto found = std::find_if(zones.begin(), zones.end() - 1,
                                        [&](const auto& z) { return iequals(z.first, zone); });
        // A date without a zone is refused, not taken as UTC.
        if (zone.empty() || found == zones.end() - 1) return std::nullopt;
        offset_minutes = found->second;
    }
    c.skip_blanks();
    if (!c.at_end()) return std::nullopt;
    // Ranges are tested only after the whole text has been read. days_in_month applies the leap
    // year rule, so 29 Feb 2023 is refused.
    if (*day < 1 || *day > days_in_month(*year, month) || *hour > 23 || *minute > 59 ||
        second > 60) {
        return std::nullopt;
    }
    const std::int64_t days_since_epoch = days_from_civil(*year, month, *day);
    // The offset is taken away to reach UTC: 07:28 +0200 becomes 05:28, and "EST", at -300
    // minutes, adds five hours.
    const std::int64_t seconds = days_since_epoch * 86400 + *hour * 3600 + *minute * 60 + second -
                                 static_cast<std::int64_t>(offset_minutes) * 60;
    // A valid date outside SystemTime's range is clamped to its nearest end, where parse_rfc3339
    // would report OutOfRange.
    return from_unix_seconds(seconds);
}


} // namespace qorva_base
