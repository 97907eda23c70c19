// Human-readable duration text: reading every form the swarm accepts, its errors, and writing.

#include <qorva_swarm/duration.hpp>

#include <gtest/gtest.h>

namespace {

using namespace qorva_swarm;
using namespace std::chrono_literals;

// Parts add up, with or without spaces between them: "2days 3h" is 172800 + 10800 = 183600
// seconds. Case matters for one letter, since "30m" is minutes and "1M" a month. A month counts as
// 30.44 days (2630016 seconds) and a year as 365.25 days (31557600).
TEST(ParseDuration, FormsThatRead) {
    struct Case {
        std::string_view text;
        Duration expected;
    };
    for (const Case& c : {Case{"1h30m", {5400, 0}}, Case{"1h 30m", {5400, 0}}, Case{"90 min", {5400, 0}},
                          Case{"1.5h", {5400, 0}}, Case{"0", {0, 0}}, Case{"30m", {1800, 0}},
                          Case{"  2days 3h", {183600, 0}}, Case{"1M", {2630016, 0}}, Case{"1y", {31557600, 0}},
                          Case{"250ms", {0, 250'000'000}}, Case{"3µs 4ns", {0, 3004}}, Case{"1s500ms", {1, 500'000'000}},
                          Case{"2 weeks", {1209600, 0}}, Case{"0s", {0, 0}}}) {
        auto read = parse_duration(c.text);
        ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error();
        EXPECT_EQ(*read, c.expected) << c.text;
    }
}

// Positions count from the start of the text as given, leading spaces included, so "  x" fails at
// 2. A bare number needs a unit, although "0" alone is accepted above; the hint repeats only the
// whole part, so "1.5" suggests 1sec. "0.5ns" is refused because it cannot be held in whole
// nanoseconds.
TEST(ParseDuration, Errors) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    for (const Case& c : {
             Case{"", "value was empty"},
             Case{"   ", "value was empty"},
             Case{"h1", "expected number at 0"},
             Case{"  x", "expected number at 2"},
             Case{"1.5", "time unit needed, for example 1sec or 1ms"},
             Case{"15", "time unit needed, for example 15sec or 15ms"},
             Case{"5 parsecs", "unknown time unit \"parsecs\", supported units: ns, us/µs, ms, sec, min, hours, "
                               "days, weeks, months, years (and few variations)"},
             Case{"5m!", "invalid character at 2"},
             Case{"99999999999999999999999y",
                  "number is too large or cannot be represented without a lack of precision (values below 1ns "
                  "are not supported)"},
             Case{"0.5ns",
                  "number is too large or cannot be represented without a lack of precision (values below 1ns "
                  "are not supported)"},
         }) {
        auto read = parse_duration(c.text);
        ASSERT_FALSE(read.has_value()) << c.text;
        EXPECT_EQ(read.error(), c.error) << c.text;
    }
}

TEST(FormatDuration, LargestPartsFirst) {
    struct Case {
        std::chrono::nanoseconds value;
        std::string_view text;
    };
    // Parts that are zero are left out, and zero itself reads "0s". 3661001ms is 3600 + 60 + 1
    // seconds and 1ms, hence "1h 1m 1s 1ms". Days, months and years are spelled out, with a plural
    // for more than one, and microseconds are written "us".
    for (const Case& c : {Case{0ns, "0s"}, Case{1ns, "1ns"}, Case{90500ms, "1m 30s 500ms"},
                          Case{std::chrono::hours(51), "2days 3h"}, Case{3661001ms, "1h 1m 1s 1ms"},
                          Case{std::chrono::seconds(31557600 + 2630016 + 86400), "1year 1month 1day"},
                          Case{1001001ns, "1ms 1us 1ns"}}) {
        EXPECT_EQ(format_duration(c.value), c.text);
    }
}

} // namespace
