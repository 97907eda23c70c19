/*
 * Checks cron expressions from two sides: which moment follows a given one, and which message a
 * refused expression gives. Both large tests are tables of text in and text out, so a new rule
 * usually needs just a new row. Valid and never-firing expressions go through next_text, which
 * turns each kind of result into a string, while refused ones go straight to
 * normalize_cron_expression. The last test ties the five-field form to the six-field one.
 */
#include <qorva_cron/expression.hpp>

#include <gtest/gtest.h>

namespace qorva_cron {
namespace {
namespace expression_test {

// Dereferences the parse result unchecked, so the argument must be a valid timestamp.
Timestamp at(std::string_view text) { return *parse_timestamp(text); }

// Flattens the two layers of the result into one comparable string: the outer one holds an error,
// the inner one is empty when the schedule has no later occurrence. "error: ..." and "none"
// therefore stay distinct in the table.
std::string next_text(std::string_view expression, std::string_view after) {
    auto next = next_cron_occurrence(expression, at(after));
    if (!next) return "error: " + next.error().display();
    if (!*next) return "none";
    return format_timestamp(**next);
}

// The search is strictly after the given moment: asked at 09:00:00 exactly, a daily 09:00 job
// answers with the next day, while 08:59:59.999 still gets the same day.
TEST(NextCronOccurrence, Table) {
    struct Case {
        std::string_view expression;
        std::string_view after;
        std::string_view next;
    };
    // Worked rows: 12:00+02:00 is 10:00Z, already past 09:00Z, so the answer is the next day.
    // "5/20" starts at 5 and runs on to the end of the field, giving minutes 5, 25 and 45, so
    // 00:06 leads to 00:25. 2026-01-01 is a Thursday, so "1-5" asked at noon that day skips Friday
    // and Saturday and lands on Sunday the 4th. The year 2100 is the last one accepted, which is
    // why its final second is followed by "none".
    const Case cases[] = {
        // Five fields: second 0, UTC.
        {"0 9 * * *", "2026-01-01T00:00:00Z", "2026-01-01T09:00:00Z"},
        {"0 9 * * *", "2026-01-01T09:00:00Z", "2026-01-02T09:00:00Z"},    // on an occurrence
        {"0 9 * * *", "2026-01-01T08:59:59.999Z", "2026-01-01T09:00:00Z"}, // just before
        {"0 9 * * *", "2026-01-01T12:00:00+02:00", "2026-01-02T09:00:00Z"},
        {"*/15 * * * *", "2026-01-01T00:07:30Z", "2026-01-01T00:15:00Z"},
        // 1 is Sunday: 1-5 is Sunday to Thursday. 2026-01-02 is a Friday.
        {"0 0 * * 1-5", "2026-01-01T12:00:00Z", "2026-01-04T00:00:00Z"},
        {"0 0 * * 2", "2026-01-01T00:00:00Z", "2026-01-05T00:00:00Z"}, // Monday
        // Both day fields must match: Friday the 13th.
        {"0 0 13 * 6", "2026-01-01T00:00:00Z", "2026-02-13T00:00:00Z"},
        {"0 0 30 2 *", "2026-01-01T00:00:00Z",
         "error: invalid cron expression: Invalid expression: it can never fire: February has no day 30"},
        {"0 0 29 2 *", "2026-01-01T00:00:00Z", "2028-02-29T00:00:00Z"},
        // Names in any case, ranges of names, lists and steps.
        {"0 12 1 JAN,jul *", "2026-02-01T00:00:00Z", "2026-07-01T12:00:00Z"},
        {"0 12 * * MON-wed", "2026-01-01T00:00:00Z", "2026-01-05T12:00:00Z"},
        {"0 0 1 mar-may/2 *", "2026-01-01T00:00:00Z", "2026-03-01T00:00:00Z"},
        {"5/20 * * * *", "2026-01-01T00:06:00Z", "2026-01-01T00:25:00Z"},
        {"0 0 ? * ?", "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z"},
        // Six fields: seconds first. Seven: a year.
        {"30 0 9 * * *", "2026-01-01T09:00:00Z", "2026-01-01T09:00:30Z"},
        {"*/10 * * * * *", "2026-01-01T09:00:05.5Z", "2026-01-01T09:00:10Z"},
        {"0 0 0 1 1 * 2030", "2026-01-01T00:00:00Z", "2030-01-01T00:00:00Z"},
        {"0 0 0 1 1 * 2020-2025", "2026-01-01T00:00:00Z", "none"},
        {"59 59 23 31 12 * 2100", "2100-12-31T23:59:58Z", "2100-12-31T23:59:59Z"},
        {"59 59 23 31 12 * 2100", "2100-12-31T23:59:59Z", "none"},
        // Whitespace between fields is kept as typed.
        {"  0\t9  * *\n* ", "2026-01-01T00:00:00Z", "2026-01-01T09:00:00Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(next_text(c.expression, c.after), c.next) << c.expression;
}

// Compares whole messages, so a change of wording in the field count check or in the parser's
// errors shows up here.
TEST(NormalizeCronExpression, EveryMessage) {
    struct Case {
        std::string_view expression;
        std::string_view display;
    };
    // A wrong field count quotes the expression as typed, outer blanks included. A lone 0 is
    // reported as below the minimum, but 0-5 in the days of the month as an invalid range, the
    // same message form that the descending 10-5 gets. Impossible dates have three messages: one
    // day in one month names both, several days get the general wording, and a year limit such as
    // February 29 in 2023, not a leap year, blames the years.
    const Case cases[] = {
        {" \t ", "invalid cron expression: expression is empty"},
        {" 1 2 3 4 ", "invalid cron expression: expected 5, 6, or 7 fields, got 4:  1 2 3 4 "},
        {"1 2 3 4 5 6 7 8", "invalid cron expression: expected 5, 6, or 7 fields, got 8: 1 2 3 4 5 6 7 8"},
        {"@daily", "invalid cron expression: expected 5, 6, or 7 fields, got 1: @daily"},
        {"0 0 * * 0",
         "invalid cron expression: Invalid expression: Days of Week must be greater than or equal "
         "to 1. ('0' specified.)"},
        {"60 * * * *",
         "invalid cron expression: Invalid expression: Minutes must be at most 59. ('60' specified.)"},
        {"0 0 0 1 1 * 2101",
         "invalid cron expression: Invalid expression: Years must be at most 2100. ('2101' specified.)"},
        {"0 0 30 2 *", "invalid cron expression: Invalid expression: it can never fire: February has no day 30"},
        {"0 0 31 4 *", "invalid cron expression: Invalid expression: it can never fire: April has no day 31"},
        {"0 0 30,31 2 *",
         "invalid cron expression: Invalid expression: it can never fire: none of its days of the month is "
         "in one of its months (such as February 30)"},
        {"0 0 0 29 2 * 2023",
         "invalid cron expression: Invalid expression: it can never fire: no date of its years matches all its "
         "fields"},
        {"0 0 0 1 1 * 1969",
         "invalid cron expression: Invalid expression: Years must be greater than or equal to 1970. "
         "('1969' specified.)"},
        {"0 10-5 * * *", "invalid cron expression: Invalid expression: Invalid range for Hours: 10-5"},
        {"0 0 0-5 * *", "invalid cron expression: Invalid expression: Invalid range for Days of Month: 0-5"},
        {"0 0 * dec-jan *",
         "invalid cron expression: Invalid expression: Invalid named range for Months: dec-jan"},
        {"*/0 * * * *", "invalid cron expression: Invalid expression: range step cannot be zero"},
        {"0 0 1 foo *", "invalid cron expression: Invalid expression: 'foo' is not a valid month name."},
        {"0 0 * * Funday",
         "invalid cron expression: Invalid expression: 'Funday' is not a valid day of the week."},
        {"0 mon * * *",
         "invalid cron expression: Invalid expression: The 'Hours' field does not support using "
         "names. 'mon' specified."},
        {"0 1- * * *", "invalid cron expression: Invalid expression: Invalid cron expression."},
        {"0 1,,2 * * *", "invalid cron expression: Invalid expression: Invalid cron expression."},
        {"0 ?,1 * * *", "invalid cron expression: Invalid expression: Invalid cron expression."},
        {"0 1/2/3 * * *", "invalid cron expression: Invalid expression: Invalid cron expression."},
        // A no-break space counts for the field count but is no separator for the parser.
        {"0 0 9\u00a0* * *", "invalid cron expression: Invalid expression: Invalid cron expression."},
    };
    for (const auto& c : cases) {
        auto schedule = normalize_cron_expression(c.expression);
        // Must stop the test here: error() may only be read when the result holds no schedule.
        ASSERT_FALSE(schedule) << c.expression;
        EXPECT_EQ(schedule.error().kind(), CronError::Kind::InvalidExpression);
        EXPECT_EQ(schedule.error().display(), c.display) << c.expression;
    }
}

TEST(NormalizeCronExpression, FiveFieldsGetSecondZero) {
    auto five = normalize_cron_expression("0 9 * * *");
    auto six = normalize_cron_expression("0 0 9 * * *");
    // Both results are dereferenced below, so a failed parse has to end the test first.
    ASSERT_TRUE(five && six);
    // Equality covers the whole schedule, so the added seconds field must be the same as a typed 0
    // and not merely fire alike.
    EXPECT_EQ(*five, *six);
    // A count of one together with bit 0 being set rules out a schedule that fires at second 0 and
    // at others too.
    EXPECT_EQ(five->seconds.count(), 1u);
    EXPECT_TRUE(five->seconds[0]);
}

} // namespace expression_test
} // namespace
} // namespace qorva_cron
