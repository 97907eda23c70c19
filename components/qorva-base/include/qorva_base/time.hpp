#pragma once
// RFC 3339 timestamps, Unix seconds and UTC calendar fields (proleptic Gregorian, no time zone
// database).
//
//     auto t = qorva_base::parse_rfc3339("2025-03-14T10:26:53.5+01:00");    // expected<SystemTime>
//     qorva_base::format_rfc3339(*t)                    // "2025-03-14T09:26:53.500Z"
//     qorva_base::format_rfc3339(*t, qorva_base::UtcOffsetStyle::NumericZero)
//                                                       // "2025-03-14T09:26:53.500+00:00"
//
// Writing: UTC, seconds always present, a fraction only when the nanoseconds are not zero, and
// then the shortest of 3, 6 or 9 digits that holds them exactly.
//
// Reading (`parse_rfc3339`): "YYYY-MM-DD", then "T", "t" or a blank, "hh:mm:ss", an optional
// fraction of one or more digits, and the offset "Z", "z" or "+hh:mm"/"-hh:mm" (hours up to 23,
// minutes up to 59); the instant is converted to UTC. Digits after the ninth fraction digit are
// read and ignored (truncation, never rounding). A second of 60 (a leap second) is accepted and
// denotes the instant one second after :59, i.e. the next minute's :00. Nothing may follow the
// offset. Failures carry one of the descriptions of `TimeParseError`.
//
// `SystemTime` counts nanoseconds in 64 bits, so it spans 1677-09-21 to 2262-04-11; every year
// 0000..9999 that RFC 3339 can write is held by `UtcTimestamp`, and the `SystemTime` forms report
// instants outside their span as "input is out of range".

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <qorva_base/clock.hpp>
#include <string>
#include <string_view>

namespace qorva_base {

/// An instant as whole seconds since 1970-01-01T00:00:00Z (floored) and the nanoseconds within
/// that second (0..999'999'999). Holds any instant of years 0000..9999 and far beyond.
struct UtcTimestamp {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;

    friend auto operator<=>(const UtcTimestamp&, const UtcTimestamp&) = default;
};

/// The calendar fields of an instant in UTC.
struct CivilTime {
    std::int64_t year = 1970;
    unsigned month = 1;  ///< 1..12
    unsigned day = 1;    ///< 1..31
    unsigned hour = 0;   ///< 0..23
    unsigned minute = 0; ///< 0..59
    unsigned second = 0; ///< 0..59
    std::uint32_t nanosecond = 0;
    unsigned weekday = 4; ///< 0 = Sunday .. 6 = Saturday

    friend bool operator==(const CivilTime&, const CivilTime&) = default;
};

/// How the zero offset of UTC is written.
enum class UtcOffsetStyle {
    Z,           ///< "Z"
    NumericZero, ///< "+00:00"
};

/// Why a date-time text did not parse. The descriptions are those that date parsers commonly
/// give, so that messages which quote them read the same everywhere.
class TimeParseError {
public:
    enum class Kind {
        OutOfRange, ///< "input is out of range": a field or the instant is outside its range
        Invalid,    ///< "input contains invalid characters": a character where another belongs
        TooShort,   ///< "premature end of input": the text ends before the form is complete
        TooLong,    ///< "trailing input": characters after the complete form
    };

    explicit TimeParseError(Kind kind) : m_kind(kind) {}

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] std::string display() const;

    friend bool operator==(const TimeParseError&, const TimeParseError&) = default;

private:
    Kind m_kind;
};

// --- conversions -----------------------------------------------------------------------------

[[nodiscard]] UtcTimestamp to_utc_timestamp(SystemTime time);
/// Fails with OutOfRange when the instant is outside SystemTime's span.
[[nodiscard]] std::expected<SystemTime, TimeParseError> to_system_time(UtcTimestamp timestamp);

/// Seconds since the Unix epoch, floored (-0.5 s gives -1).
[[nodiscard]] std::int64_t to_unix_seconds(SystemTime time);
/// Milliseconds since the Unix epoch, floored.
[[nodiscard]] std::int64_t to_unix_millis(SystemTime time);
/// The instant `seconds` after the epoch; saturates at SystemTime's span.
[[nodiscard]] SystemTime from_unix_seconds(std::int64_t seconds);
/// The instant `millis` milliseconds after the epoch; saturates at SystemTime's span.
[[nodiscard]] SystemTime from_unix_millis(std::int64_t millis);

/// Calendar fields in UTC.
[[nodiscard]] CivilTime to_civil(UtcTimestamp timestamp);
[[nodiscard]] CivilTime to_civil(SystemTime time);
/// The instant of calendar fields in UTC (`weekday` is ignored). Fields out of their range are
/// carried over arithmetically (month 13 is January of the next year).
[[nodiscard]] UtcTimestamp from_civil(const CivilTime& civil);

/// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12, day 1..31).
[[nodiscard]] std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
/// True for leap years of the proleptic Gregorian calendar.
[[nodiscard]] bool is_leap_year(std::int64_t year);
/// Days in `month` (1..12) of `year`.
[[nodiscard]] unsigned days_in_month(std::int64_t year, unsigned month);

// --- writing ---------------------------------------------------------------------------------

/// "2025-03-14T09:26:53.589793200Z": fraction of 3, 6 or 9 digits only when not zero. Years
/// outside 0000..9999 (UtcTimestamp only) are written with a sign and at least four digits.
[[nodiscard]] std::string format_rfc3339(SystemTime time, UtcOffsetStyle style = UtcOffsetStyle::Z);
[[nodiscard]] std::string format_rfc3339(UtcTimestamp timestamp,
                                         UtcOffsetStyle style = UtcOffsetStyle::Z);
/// Whole seconds, no fraction: "2025-03-14T09:26:53Z" (the fraction is dropped, not rounded).
[[nodiscard]] std::string format_rfc3339_secs(SystemTime time,
                                              UtcOffsetStyle style = UtcOffsetStyle::Z);
/// Always six fraction digits, "Z": "2025-03-14T09:26:53.589793Z" (log lines).
[[nodiscard]] std::string format_rfc3339_micros(SystemTime time);
/// The UTC date "YYYY-MM-DD".
[[nodiscard]] std::string format_utc_date(SystemTime time);

// --- reading ---------------------------------------------------------------------------------

/// An RFC 3339 date-time with any offset, as a SystemTime in UTC.
[[nodiscard]] std::expected<SystemTime, TimeParseError> parse_rfc3339(std::string_view text);
/// The same reading into the wider UtcTimestamp (every year 0000..9999).
[[nodiscard]] std::expected<UtcTimestamp, TimeParseError>
parse_rfc3339_timestamp(std::string_view text);

/// The plain form "%Y-%m-%dT%H:%M:%S" without fraction or offset, taken as UTC. The year is one
/// to four digits, or a sign and any digits; every other field one or two digits; White_Space
/// before a number is skipped. Errors as for RFC 3339 ("2030-01-02 03:04" is Invalid: a blank
/// where "T" belongs).
[[nodiscard]] std::expected<SystemTime, TimeParseError>
parse_plain_datetime_utc(std::string_view text);

/// An RFC 2822 date-time ("Wed, 21 Oct 2015 07:28:00 GMT", "21 Oct 2015 07:28 +0200"): optional
/// day name, seconds optional, a numeric offset or one of the obsolete zone names; nothing else
/// may follow.
[[nodiscard]] std::optional<SystemTime> parse_rfc2822(std::string_view text);

} // namespace qorva_base
