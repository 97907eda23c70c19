#pragma once
// Schedule expressions of five, six or seven fields, matched against UTC calendar time.
//
//     auto schedule = qorva_cron::normalize_cron_expression("0 9 * * *");   // 09:00:00 daily
//     auto next = qorva_cron::next_cron_occurrence("0 9 * * *", after);     // optional instant
//     if (!next) report(next.error().display());  // "invalid cron expression: …"
//
// Fields: [seconds] minutes hours day-of-month month day-of-week [year]. Five fields get a
// seconds field of 0. Day-of-week numbers run 1 (Sunday) to 7 (Saturday) in every form; 0 is out
// of range. Years run 1970..2100. A day matches only when both day fields match. Elements:
// `*` (or a lone `?`), a number, a name (months and days, any case), a range `a-b`, a step `/n`
// after `*`, a range or a number, and comma-separated lists of these.
//
// Both calls parse the text anew; nothing is cached. Every failure is
// CronError::InvalidExpression with one of the fixed detail texts.

#include <qorva_cron/records.hpp>

#include <bitset>
#include <expected>
#include <optional>
#include <string_view>

namespace qorva_cron {

inline constexpr int kFirstYear = 1970;
inline constexpr int kLastYear = 2100;

/// A parsed schedule: per field the set of allowed values (bit i = value i).
struct CronSchedule {
    std::bitset<60> seconds;
    std::bitset<60> minutes;
    std::bitset<24> hours;
    std::bitset<32> days_of_month;           ///< 1..31
    std::bitset<13> months;                  ///< 1..12
    std::bitset<8> days_of_week;             ///< 1 (Sunday)..7 (Saturday)
    std::bitset<kLastYear - kFirstYear + 1> years; ///< bit 0 = 1970

    friend bool operator==(const CronSchedule&, const CronSchedule&) = default;
};

/// Checks and parses `expression`: trims White_Space, counts the fields, adds "0 " in front of
/// five fields. Errors: "expression is empty", "expected 5, 6, or 7 fields, got N: <text as
/// passed>", "Invalid expression: <parser message>".
[[nodiscard]] std::expected<CronSchedule, CronError>
normalize_cron_expression(std::string_view expression);

/// The first whole second strictly after `after` at which `schedule` fires; none up to the end
/// of 2100.
[[nodiscard]] std::optional<Timestamp> next_occurrence(const CronSchedule& schedule,
                                                       Timestamp after);

/// `normalize_cron_expression`, then `next_occurrence`.
[[nodiscard]] std::expected<std::optional<Timestamp>, CronError>
next_cron_occurrence(std::string_view expression, Timestamp after);

} // namespace qorva_cron
