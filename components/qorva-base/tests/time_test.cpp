#include <gtest/gtest.h>
#include <qorva_base/time.hpp>
#include <string>
#include <vector>

namespace qorva_base {
namespace {

using Kind = TimeParseError::Kind;

SystemTime at(std::int64_t seconds, std::int64_t nanos = 0) {
    return SystemTime(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos));
}

struct RoundTrip {
    std::string text;
    std::int64_t seconds;
    std::uint32_t nanos;
    bool fits_system_time;
};

// Seconds computed independently (calendar.timegm).
const std::vector<RoundTrip>& round_trips() {
    static const std::vector<RoundTrip> cases = {
        {"1970-01-01T00:00:00Z", 0, 0, true},
        {"1970-01-01T00:00:00.500Z", 0, 500'000'000, true},
        {"1970-01-01T00:00:00.000001Z", 0, 1'000, true},
        {"1970-01-01T00:00:00.000000001Z", 0, 1, true},
        {"1970-01-01T00:00:00.120Z", 0, 120'000'000, true},
        {"1970-01-01T00:00:00.123456Z", 0, 123'456'000, true},
        {"1970-01-01T00:00:00.123456700Z", 0, 123'456'700, true},
        {"1969-12-31T23:59:59.999999999Z", -1, 999'999'999, true},
        {"1969-12-31T23:59:59.500Z", -1, 500'000'000, true},
        {"1900-03-01T00:00:00Z", -2'203'891'200, 0, true},
        {"2000-02-29T12:34:56Z", 951'827'696, 0, true},
        {"2024-02-29T23:59:59.123Z", 1'709'251'199, 123'000'000, true},
        {"2025-03-14T09:26:53.589793200Z", 1'741'944'413, 589'793'200, true},
        {"2262-04-11T23:47:16.854775807Z", 9'223'372'036, 854'775'807, true},  // SystemTime's last
        {"1677-09-21T00:12:43.145224192Z", -9'223'372'037, 145'224'192, true}, // SystemTime's first
        {"1600-02-29T06:00:00Z", -11'670'976'800, 0, false},
        {"0000-01-01T00:00:00Z", -62'167'219'200, 0, false},
        {"9999-12-31T23:59:59.999999999Z", 253'402'300'799, 999'999'999, false},
    };
    return cases;
}

TEST(TimeTest, RoundTripsThroughTheWideTimestamp) {
    for (const RoundTrip& c : round_trips()) {
        const UtcTimestamp t{c.seconds, c.nanos};
        EXPECT_EQ(format_rfc3339(t), c.text);
        EXPECT_EQ(parse_rfc3339_timestamp(c.text), t) << c.text;
    }
}

TEST(TimeTest, RoundTripsThroughSystemTimeWhereItFits) {
    for (const RoundTrip& c : round_trips()) {
        const auto parsed = parse_rfc3339(c.text);
        if (!c.fits_system_time) {
            EXPECT_EQ(parsed, std::unexpected(TimeParseError(Kind::OutOfRange))) << c.text;
            continue;
        }
        ASSERT_TRUE(parsed.has_value()) << c.text;
        EXPECT_EQ(to_utc_timestamp(*parsed), (UtcTimestamp{c.seconds, c.nanos})) << c.text;
        EXPECT_EQ(format_rfc3339(*parsed), c.text);
    }
}

TEST(TimeTest, FormatsTheZeroOffsetEitherWay) {
    EXPECT_EQ(format_rfc3339(at(0, 500'000'000), UtcOffsetStyle::NumericZero),
              "1970-01-01T00:00:00.500+00:00");
    EXPECT_EQ(format_rfc3339(at(86'400), UtcOffsetStyle::NumericZero), "1970-01-02T00:00:00+00:00");
    EXPECT_EQ(format_rfc3339_secs(at(1'741'944'413, 999'999'999)), "2025-03-14T09:26:53Z");
    EXPECT_EQ(format_rfc3339_secs(at(0), UtcOffsetStyle::NumericZero), "1970-01-01T00:00:00+00:00");
    EXPECT_EQ(format_rfc3339_micros(at(1'741'944'413, 589'793'999)), "2025-03-14T09:26:53.589793Z");
    EXPECT_EQ(format_rfc3339_micros(at(0)), "1970-01-01T00:00:00.000000Z");
    EXPECT_EQ(format_utc_date(at(1'741'944'413)), "2025-03-14");
    EXPECT_EQ(format_utc_date(at(-1)), "1969-12-31");
}

TEST(TimeTest, WideYearsOutsideFourDigitsCarryASign) {
    EXPECT_EQ(format_rfc3339(UtcTimestamp{253'402'300'800, 0}), "+10000-01-01T00:00:00Z");
    EXPECT_EQ(format_rfc3339(UtcTimestamp{-62'167'219'201, 0}), "-0001-12-31T23:59:59Z");
}

struct ParseCase {
    std::string input;
    std::string expected; // the instant written back, or the error's description
};

TEST(TimeTest, ParsesAnyOffsetAndSeparator) {
    const std::vector<ParseCase> cases = {
        {"2025-03-14T10:26:53+01:00", "2025-03-14T09:26:53Z"},
        {"2025-03-14t09:26:53z", "2025-03-14T09:26:53Z"},
        {"2025-03-14 09:26:53Z", "2025-03-14T09:26:53Z"},
        {"2025-03-14T03:56:53-05:30", "2025-03-14T09:26:53Z"},
        {"2025-03-14T08:26:53\xE2\x88\x92"
         "01:00",
         "2025-03-14T09:26:53Z"}, // U+2212 minus sign
        {"2025-03-14T09:26:53.5Z", "2025-03-14T09:26:53.500Z"},
        {"2025-03-14T09:26:53.1234567891Z",
         "2025-03-14T09:26:53.123456789Z"}, // tenth digit dropped
        {"2025-03-14T09:26:53.000000000Z", "2025-03-14T09:26:53Z"},
        {"2025-03-14T09:26:53.500+00:00", "2025-03-14T09:26:53.500Z"},
        {"2025-01-01T00:30:00+01:00", "2024-12-31T23:30:00Z"},
        {"2024-12-31T23:30:00-23:59", "2025-01-01T23:29:00Z"},
        {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"}, // leap second
        {"2016-12-31T23:59:60.5Z", "2017-01-01T00:00:00.500Z"},
        {"1970-01-02T01:00:00.5+01:00", "1970-01-02T00:00:00.500Z"},
        {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
    };
    for (const ParseCase& c : cases) {
        const auto parsed = parse_rfc3339(c.input);
        ASSERT_TRUE(parsed.has_value()) << c.input << ": " << parsed.error().display();
        EXPECT_EQ(format_rfc3339(*parsed), c.expected) << c.input;
    }
}

TEST(TimeTest, RefusesMalformedTextWithTheReason) {
    const std::vector<ParseCase> cases = {
        {"", "premature end of input"},
        {"2025", "premature end of input"},
        {"2025-03-14", "premature end of input"},
        {"2025-03-14T09:26", "premature end of input"},
        {"2025-03-14T09:26:53", "premature end of input"},
        {"2025-03-14T09:26:53.", "premature end of input"},
        {"2025-03-14T09:26:53+01", "premature end of input"},
        {"2025-03-14T09:26:53+01:0", "premature end of input"},
        {"25-03-14T09:26:53Z", "input contains invalid characters"},
        {"2025-3-14T09:26:53Z", "input contains invalid characters"},
        {"2025-03-14X09:26:53Z", "input contains invalid characters"},
        {"2025/03/14T09:26:53Z", "input contains invalid characters"},
        {"2025-03-14T09:26:53.Z", "input contains invalid characters"},
        {"2025-03-14T09:26:53+0100", "input contains invalid characters"},
        {"2025-03-14T09:26:53 Z", "input contains invalid characters"},
        {"2025-03-14T09:26:53UTC", "input contains invalid characters"},
        {" 2025-03-14T09:26:53Z", "input contains invalid characters"},
        {"2025-13-01T00:00:00Z", "input is out of range"},
        {"2025-00-01T00:00:00Z", "input is out of range"},
        {"2025-01-32T00:00:00Z", "input is out of range"},
        {"2025-02-29T00:00:00Z", "input is out of range"},
        {"1900-02-29T00:00:00Z", "input is out of range"},
        {"2024-04-31T00:00:00Z", "input is out of range"},
        {"2025-03-14T24:00:00Z", "input is out of range"},
        {"2025-03-14T09:60:00Z", "input is out of range"},
        {"2025-03-14T09:26:61Z", "input is out of range"},
        {"2025-03-14T09:26:53+24:00", "input is out of range"},
        {"2025-03-14T09:26:53+01:60", "input is out of range"},
        {"2025-03-14T09:26:53Z ", "trailing input"},
        {"2025-03-14T09:26:53Zjunk", "trailing input"},
        {"2025-03-14T09:26:53+01:00:00", "trailing input"},
        {"3000-01-01T00:00:00Z", "input is out of range"}, // beyond SystemTime's span
    };
    for (const ParseCase& c : cases) {
        const auto parsed = parse_rfc3339(c.input);
        ASSERT_FALSE(parsed.has_value()) << c.input;
        EXPECT_EQ(parsed.error().display(), c.expected) << c.input;
    }
}

TEST(TimeTest, ErrorKindsAndTheirTexts) {
    EXPECT_EQ(TimeParseError(Kind::OutOfRange).display(), "input is out of range");
    EXPECT_EQ(TimeParseError(Kind::Invalid).display(), "input contains invalid characters");
    EXPECT_EQ(TimeParseError(Kind::TooShort).display(), "premature end of input");
    EXPECT_EQ(TimeParseError(Kind::TooLong).display(), "trailing input");
    EXPECT_EQ(parse_rfc3339("x").error().kind(), Kind::TooShort);
    EXPECT_EQ(parse_rfc3339("abcd").error().kind(), Kind::Invalid);
    EXPECT_EQ(to_system_time(UtcTimestamp{-9'223'372'037, 145'224'191}).error().kind(),
              Kind::OutOfRange);
    EXPECT_EQ(to_system_time(UtcTimestamp{9'223'372'036, 854'775'808}).error().kind(),
              Kind::OutOfRange);
}

TEST(TimeTest, PlainDateTimeIsTakenAsUtc) {
    const std::vector<ParseCase> cases = {
        {"2030-01-02T03:04:05", "2030-01-02T03:04:05Z"},
        {"2030-1-2T3:4:5", "2030-01-02T03:04:05Z"},
        {"2030-01-02T03:04: 5", "2030-01-02T03:04:05Z"},
        {"2016-12-31T23:59:60", "2017-01-01T00:00:00Z"},
        {"2030-01-02 03:04", "input contains invalid characters"},
        {"2030-01-02 03:04:05", "input contains invalid characters"},
        {"2030-01-02T03:04", "premature end of input"},
        {"2030-01-02T03:04:05Z", "trailing input"},
        {"2030-01-02T03:04:05.5", "trailing input"},
        {"2030-02-30T03:04:05", "input is out of range"},
        {"+99999-01-01T00:00:00", "input is out of range"},
        {"", "premature end of input"},
    };
    for (const ParseCase& c : cases) {
        const auto parsed = parse_plain_datetime_utc(c.input);
        const std::string got = parsed ? format_rfc3339(*parsed) : parsed.error().display();
        EXPECT_EQ(got, c.expected) << c.input;
    }
}

TEST(TimeTest, UnixSecondsAndMillis) {
    EXPECT_EQ(to_unix_seconds(at(0, 999'999'999)), 0);
    EXPECT_EQ(to_unix_seconds(at(-1, 500'000'000)), -1); // -0.5 s floors to -1
    EXPECT_EQ(to_unix_seconds(at(1'741'944'413, 589'793'200)), 1'741'944'413);
    EXPECT_EQ(to_unix_millis(at(1, 2'999'999)), 1'002);
    EXPECT_EQ(to_unix_millis(at(-1, 999'500'000)), -1);
    EXPECT_EQ(from_unix_seconds(86'400), at(86'400));
    EXPECT_EQ(from_unix_seconds(-86'400), at(-86'400));
    EXPECT_EQ(from_unix_millis(1'500), at(1, 500'000'000));
    EXPECT_EQ(from_unix_seconds(std::numeric_limits<std::int64_t>::max()), SystemTime::max());
    EXPECT_EQ(from_unix_seconds(std::numeric_limits<std::int64_t>::min()), SystemTime::min());
    EXPECT_EQ(to_system_time(UtcTimestamp{253'402'300'799, 0}),
              std::unexpected(TimeParseError(Kind::OutOfRange)));
}

TEST(TimeTest, CivilFieldsAndWeekdays) {
    struct Case {
        std::int64_t seconds;
        CivilTime civil;
    };
    const std::vector<Case> cases = {
        {0, {1970, 1, 1, 0, 0, 0, 0, 4}},                    // Thursday
        {-1, {1969, 12, 31, 23, 59, 59, 0, 3}},              // Wednesday
        {946'684'800, {2000, 1, 1, 0, 0, 0, 0, 6}},          // Saturday
        {-11'670'976'800, {1600, 2, 29, 6, 0, 0, 0, 2}},     // Tuesday
        {253'402'300'799, {9999, 12, 31, 23, 59, 59, 0, 5}}, // Friday
    };
    for (const Case& c : cases) {
        EXPECT_EQ(to_civil(UtcTimestamp{c.seconds, 0}), c.civil) << c.seconds;
        EXPECT_EQ(from_civil(c.civil), (UtcTimestamp{c.seconds, 0})) << c.seconds;
    }
    // Month 13 carries into the next year; day 0 is the last day of the previous month.
    EXPECT_EQ(from_civil(CivilTime{2024, 13, 1, 0, 0, 0, 0, 0}),
              from_civil(CivilTime{2025, 1, 1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(from_civil(CivilTime{2024, 3, 0, 0, 0, 0, 0, 0}),
              from_civil(CivilTime{2024, 2, 29, 0, 0, 0, 0, 0}));
}

TEST(TimeTest, CalendarRules) {
    EXPECT_TRUE(is_leap_year(2000));
    EXPECT_TRUE(is_leap_year(2024));
    EXPECT_FALSE(is_leap_year(1900));
    EXPECT_FALSE(is_leap_year(2025));
    EXPECT_EQ(days_in_month(2024, 2), 29u);
    EXPECT_EQ(days_in_month(2100, 2), 28u);
    EXPECT_EQ(days_in_month(2025, 4), 30u);
    EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
    EXPECT_EQ(days_from_civil(0, 1, 1), -719'528);
}

} // namespace
} // namespace qorva_base
