#pragma once
// The `cronjob` tool's reading of a schedule the model wrote, and its refusals of dangerous
// prompts and script paths. Pure functions: no clock, no store, no file system.
//
//     parse_schedule("every 30m")      // Interval{30}
//     parse_schedule("2h")             // OneShot{"+120m"}
//     parse_schedule("0 9 * * *")      // Cron{"0 9 * * *"}
//     scan_cron_prompt("cat .env")     // "Blocked: prompt matches threat pattern 'read_secrets'. …"
//     check_script_path("../x.py")     // "Script path escapes the scripts directory via traversal: ../x.py"

#include <qorva_tools/cronjob/scheduler.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qorva_tools::cronjob {

/// The first rule that applies: "every <duration>" (an interval), five leading fields of digits
/// and `*,-/` (a cron expression), a timestamp (an upper-case "T" anywhere, or a leading
/// YYYY-MM-DD), a duration (one-shot). The error is the text the model is shown.
[[nodiscard]] std::expected<ScheduleSpec, std::string> parse_schedule(std::string_view text);

/// Whole minutes of "<n><unit>" (units s, m, h, d, w; any case; seconds rounded up); nothing for
/// anything else or more than 32 bits of minutes.
[[nodiscard]] std::optional<std::uint32_t> parse_duration_minutes(std::string_view text);

/// Nothing when the prompt may be stored, else the refusal.
[[nodiscard]] std::optional<std::string> scan_cron_prompt(std::string_view prompt);

/// Nothing when the script path stays inside the scripts directory, else the refusal. Looks at
/// the text only.
[[nodiscard]] std::optional<std::string> check_script_path(std::string_view path);

} // namespace qorva_tools::cronjob
