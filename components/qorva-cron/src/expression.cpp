/*
 * Turns a cron expression of 5, 6 or 7 fields into a schedule of bit sets, and finds the first
 * matching second after a given instant. `normalize_cron_expression` counts the fields and hands
 * the text to `parse_schedule_text`, which checks the fields against their rules, gathers the
 * allowed values in a scratch vector and copies them into the schedule. The result is then tried
 * with `next_occurrence` from the start of the year range, so a schedule without a single
 * occurrence is refused with a reason. Parse failures travel up as plain strings and become
 * InvalidExpression at the top. No state is kept between calls.
 */
#include <qorva_cron/expression.hpp>

#include <qorva_base/text.hpp>

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

namespace qorva_cron {

namespace {

enum class Names { None, Months, Days };

// Both bounds are inclusive, and `name` goes into error messages. `max` also sizes the scratch
// vector in `parse_field`.
struct FieldRule {
    std::string_view name;
    int min;
    int max;
    Names names;
};

// The order is the written order of a seven-field expression. `parse_schedule_text` uses one index
// for the field text, this table and its switch, so the three must change together. Days of the
// week run from 1 (Sunday) to 7 (Saturday): "1-5" means Sunday to Thursday, and 0 is out of range.
constexpr std::array<FieldRule, 7> kFields{{
    {"Seconds", 0, 59, Names::None},
    {"Minutes", 0, 59, Names::None},
    {"Hours", 0, 23, Names::None},
    {"Days of Month", 1, 31, Names::None},
    {"Months", 1, 12, Names::Months},
    {"Days of Week", 1, 7, Names::Days},
    {"Years", kFirstYear, kLastYear, Names::None},
}};

// Names must be lower case here, because `token_value` lowers the token before it compares. The
// match is on the whole name, so "sept" and "thur", which are not listed, are refused.
struct NameEntry {
    std::string_view name;
    int value;
};

constexpr std::array<NameEntry, 23> kMonthNames{{
    {"jan", 1},  {"january", 1},  {"feb", 2},       {"february", 2}, {"mar", 3},
    {"march", 3}, {"apr", 4},     {"april", 4},     {"may", 5},      {"jun", 6},
    {"june", 6},  {"jul", 7},     {"july", 7},      {"aug", 8},      {"august", 8},
    {"sep", 9},   {"september", 9}, {"oct", 10},    {"october", 10}, {"nov", 11},
    {"november", 11}, {"dec", 12}, {"december", 12},
}};

constexpr std::array<NameEntry, 16> kDayNames{{
    {"sun", 1}, {"sunday", 1},   {"mon", 2},   {"monday", 2},    {"tue", 3},    {"tues", 3},
    {"tuesday", 3}, {"wed", 4},  {"wednesday", 4}, {"thu", 5},   {"thurs", 5},  {"thursday", 5},
    {"fri", 6}, {"friday", 6},   {"sat", 7},   {"saturday", 7},
}};

/// The parser's own message; the caller prefixes "Invalid expression: ".
using ParseResult = std::expected<void, std::string>;

const std::string kInvalidShape = "Invalid cron expression.";

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

bool all_letters(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    return true;
}

/// A decimal number; values beyond 32 bits saturate (they are out of every field's range).
std::int64_t number_of(std::string_view digits) {
    std::int64_t value = 0;
    for (char c : digits) {
        value = value * 10 + (c - '0');
        // Stopping here keeps a long run of digits from overflowing the 64-bit value; what is
        // returned is already too large for any field or step.
        if (value > (std::int64_t{1} << 32)) return value;
    }
    return value;
}

/// One value token (a number or a name) of `field`.
std::expected<int, std::string> token_value(std::string_view token, const FieldRule& field,
                                            bool* is_name) {
    if (all_digits(token)) {
        *is_name = false;
        // The cap comes before the narrowing so that a huge number cannot wrap into range:
        // 4294967301 would otherwise become 5, but as 2147483647 it fails the range check.
        return static_cast<int>(std::min<std::int64_t>(number_of(token), (std::int64_t{1} << 31) - 1));
    }
    if (!all_letters(token)) return std::unexpected(kInvalidShape);
    *is_name = true;
    if (field.names == Names::None) {
        return std::unexpected(fmt::format("The '{}' field does not support using names. '{}' specified.",
                                           field.name, token));
    }
    const std::string lower = qorva_base::to_ascii_lowercase(token);
    if (field.names == Names::Months) {
        for (const auto& entry : kMonthNames)
            if (entry.name == lower) return entry.value;
        return std::unexpected(fmt::format("'{}' is not a valid month name.", token));
    }
    for (const auto& entry : kDayNames)
        if (entry.name == lower) return entry.value;
    return std::unexpected(fmt::format("'{}' is not a valid day of the week.", token));
}

// Checks a lone value; ranges have their own check in `parse_element`. The message quotes the text
// as written, since `value` may have been capped.
ParseResult check_single(int value, std::string_view written, const FieldRule& field) {
    if (value < field.min) {
        return std::unexpected(fmt::format("{} must be greater than or equal to {}. ('{}' specified.)",
                                           field.name, field.min, written));
    }
    if (value > field.max) {
        return std::unexpected(fmt::format("{} must be at most {}. ('{}' specified.)", field.name,
                                           field.max, written));
    }
    return {};
}

/// One element of a comma list: a base (`*`, a value or a range) and an optional step.
ParseResult parse_element(std::string_view element, const FieldRule& field, std::vector<bool>& set) {
    // The accepted forms are "*", "5", "10-20", and each of them with "/n". Values are added to
    // those already in `set`, so a comma list is the union of its elements and a repeated value
    // does no harm.
    if (element.empty()) return std::unexpected(kInvalidShape);
    std::string_view base = element;
    int step = 1;
    bool stepped = false;
    if (auto slash = element.find('/'); slash != std::string_view::npos) {
        base = element.substr(0, slash);
        const std::string_view step_text = element.substr(slash + 1);
        // A second slash ends up in the step text and fails the digit test, so "1/2/3" is refused,
        // as is "/5" with its empty base.
        if (!all_digits(step_text) || base.empty()) return std::unexpected(kInvalidShape);
        const std::int64_t n = number_of(step_text);
        // A zero step would keep the filling loop at the end from ever advancing.
        if (n == 0) return std::unexpected(std::string("range step cannot be zero"));
        // The cap leaves room for `v += step` to pass `high` without overflowing an int. A step
        // larger than the range is valid and selects the first value alone.
        step = static_cast<int>(std::min<std::int64_t>(n, 1 << 30));
        stepped = true;
    }

    int low = field.min;
    int high = field.max;
    if (base == "*") {
        // the whole range
    } else if (auto dash = base.find('-'); dash != std::string_view::npos) {
        const std::string_view a = base.substr(0, dash);
        const std::string_view b = base.substr(dash + 1);
        // An empty side covers a leading minus sign, so "-5" is a malformed range and not a
        // negative number.
        if (a.empty() || b.empty() || b.find('-') != std::string_view::npos)
            return std::unexpected(kInvalidShape);
        bool a_name = false;
        bool b_name = false;
        auto start = token_value(a, field, &a_name);
        if (!start) return std::unexpected(start.error());
        auto end = token_value(b, field, &b_name);
        if (!end) return std::unexpected(end.error());
        // Ranges do not wrap around: "22-2" for hours must be written "22-23,0-2", and "fri-mon"
        // (6 to 2) is refused too.
        if (*start < field.min || *end > field.max || *start > *end || *end < field.min ||
            *start > field.max) {
            if (a_name || b_name)
                return std::unexpected(fmt::format("Invalid named range for {}: {}-{}", field.name, a, b));
            return std::unexpected(
                fmt::format("Invalid range for {}: {}-{}", field.name, *start, *end));
        }
        low = *start;
        high = *end;
    } else {
        bool is_name = false;
        auto value = token_value(base, field, &is_name);
        if (!value) return std::unexpected(value.error());
        if (auto s = check_single(*value, base, field); !s) return s;
        low = *value;
        // A stepped single value runs on to the end of the field: "5/10" for minutes gives 5, 15,
        // 25, 35, 45 and 55, while plain "5" gives 5 alone.
        high = stepped ? field.max : *value;
    }
    // The checks above keep `low` and `high` within the field's bounds, so the index stays inside
    // the `max + 1` entries made by `parse_field`.
    for (int v = low; v <= high; v += step) set[static_cast<std::size_t>(v)] = true;
    return {};
}

ParseResult parse_field(std::string_view text, const FieldRule& field, std::vector<bool>& set) {
    // The vector is indexed by the value itself, hence the extra entry; for fields that start at
    // 1, entry 0 stays false. The caller reuses one vector for all fields, so the previous field's
    // values must be cleared here.
    set.assign(static_cast<std::size_t>(field.max) + 1, false);
    // "?" means the full range in any field, but just as the whole field: "?/5" or "?,3" reaches
    // `parse_element` and is refused.
    if (text == "?") {
        for (int v = field.min; v <= field.max; ++v) set[static_cast<std::size_t>(v)] = true;
        return {};
    }
    for (std::string_view element : qorva_base::split(text, ",")) {
        if (auto s = parse_element(element, field, set); !s) return s;
    }
    return {};
}

template <std::size_t N>
void copy_bits(const std::vector<bool>& set, std::bitset<N>& out, int offset = 0) {
    // Bit `i` of the result stands for the value `i + offset`. The years pass `kFirstYear`, so
    // their bit 0 is that year; the other fields use the value as the index. Values beyond the end
    // of the vector read as not allowed.
    for (std::size_t i = 0; i < N; ++i) {
        const std::size_t at = i + static_cast<std::size_t>(offset);
        out[i] = at < set.size() && set[at];
    }
}

bool is_field_separator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::expected<CronSchedule, std::string> parse_schedule_text(std::string_view text,
                                                             std::size_t field_count) {
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_field_separator(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !is_field_separator(text[i])) ++i;
        if (i > start) parts.push_back(text.substr(start, i - start));
    }
    // The caller counted the fields with another splitter. If the two disagree, the text is
    // refused here, which also keeps `parts[f]` in bounds below.
    if (parts.size() != field_count) return std::unexpected(kInvalidShape);

    CronSchedule schedule;
    std::vector<bool> set;
    for (std::size_t f = 0; f < 7; ++f) {
        // Without a seventh field, no year is excluded.
        if (f == 6 && field_count == 6) {
            schedule.years.set();
            break;
        }
        if (auto s = parse_field(parts[f], kFields[f], set); !s) return std::unexpected(s.error());
        switch (f) {
        case 0: copy_bits(set, schedule.seconds); break;
        case 1: copy_bits(set, schedule.minutes); break;
        case 2: copy_bits(set, schedule.hours); break;
        case 3: copy_bits(set, schedule.days_of_month); break;
        case 4: copy_bits(set, schedule.months); break;
        case 5: copy_bits(set, schedule.days_of_week); break;
        default: copy_bits(set, schedule.years, kFirstYear); break;
        }
    }
    return schedule;
}

/// 1 (Sunday) .. 7 (Saturday).
unsigned weekday_number(std::int64_t year, unsigned month, unsigned day) {
    const std::int64_t days = qorva_base::days_from_civil(year, month, day);
    // Adding 7 and taking the remainder again keeps days before 1970 from giving a negative
    // result. Day 0 gives 4, which the next line turns into 5, Thursday.
    const std::int64_t sunday_based = ((days + 4) % 7 + 7) % 7; // 1970-01-01 was a Thursday
    return static_cast<unsigned>(sunday_based) + 1;
}

constexpr std::array<std::string_view, 12> kMonthTitles{"January", "February", "March",     "April",
                                                      "May",     "June",     "July",      "August",
                                                      "September", "October", "November", "December"};

/// Why a schedule that parsed never fires: its days of the month fall in none of its months
/// ("February has no day 30"), or no date of its years matches all its fields together.
std::string never_fires_reason(const CronSchedule& schedule) {
    // The first allowed month and day serve as the example in the message. One day that fits one
    // allowed month is enough to rule out the first kind of reason; the cause then lies in the
    // weekday or year, as with 29 February in a single common year.
    std::optional<unsigned> first_month;
    std::optional<unsigned> first_day;
    bool day_fits_a_month = false;
    for (unsigned month = 1; month <= 12; ++month) {
        if (!schedule.months[month]) continue;
        if (!first_month) first_month = month;
        // February counts its leap day: some year has it.
        const unsigned longest = month == 2 ? 29 : qorva_base::days_in_month(2001, month);
        for (unsigned day = 1; day <= 31; ++day) {
            if (!schedule.days_of_month[day]) continue;
            if (!first_day) first_day = day;
            if (day <= longest) day_fits_a_month = true;
        }
    }
    if (!day_fits_a_month && first_month && first_day) {
        const std::string_view month = kMonthTitles[*first_month - 1];
        // With one month and one day the message can be exact; otherwise the pair is just an
        // example of the mismatch.
        const bool several = schedule.months.count() > 1 || schedule.days_of_month.count() > 1;
        return several ? fmt::format("none of its days of the month is in one of its months (such as {} {})",
                                     month, *first_day)
                       : fmt::format("{} has no day {}", month, *first_day);
    }
    return "no date of its years matches all its fields";
}

} // namespace

std::expected<CronSchedule, CronError> normalize_cron_expression(std::string_view expression) {
    const std::string_view trimmed = qorva_base::trim(expression);
    if (trimmed.empty()) return std::unexpected(CronError::invalid_expression("expression is empty"));
    const std::size_t count = qorva_base::split_whitespace(trimmed).size();
    std::expected<CronSchedule, std::string> parsed;
    // Six fields begin with seconds and leave the year open; seven also name the year.
    if (count == 6 || count == 7) {
        parsed = parse_schedule_text(trimmed, count);
    } else if (count == 5) {
        // Five fields are the classic crontab form, which starts at minutes. The added "0" makes
        // it fire once in a matching minute, at second 0, instead of at every second.
        parsed = parse_schedule_text("0 " + std::string(trimmed), 6);
    } else {
        return std::unexpected(CronError::invalid_expression(
            fmt::format("expected 5, 6, or 7 fields, got {}: {}", count, expression)));
    }
    if (!parsed) return std::unexpected(CronError::invalid_expression("Invalid expression: " + parsed.error()));
    // A schedule that never fires would be accepted and then sit silent for ever.
    const std::int64_t range_start = qorva_base::days_from_civil(kFirstYear, 1, 1) * 86'400;
    // The search looks strictly after its argument, so it starts one second before the range to
    // let the very first second count.
    if (!next_occurrence(*parsed, Timestamp{range_start - 1, 0}))
        return std::unexpected(CronError::invalid_expression("Invalid expression: it can never fire: " +
                                                             never_fires_reason(*parsed)));
    return *parsed;
}

// Finds the earliest match strictly after `after`, going from years down to seconds. A unit starts
// at the value in `start` while all larger units still equal theirs, and at its lowest value once
// one has moved on. For "30 9 * * *" after 2026-01-01T09:30:00Z the search starts at 09:30:01,
// finds nothing more that day, and on 2 January begins again at hour 0 and returns 09:30:00.
std::optional<Timestamp> next_occurrence(const CronSchedule& schedule, Timestamp after) {
    // Results are whole seconds, so the fraction of `after` can be dropped: from 08:59:59.500 the
    // first candidate is 09:00:00.
    const qorva_base::CivilTime start = qorva_base::to_civil(Timestamp{after.seconds + 1, 0});
    // A start before the year range is moved up to `kFirstYear`; `year_start` is then false, and
    // the search begins at 1 January, 00:00:00.
    for (std::int64_t year = std::max<std::int64_t>(start.year, kFirstYear); year <= kLastYear; ++year) {
        if (!schedule.years[static_cast<std::size_t>(year - kFirstYear)]) continue;
        const bool year_start = year == start.year;
        for (unsigned month = year_start ? start.month : 1; month <= 12; ++month) {
            if (!schedule.months[month]) continue;
            const bool month_start = year_start && month == start.month;
            const unsigned days = qorva_base::days_in_month(year, month);
            for (unsigned day = month_start ? start.day : 1; day <= days; ++day) {
                if (!schedule.days_of_month[day]) continue;
                // Day of the month and day of the week must both match, unlike classic cron, where
                // either is enough when both are restricted. "0 0 13 * 6" therefore fires on
                // Friday the 13th and on no other day.
                if (!schedule.days_of_week[weekday_number(year, month, day)]) continue;
                const bool day_start = month_start && day == start.day;
                for (unsigned hour = day_start ? start.hour : 0; hour < 24; ++hour) {
                    if (!schedule.hours[hour]) continue;
                    const bool hour_start = day_start && hour == start.hour;
                    for (unsigned minute = hour_start ? start.minute : 0; minute < 60; ++minute) {
                        if (!schedule.minutes[minute]) continue;
                        const bool minute_start = hour_start && minute == start.minute;
                        for (unsigned second = minute_start ? start.second : 0; second < 60; ++second) {
                            if (!schedule.seconds[second]) continue;
                            qorva_base::CivilTime found;
                            found.year = year;
                            found.month = month;
                            found.day = day;
                            found.hour = hour;
                            found.minute = minute;
                            found.second = second;
                            return qorva_base::from_civil(found);
                        }
                    }
                }
            }
        }
    }
    return std::nullopt;
}

// An expression that does not parse or can never fire is an error. An empty optional is a normal
// answer: the schedule is valid, but `after` is at or past its last occurrence. The text is parsed
// and checked again on each call, so a caller with many instants to try can keep the schedule and
// use `next_occurrence`.
std::expected<std::optional<Timestamp>, CronError> next_cron_occurrence(std::string_view expression,
                                                                         Timestamp after) {
    auto schedule = normalize_cron_expression(expression);
    if (!schedule) return std::unexpected(std::move(schedule.error()));
    return next_occurrence(*schedule, after);
}

} // namespace qorva_cron
