/*
 * Checks and converts the text fields of a cron job request: schedules become a ScheduleSpec,
 * prompts are scanned for threats and script paths are tested for being relative. The functions
 * share no state and can be called in any order. The prompt and path checks return a message when
 * they object and nothing when they do not, the reverse of the duration parser, where an empty
 * result means failure.
 */
#include <qorva_tools/cronjob/checks.hpp>

#include <qorva_base/text.hpp>
#include <qorva_cron/threats.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace qorva_tools::cronjob {

namespace {

// Plain range tests, so the result does not depend on the locale and bytes of non-ASCII text
// simply fail.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

/// An optional single "+" and one or more digits, within 64 bits.
std::optional<std::uint64_t> read_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (!is_ascii_digit(c)) return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, as unsigned overflow would wrap silently. With value
        // 1844674407370955161 a final 5 still fits, and a 6 is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::uint64_t> times(std::uint64_t n, std::uint64_t factor) {
    // The factor test prevents a division by zero.
    if (factor != 0 && n > std::numeric_limits<std::uint64_t>::max() / factor) return std::nullopt;
    return n * factor;
}

/// Only digits and the characters of cron lists, ranges and steps.
bool is_cron_word(std::string_view word) {
    for (char c : word)
        if (!is_ascii_digit(c) && c != '*' && c != ',' && c != '-' && c != '/') return false;
    return true;
}

bool looks_like_date(std::string_view t) {
    // The length test makes the fixed indices valid. Only the shape is tested, so 2026-99-99 also
    // passes.
    if (t.size() < 10) return false;
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
        if (!is_ascii_digit(t[i])) return false;
    return t[4] == '-' && t[7] == '-';
}

std::string blocked_pattern(std::string_view id) {
    return fmt::format("Blocked: prompt matches threat pattern '{}'. Cron prompts must not contain "
                       "injection or exfiltration payloads.",
                       id);
}

} // namespace

// Reads a whole number and one unit letter, s, m, h, d or w in either case: "2h" gives 120 and
// "1w" gives 10080. No unit, a longer unit such as "min", or a result above 32 bits gives nothing.
// Zero is returned as 0, and parse_schedule refuses it.
std::optional<std::uint32_t> parse_duration_minutes(std::string_view text) {
    const std::string_view t = qorva_base::trim(text);
    if (t.empty() || !is_ascii_letter(t.back())) return std::nullopt;
    // Setting bit 0x20 lower-cases an ASCII letter, which the test above has guaranteed.
    const char unit = static_cast<char>(t.back() | 0x20);
    auto n = read_u64(qorva_base::trim(t.substr(0, t.size() - 1)));
    if (!n) return std::nullopt;
    std::optional<std::uint64_t> minutes;
    switch (unit) {
    // Seconds round up, so 90s gives 2 minutes and 1s gives 1 rather than 0.
    case 's': minutes = *n / 60 + (*n % 60 != 0 ? 1 : 0); break;
    case 'm': minutes = *n; break;
    case 'h': minutes = times(*n, 60); break;
    case 'd': minutes = times(*n, 1440); break;
    case 'w': minutes = times(*n, 10080); break;
    default: return std::nullopt;
    }
    if (!minutes || *minutes > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*minutes);
}

// Tries the forms in a fixed order: "every" prefix, cron words, timestamp, bare duration. Cron and
// timestamp text is recognised by shape and passed on trimmed, so success here does not prove that
// its values are in range.
std::expected<ScheduleSpec, std::string> parse_schedule(std::string_view text) {
    const std::string_view trimmed = qorva_base::trim(text);
    const std::string lower = qorva_base::to_lowercase(trimmed);
    if (lower.starts_with("every ")) {
        const std::string rest = lower.substr(6);
        auto minutes = parse_duration_minutes(rest);
        if (!minutes) return std::unexpected(fmt::format("Invalid recurring duration '{}'", rest));
        if (*minutes == 0) return std::unexpected(std::string("Recurring interval must be > 0 minutes"));
        return Interval{*minutes};
    }
    const auto words = qorva_base::split_whitespace(trimmed);
    // Only the first five words are tested, but the whole text is kept, further words included.
    // The size test must come first, since begin() + 5 needs five words.
    if (words.size() >= 5 && std::all_of(words.begin(), words.begin() + 5, is_cron_word))
        return Cron{std::string(trimmed)};
    if (trimmed.find('T') != std::string_view::npos || looks_like_date(trimmed))
        return OneShot{std::string(trimmed)};
    auto minutes = parse_duration_minutes(trimmed);
    if (!minutes) {
        return std::unexpected(fmt::format(
            "Invalid schedule '{}'. Use:\n- Duration: '30m', '2h', '1d' (one-shot)\n- Interval: "
            "'every 30m', 'every 2h' (recurring)\n- Cron: '0 9 * * *' (cron expression)\n- "
            "Timestamp: '2026-02-03T14:00:00' (one-shot at time)",
            text));
    }
    if (*minutes == 0) return std::unexpected(std::string("One-shot duration must be > 0 minutes"));
    // A relative one-shot is written in minutes: "2h" becomes "+120m".
    return OneShot{fmt::format("+{}m", *minutes)};
}

std::optional<std::string> scan_cron_prompt(std::string_view prompt) {
    auto threat = qorva_cron::find_cron_threat(prompt);
    if (!threat) return std::nullopt;
    if (threat->invisible) {
        return fmt::format("Blocked: prompt contains invisible unicode U+{:04X} (possible injection).",
                           static_cast<std::uint32_t>(*threat->invisible));
    }
    return blocked_pattern(threat->pattern);
}

std::optional<std::string> check_script_path(std::string_view path) {
    const std::string_view p = qorva_base::trim(path);
    // A blank path means no script, which is allowed.
    if (p.empty()) return std::nullopt;
    if (p.front() == '/' || p.front() == '~') {
        return fmt::format("Script path must be relative to ~/.quorvel/scripts/. Got absolute or "
                           "home-relative path: {}. Place scripts in ~/.quorvel/scripts/ and use just "
                           "the filename.",
                           p);
    }
    if (p.size() >= 2 && p[1] == ':' && is_ascii_letter(p[0])) {
        return fmt::format("Script path must be relative to ~/.quorvel/scripts/. Got absolute or "
                           "home-relative path: {}.",
                           p);
    }
    // Compares whole path pieces, so "a/../b" is refused while "a..b" is not.
    for (std::string_view piece : qorva_base::split(p, "/"))
        if (piece == "..") return fmt::format("Script path escapes the scripts directory via traversal: {}", p);
    return std::nullopt;
}

} // namespace qorva_tools::cronjob
