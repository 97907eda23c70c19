#pragma once
// Masking of credentials and personal data in a text before it is stored or shown.
//
//     std::string line = qorva_safety::redact_pii("call +4915112345678 now");
//         // "call [REDACTED:PHONE_E164] now"
//     if (!qorva_safety::contains_pii(text)) store(text);   // one pass, nothing allocated
//
// A fixed, ordered list of 29 kinds (vendor API keys and tokens, JSON Web Tokens, bearer
// headers, PEM private-key blocks, connection URLs with a password, E.164 phone numbers,
// Discord mentions). Every match of a kind is replaced by "[REDACTED:{KIND}]"; the kinds are
// applied one after another in list order, each on the text the earlier ones left, so where two
// kinds overlap the earlier one wins and a later kind never sees a marker's insides.
//
// Every kind is a small hand-written scanner rather than a regular expression: each one finds
// its leftmost match with the greedy, first-alternative-wins result a regular expression would
// give, and never rescans text it has already ruled out, so the work is linear in the text's
// length whatever the input (no backtracking blow-ups on hostile text). Character classes are
// those of a regular expression with Unicode classes: a digit is a decimal digit of any script,
// blanks and word boundaries follow the Unicode properties, and where case is ignored the long
// s and the Kelvin sign count as "s" and "k". The functions are pure, thread-safe and cannot
// fail.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace qorva_safety {

/// The 29 kinds, in the order they are applied.
enum class PiiKind {
    AwsAccessKey,
    AwsSecretKey,
    OpenaiApiKey,
    AnthropicApiKey,
    Jwt,
    BearerToken,
    GithubPat,
    GithubPatFineGrained,
    GithubOauth,
    SlackToken,
    GoogleApiKey,
    GoogleOauthRefresh,
    StripeSecretKey,
    SendgridApiKey,
    HuggingfaceToken,
    ReplicateToken,
    NpmToken,
    PypiToken,
    DigitaloceanToken,
    PerplexityApiKey,
    GroqApiKey,
    TavilyApiKey,
    ExaApiKey,
    BrowserbaseKey,
    TelegramBotToken,
    PrivateKeyBlock,
    DbConnectionString,
    PhoneE164,
    DiscordMention,
};

inline constexpr std::size_t pii_kind_count = 29;

/// Every kind in application order.
[[nodiscard]] const std::array<PiiKind, pii_kind_count>& pii_kinds();

/// The kind's name as the marker shows it: "AWS_ACCESS_KEY", "JWT", "PHONE_E164", ….
[[nodiscard]] std::string_view pii_kind_name(PiiKind kind);

/// "[REDACTED:{name}]".
[[nodiscard]] std::string redaction_marker(PiiKind kind);

/// A match of one kind: bytes [start, end) of the text.
struct PiiMatch {
    std::size_t start = 0;
    std::size_t end = 0;
    friend bool operator==(const PiiMatch&, const PiiMatch&) = default;
};

/// The leftmost match of `kind` in `text` that starts at or after `from`; start == end ==
/// std::string_view::npos when there is none.
[[nodiscard]] PiiMatch find_pii(PiiKind kind, std::string_view text, std::size_t from = 0);

/// Whether any kind matches anywhere in `text`. Allocates nothing.
[[nodiscard]] bool contains_pii(std::string_view text);

/// Whether `text` holds a secret that must not leave the machine in a URL or a search query: a
/// key this process registered (`qorva_base::register_secret`) or a match of a credential kind
/// (every kind but the phone numbers and the Discord mentions, which are no secret).
[[nodiscard]] bool holds_outbound_secret(std::string_view text);

/// `text` with every match of every kind replaced by its marker, kind after kind. When nothing
/// matches, `text` itself is returned (moved, not copied).
[[nodiscard]] std::string redact_pii(std::string text);

} // namespace qorva_safety
