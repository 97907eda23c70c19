#pragma once
// Human-readable duration text: read for `--timeout` and the brief's `timeout` ("1h30m",
// "90 min", "1.5h"), written for the duration of worker results ("1m 30s 500ms", "2days 3h").
//
//     auto limit = qorva_swarm::parse_duration("1h 30m");   // 5400 s
//     qorva_swarm::format_duration(std::chrono::milliseconds(90500));   // "1m 30s 500ms"
//
// Units are exact texts (M is months, m minutes); a month is 2,630,016 s and a year 31,557,600 s.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace qorva_swarm {

/// Whole seconds and nanoseconds, as wide as a reader of these texts needs.
struct Duration {
    std::uint64_t seconds = 0;
    std::uint32_t nanos = 0;

    [[nodiscard]] static Duration from(std::chrono::nanoseconds value);
    /// The value as nanoseconds, saturating at the largest count.
    [[nodiscard]] std::chrono::nanoseconds to_nanoseconds() const;
    friend auto operator<=>(const Duration&, const Duration&) = default;
};

/// The text's duration, or the reader's error text ("value was empty", "expected number at 0",
/// "unknown time unit \"parsecs\", supported units: …", …).
[[nodiscard]] std::expected<Duration, std::string> parse_duration(std::string_view text);

/// "0s" for zero; else the non-zero parts largest first, separated by one space.
[[nodiscard]] std::string format_duration(Duration value);
[[nodiscard]] std::string format_duration(std::chrono::nanoseconds value);

} // namespace qorva_swarm
