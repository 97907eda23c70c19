#pragma once
// The fixed screen for injection and exfiltration payloads in scheduled-job texts, shared by the
// runner's target scan and the cron tool's prompt check (each words its own message).
//
//     if (auto threat = qorva_cron::find_cron_threat(text)) {
//         if (threat->invisible) …;   // U+200B and the other nine invisible characters
//         else …threat->pattern…;     // "prompt_injection", "read_secrets", …
//     }
//
// Checks in order, the first hit wins: ten invisible code points (in table order, not text
// order) on the text as given; then on its full Unicode lower-case form fifteen plain substrings,
// a reader command ("cat ", "less ", "more ") together with a secret file name, and a transfer
// command ("curl ", "wget ") together with a secret variable ("$key", "$token", …).

#include <optional>
#include <string_view>

namespace qorva_cron {

struct CronThreat {
    /// The invisible code point found, when that is the finding.
    std::optional<char32_t> invisible;
    /// The pattern's name otherwise ("prompt_injection", …, "read_secrets", "exfil_curl_wget").
    std::string_view pattern;
};

[[nodiscard]] std::optional<CronThreat> find_cron_threat(std::string_view text);

} // namespace qorva_cron
