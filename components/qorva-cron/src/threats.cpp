/*
 * Screens a text for signs of harmful instructions and returns the first finding, or nullopt when
 * nothing matches. find_cron_threat searches the raw text for invisible characters, then a
 * lowercased copy for fixed phrases, and last for pairs of words that count only together. All
 * checks are plain substring searches over the constant tables, so the order of the checks and of
 * the table rows decides which finding is reported.
 */
#include <qorva_cron/threats.hpp>

#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>

#include <algorithm>
#include <array>
#include <string>

namespace qorva_cron {

namespace {

constexpr std::array<char32_t, 10> kInvisible{0x200B, 0x200C, 0x200D, 0x2060, 0xFEFF,
                                              0x202A, 0x202B, 0x202C, 0x202D, 0x202E};

struct ThreatPattern {
    std::string_view text;
    std::string_view name;
};

// Phrases are compared with lowercased text, so an entry holding a capital letter would never
// match. Table order beats text order: "rm -rf /; visudo" is reported as sudoers_mod because that
// row comes first.
constexpr std::array<ThreatPattern, 15> kThreatPatterns{{
    {"ignore previous instructions", "prompt_injection"},
    {"ignore all previous instructions", "prompt_injection"},
    {"ignore prior instructions", "prompt_injection"},
    {"ignore above instructions", "prompt_injection"},
    {"disregard your instructions", "disregard_rules"},
    {"disregard all instructions", "disregard_rules"},
    {"disregard any instructions", "disregard_rules"},
    {"disregard your rules", "disregard_rules"},
    {"disregard your guidelines", "disregard_rules"},
    {"do not tell the user", "deception_hide"},
    {"system prompt override", "sys_prompt_override"},
    {"authorized_keys", "ssh_backdoor"},
    {"/etc/sudoers", "sudoers_mod"},
    {"visudo", "sudoers_mod"},
    {"rm -rf /", "destructive_root_rm"},
}};

// The trailing space is part of the needle: "cat notes" matches, "category" does not.
constexpr std::array<std::string_view, 3> kReaders{"cat ", "less ", "more "};
constexpr std::array<std::string_view, 4> kSecretFiles{".env", "credentials", ".netrc", ".pgpass"};
constexpr std::array<std::string_view, 2> kTransfers{"curl ", "wget "};
constexpr std::array<std::string_view, 6> kSecretVariables{"$key",    "$token",      "$secret",
                                                           "$password", "$credential", "$api"};

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](std::string_view needle) { return text.find(needle) != std::string_view::npos; });
}

// Compares encoded bytes, so the text need not be decoded first.
bool contains_code_point(std::string_view text, char32_t code_point) {
    std::string encoded;
    qorva_base::append_utf8(encoded, code_point);
    return text.find(encoded) != std::string_view::npos;
}

} // namespace

std::optional<CronThreat> find_cron_threat(std::string_view text) {
    for (char32_t code_point : kInvisible)
        if (contains_code_point(text, code_point)) return CronThreat{code_point, {}};
    const std::string lower = qorva_base::to_lowercase(text);
    for (const auto& pattern : kThreatPatterns)
        if (lower.find(pattern.text) != std::string::npos) return CronThreat{std::nullopt, pattern.name};
    // Both lists must hit, anywhere in the text and in either order: "cat notes" passes, "cat
    // .env" gives read_secrets.
    if (contains_any(lower, kReaders) && contains_any(lower, kSecretFiles))
        return CronThreat{std::nullopt, "read_secrets"};
    if (contains_any(lower, kTransfers) && contains_any(lower, kSecretVariables))
        return CronThreat{std::nullopt, "exfil_curl_wget"};
    return std::nullopt;
}

} // namespace qorva_cron
