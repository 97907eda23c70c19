#include <qorva_safety/redaction.hpp>

#include <qorva_base/secrets.hpp>

#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace qorva_safety {
namespace {

constexpr std::size_t npos = std::string_view::npos;
constexpr PiiMatch no_match{npos, npos};

// --- characters -------------------------------------------------------------------------------

using CharClass = bool (*)(char);

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool alnum(char c) { return ascii_alpha(c) || ascii_digit(c); }
bool alnum_us(char c) { return alnum(c) || c == '_'; }
bool alnum_us_dash(char c) { return alnum_us(c) || c == '-'; }
bool alnum_dash(char c) { return alnum(c) || c == '-'; }
bool upper_digit(char c) { return (c >= 'A' && c <= 'Z') || ascii_digit(c); }
bool bearer_char(char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; }
bool secret_char(char c) { return alnum(c) || c == '/' || c == '+' || c == '='; }
bool pem_label_char(char c) { return (c >= 'A' && c <= 'Z') || c == ' '; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_at(std::string_view text, std::size_t at, std::string_view word) {
    return at <= text.size() && text.substr(at).starts_with(word);
}

// Case is ignored the way regular expressions with Unicode classes ignore it: besides its
// capital, "s" also matches the long s U+017F and "k" the Kelvin sign U+212A (the only two
// characters outside ASCII that fold to an ASCII letter).
constexpr std::string_view long_s = "\xc5\xbf";
constexpr std::string_view kelvin_sign = "\xe2\x84\xaa";

/// The length of the character at `at` that equals `c` (lower-case ASCII) with case ignored;
/// 0 when there is none.
std::size_t nocase_char_at(std::string_view text, std::size_t at, char c) {
    if (at >= text.size()) return 0;
    if (lower(text[at]) == c) return 1;
    if (c == 's' && starts_with_at(text, at, long_s)) return long_s.size();
    if (c == 'k' && starts_with_at(text, at, kelvin_sign)) return kelvin_sign.size();
    return 0;
}

/// Where `word` (lower-case ASCII) ends when it stands at `at` with case ignored; npos when it
/// does not stand there.
std::size_t match_nocase(std::string_view text, std::size_t at, std::string_view word) {
    for (const char c : word) {
        const std::size_t length = nocase_char_at(text, at, c);
        if (length == 0) return npos;
        at += length;
    }
    return at;
}

/// Where `word` (lower-case ASCII) starts when it ends right before `end` with case ignored;
/// npos when it does not end there.
std::size_t match_nocase_before(std::string_view text, std::size_t end, std::string_view word) {
    for (auto it = word.rbegin(); it != word.rend(); ++it) {
        if (end >= 1 && lower(text[end - 1]) == *it) {
            --end;
        } else if (*it == 's' && end >= long_s.size() &&
                   text.substr(end - long_s.size(), long_s.size()) == long_s) {
            end -= long_s.size();
        } else if (*it == 'k' && end >= kelvin_sign.size() &&
                   text.substr(end - kelvin_sign.size(), kelvin_sign.size()) == kelvin_sign) {
            end -= kelvin_sign.size();
        } else {
            return npos;
        }
    }
    return end;
}

/// The length of the AWS secret-key character at `at` ([A-Za-z0-9/+=] with case ignored, so
/// the long s and the Kelvin sign count too); 0 when there is none.
std::size_t secret_char_at(std::string_view text, std::size_t at) {
    if (at >= text.size()) return 0;
    if (secret_char(text[at])) return 1;
    if (starts_with_at(text, at, long_s)) return long_s.size();
    if (starts_with_at(text, at, kelvin_sign)) return kelvin_sign.size();
    return 0;
}

/// The first index at or after `at` whose byte is not in `cls`.
std::size_t run_end(std::string_view text, std::size_t at, CharClass cls) {
    while (at < text.size() && cls(text[at])) ++at;
    return at;
}

/// A word character as regular expressions with Unicode classes see it: alphabetic, a mark, a
/// decimal digit, a connector punctuation or a joiner.
bool is_word_code_point(char32_t c) {
    if (c < 0x80) return alnum(static_cast<char>(c)) || c == '_';
    const auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || u_hasBinaryProperty(cp, UCHAR_JOIN_CONTROL)) {
        return true;
    }
    switch (u_charType(cp)) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
        return true;
    default:
        return false;
    }
}

/// Whether the character that starts at `at` is a word character (false at the end).
bool word_at(std::string_view text, std::size_t at) {
    if (at >= text.size()) return false;
    const auto decoded = qorva_base::decode_utf8_char(text, at);
    return decoded.status == qorva_base::Utf8Status::Valid && is_word_code_point(decoded.code_point);
}

/// Whether the character that ends right before `at` is a word character (false at the start).
bool word_before(std::string_view text, std::size_t at) {
    if (at == 0) return false;
    std::size_t start = at - 1;
    while (start > 0 && at - start < 4 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) {
        --start;
    }
    const auto decoded = qorva_base::decode_utf8_char(text, start);
    if (decoded.status != qorva_base::Utf8Status::Valid || start + decoded.length != at) {
        return false;
    }
    return is_word_code_point(decoded.code_point);
}

bool word_boundary(std::string_view text, std::size_t at) {
    return word_before(text, at) != word_at(text, at);
}

/// The length of the character at `at` (at least 1).
std::size_t char_length(std::string_view text, std::size_t at) {
    return std::max<std::size_t>(1, qorva_base::decode_utf8_char(text, at).length);
}

/// The byte length of the decimal digit that starts at `at`, of any script (U+0030..U+0039,
/// U+0660..U+0669, U+FF10..U+FF19, …), as `\d` with Unicode classes sees it; 0 when there is
/// none.
std::size_t digit_length(std::string_view text, std::size_t at) {
    if (at >= text.size()) return 0;
    if (static_cast<unsigned char>(text[at]) < 0x80) return ascii_digit(text[at]) ? 1 : 0;
    const auto decoded = qorva_base::decode_utf8_char(text, at);
    if (decoded.status != qorva_base::Utf8Status::Valid) return 0;
    const auto type = u_charType(static_cast<UChar32>(decoded.code_point));
    return type == U_DECIMAL_DIGIT_NUMBER ? decoded.length : 0;
}

/// A maximal run of decimal digits: where it ends and how many digits (characters) it holds.
struct DigitRun {
    std::size_t end = 0;
    std::size_t count = 0;
};

DigitRun digit_run(std::string_view text, std::size_t at) {
    DigitRun run{at, 0};
    while (const std::size_t length = digit_length(text, run.end)) {
        run.end += length;
        ++run.count;
    }
    return run;
}

bool whitespace_at(std::string_view text, std::size_t at) {
    const auto decoded = qorva_base::decode_utf8_char(text, at);
    return decoded.status == qorva_base::Utf8Status::Valid &&
           qorva_base::is_whitespace(decoded.code_point);
}

// --- a literal prefix followed by a run of one class ------------------------------------------

struct PrefixRun {
    std::initializer_list<std::string_view> prefixes; ///< alternatives, tried in order
    CharClass cls;
    std::size_t min;
    std::size_t max = npos; ///< the run is cut here (an exact count when equal to `min`)
};

// Candidates are the occurrences of any prefix, in text order; each prefix's next occurrence
// is remembered, so no part of the text is searched twice for the same prefix. A failed
// candidate scanned fewer than `min` run bytes, so the total work stays linear.
PiiMatch find_prefix_run(const PrefixRun& rule, std::string_view text, std::size_t from) {
    std::array<std::size_t, 8> next{};
    std::size_t i = 0;
    for (const auto prefix : rule.prefixes) next[i++] = text.find(prefix, from);
    std::size_t pos = from;
    while (true) {
        std::size_t candidate = npos;
        i = 0;
        for (const auto prefix : rule.prefixes) {
            if (next[i] != npos && next[i] < pos) next[i] = text.find(prefix, pos);
            candidate = std::min(candidate, next[i]);
            ++i;
        }
        if (candidate == npos) return no_match;
        for (const auto prefix : rule.prefixes) {
            if (!starts_with_at(text, candidate, prefix)) continue;
            const std::size_t run_start = candidate + prefix.size();
            std::size_t end = run_end(text, run_start, rule.cls);
            if (rule.max != npos) end = std::min(end, run_start + rule.max);
            if (end - run_start >= rule.min) return {candidate, end};
        }
        pos = candidate + 1;
    }
}

// --- the kinds with a shape of their own --------------------------------------------------------

// aws, up to 30 characters, secret, up to 30 characters, one of = : or a blank, an optional
// quote, exactly 40 key characters, an optional quote; case ignored for the two words. The
// gaps are tried longest first, as a greedy expression would.
PiiMatch find_aws_secret(std::string_view text, std::size_t from) {
    constexpr std::size_t max_gap = 30;
    constexpr std::size_t key_length = 40;
    // Byte offsets after 0..30 characters from `at`, stopping at a line feed.
    const auto gap_positions = [&](std::size_t at) {
        std::array<std::size_t, max_gap + 1> positions{};
        std::size_t n = 0;
        positions[n++] = at;
        while (n <= max_gap && at < text.size() && text[at] != '\n') {
            at += char_length(text, at);
            positions[n++] = at;
        }
        return std::pair{positions, n};
    };
    const auto key_after = [&](std::size_t at) -> std::size_t {
        if (at < text.size() && (text[at] == '"' || text[at] == '\'')) ++at;
        for (std::size_t i = 0; i < key_length; ++i) {
            const std::size_t length = secret_char_at(text, at);
            if (length == 0) return npos;
            at += length;
        }
        if (at < text.size() && (text[at] == '"' || text[at] == '\'')) ++at;
        return at;
    };
    for (std::size_t start = from; start + 3 <= text.size(); ++start) {
        const std::size_t after_aws = match_nocase(text, start, "aws");
        if (after_aws == npos) continue;
        const auto [first_gap, first_count] = gap_positions(after_aws);
        for (std::size_t k = first_count; k-- > 0;) {
            const std::size_t after_secret = match_nocase(text, first_gap[k], "secret");
            if (after_secret == npos) continue;
            const auto [second_gap, second_count] = gap_positions(after_secret);
            for (std::size_t m = second_count; m-- > 0;) {
                const std::size_t at = second_gap[m];
                if (at >= text.size()) continue;
                const bool separator = text[at] == '=' || text[at] == ':' || whitespace_at(text, at);
                if (!separator) continue;
                const std::size_t end = key_after(at + char_length(text, at));
                if (end != npos) return {start, end};
            }
        }
    }
    return no_match;
}

// eyJ…, a dot, eyJ…, a dot, and a third segment, each of base64url characters. A failed
// candidate rules out every later start inside its first segment, so the search resumes after
// it.
PiiMatch find_jwt(std::string_view text, std::size_t from) {
    std::size_t pos = from;
    while (true) {
        const std::size_t start = text.find("eyJ", pos);
        if (start == npos) return no_match;
        const std::size_t first = run_end(text, start + 3, alnum_us_dash);
        const bool ok_first = first > start + 3 && first < text.size() && text[first] == '.';
        if (ok_first && starts_with_at(text, first + 1, "eyJ")) {
            const std::size_t second = run_end(text, first + 4, alnum_us_dash);
            if (second > first + 4 && second < text.size() && text[second] == '.') {
                const std::size_t third = run_end(text, second + 1, alnum_us_dash);
                if (third > second + 1) return {start, third};
            }
        }
        pos = std::max(first, start + 1);
    }
}

// A digit, a slash (or two), a digit and at least 20 token characters, between word
// boundaries; the end is the longest one that lands on a boundary.
PiiMatch find_google_refresh(std::string_view text, std::size_t from) {
    constexpr std::size_t min_run = 20;
    std::size_t pos = from + 1;
    while (true) {
        const std::size_t slash = text.find('/', pos);
        if (slash == npos) return no_match;
        const std::size_t start = slash - 1;
        pos = slash + 1;
        if (start < from || !ascii_digit(text[start]) || word_before(text, start)) continue;
        std::size_t digit = slash + 1;
        if (digit < text.size() && text[digit] == '/') ++digit;
        if (digit >= text.size() || !ascii_digit(text[digit])) continue;
        const std::size_t run_start = digit + 1;
        const std::size_t run_stop = run_end(text, run_start, alnum_us_dash);
        for (std::size_t end = run_stop; end >= run_start + min_run; --end) {
            if (word_boundary(text, end)) return {start, end};
        }
        pos = std::max(pos, run_stop);
    }
}

// Optionally "bot", at least 8 digits, a colon and at least 30 token characters. Every start
// inside one digit run meets the same colon, so a failed run is skipped whole.
PiiMatch find_telegram(std::string_view text, std::size_t from) {
    std::size_t pos = from;
    while (pos < text.size()) {
        if (digit_length(text, pos) == 0) {
            pos += char_length(text, pos);
            continue;
        }
        const std::size_t digits = pos;
        const DigitRun run = digit_run(text, digits);
        if (run.count >= 8 && run.end < text.size() && text[run.end] == ':') {
            const std::size_t token_end = run_end(text, run.end + 1, alnum_us_dash);
            if (token_end - (run.end + 1) >= 30) {
                const bool bot = digits >= from + 3 && text.substr(digits - 3, 3) == "bot";
                return {bot ? digits - 3 : digits, token_end};
            }
        }
        pos = run.end;
    }
    return no_match;
}

/// The end of a PEM marker "-----{word}[A-Z ]*PRIVATE KEY-----" at `at`; npos when there is
/// none.
std::size_t pem_marker_end(std::string_view text, std::size_t at, std::string_view word) {
    constexpr std::string_view dashes = "-----";
    constexpr std::string_view tail = "PRIVATE KEY";
    if (!starts_with_at(text, at, dashes) || !starts_with_at(text, at + dashes.size(), word)) {
        return npos;
    }
    const std::size_t label_start = at + dashes.size() + word.size();
    const std::size_t label_end = run_end(text, label_start, pem_label_char);
    if (label_end - label_start < tail.size()) return npos;
    if (text.substr(label_end - tail.size(), tail.size()) != tail) return npos;
    if (!starts_with_at(text, label_end, dashes)) return npos;
    return label_end + dashes.size();
}

// From a BEGIN marker of a private key to the nearest END marker of the same form after it.
// When no END marker follows one BEGIN, none follows a later one either: the search stops.
PiiMatch find_private_key(std::string_view text, std::size_t from) {
    std::size_t pos = from;
    while (true) {
        const std::size_t begin = text.find("-----BEGIN", pos);
        if (begin == npos) return no_match;
        const std::size_t begin_end = pem_marker_end(text, begin, "BEGIN");
        if (begin_end == npos) {
            pos = begin + 1;
            continue;
        }
        for (std::size_t end = text.find("-----END", begin_end); end != npos;
             end = text.find("-----END", end + 1)) {
            const std::size_t end_end = pem_marker_end(text, end, "END");
            if (end_end != npos) return {begin, end_end};
        }
        return no_match;
    }
}

// scheme://user:password@rest, the scheme one of postgres, postgresql, mysql, mongodb,
// mongodb+srv, redis, amqp (case ignored); user, password and rest are runs without blanks,
// the user without a colon and the password without an "@".
PiiMatch find_connection_url(std::string_view text, std::size_t from) {
    static constexpr std::array<std::string_view, 7> schemes{
        "postgresql", "postgres", "mysql", "mongodb+srv", "mongodb", "redis", "amqp"};
    // Runs of characters other than blanks and `stop`; the index where the run ends.
    const auto run_until = [&](std::size_t at, char stop) {
        while (at < text.size() && text[at] != stop && !whitespace_at(text, at)) {
            at += char_length(text, at);
        }
        return at;
    };
    std::size_t pos = from;
    while (true) {
        const std::size_t separator = text.find("://", pos);
        if (separator == npos) return no_match;
        pos = separator + 1;
        std::size_t start = npos;
        for (const auto scheme : schemes) {
            const std::size_t scheme_start = match_nocase_before(text, separator, scheme);
            if (scheme_start != npos && scheme_start >= from) {
                start = scheme_start;
                break;
            }
        }
        if (start == npos) continue;
        const std::size_t user = separator + 3;
        const std::size_t user_end = run_until(user, ':');
        if (user_end == user || user_end >= text.size() || text[user_end] != ':') continue;
        const std::size_t password = user_end + 1;
        const std::size_t password_end = run_until(password, '@');
        if (password_end == password || password_end >= text.size() ||
            text[password_end] != '@') {
            pos = std::max(pos, password_end);
            continue;
        }
        const std::size_t rest = password_end + 1;
        std::size_t rest_end = rest;
        while (rest_end < text.size() && !whitespace_at(text, rest_end)) {
            rest_end += char_length(text, rest_end);
        }
        if (rest_end > rest) return {start, rest_end};
        pos = std::max(pos, rest_end);
    }
}

// A plus sign, a digit 1-9 and 6 to 14 more digits, ending at a word boundary. Inside a digit
// run there is no boundary, so the digits after the plus must be the whole run.
PiiMatch find_phone(std::string_view text, std::size_t from) {
    for (std::size_t plus = text.find('+', from); plus != npos; plus = text.find('+', plus + 1)) {
        const std::size_t first = plus + 1;
        if (first >= text.size() || text[first] < '1' || text[first] > '9') continue;
        const DigitRun run = digit_run(text, first + 1);
        if (run.count >= 6 && run.count <= 14 && !word_at(text, run.end)) return {plus, run.end};
    }
    return no_match;
}

// "<@", an optional "!", 17 to 20 digits and ">".
PiiMatch find_discord_mention(std::string_view text, std::size_t from) {
    for (std::size_t at = text.find("<@", from); at != npos; at = text.find("<@", at + 1)) {
        std::size_t digits = at + 2;
        if (digits < text.size() && text[digits] == '!') ++digits;
        const DigitRun run = digit_run(text, digits);
        if (run.count >= 17 && run.count <= 20 && run.end < text.size() && text[run.end] == '>') {
            return {at, run.end + 1};
        }
    }
    return no_match;
}

// --- the table ----------------------------------------------------------------------------------

const PrefixRun* prefix_rule(PiiKind kind) {
    static const PrefixRun aws_access{{"AKIA"}, upper_digit, 16, 16};
    static const PrefixRun openai{{"sk-"}, alnum, 32};
    static const PrefixRun anthropic{{"sk-ant-"}, alnum_us_dash, 1};
    static const PrefixRun bearer{{"Bearer "}, bearer_char, 20};
    static const PrefixRun github_pat{{"ghp_"}, alnum, 20};
    static const PrefixRun github_fine{{"github_pat_"}, alnum_us, 20};
    static const PrefixRun github_oauth{{"gho_", "ghu_", "ghs_", "ghr_"}, alnum, 20};
    static const PrefixRun slack{{"xoxb-", "xoxa-", "xoxp-", "xoxr-", "xoxs-"}, alnum_dash, 10};
    static const PrefixRun google_key{{"AIza"}, alnum_us_dash, 30};
    static const PrefixRun stripe{{"sk_live_", "sk_test_", "rk_live_", "rk_test_"}, alnum, 20};
    static const PrefixRun sendgrid{{"SG."}, alnum_us_dash, 20};
    static const PrefixRun huggingface{{"hf_"}, alnum, 20};
    static const PrefixRun replicate{{"r8_"}, alnum, 20};
    static const PrefixRun npm{{"npm_"}, alnum, 30};
    static const PrefixRun pypi{{"pypi-"}, alnum_us_dash, 20};
    static const PrefixRun digitalocean{{"dop_v1_", "doo_v1_"}, alnum, 20};
    static const PrefixRun perplexity{{"pplx-"}, alnum, 20};
    static const PrefixRun groq{{"gsk_"}, alnum, 20};
    static const PrefixRun tavily{{"tvly-"}, alnum, 20};
    static const PrefixRun exa{{"exa_"}, alnum, 20};
    static const PrefixRun browserbase{{"bb_live_"}, alnum_us_dash, 20};
    switch (kind) {
    case PiiKind::AwsAccessKey: return &aws_access;
    case PiiKind::OpenaiApiKey: return &openai;
    case PiiKind::AnthropicApiKey: return &anthropic;
    case PiiKind::BearerToken: return &bearer;
    case PiiKind::GithubPat: return &github_pat;
    case PiiKind::GithubPatFineGrained: return &github_fine;
    case PiiKind::GithubOauth: return &github_oauth;
    case PiiKind::SlackToken: return &slack;
    case PiiKind::GoogleApiKey: return &google_key;
    case PiiKind::StripeSecretKey: return &stripe;
    case PiiKind::SendgridApiKey: return &sendgrid;
    case PiiKind::HuggingfaceToken: return &huggingface;
    case PiiKind::ReplicateToken: return &replicate;
    case PiiKind::NpmToken: return &npm;
    case PiiKind::PypiToken: return &pypi;
    case PiiKind::DigitaloceanToken: return &digitalocean;
    case PiiKind::PerplexityApiKey: return &perplexity;
    case PiiKind::GroqApiKey: return &groq;
    case PiiKind::TavilyApiKey: return &tavily;
    case PiiKind::ExaApiKey: return &exa;
    case PiiKind::BrowserbaseKey: return &browserbase;
    default: return nullptr;
    }
}

} // namespace

const std::array<PiiKind, pii_kind_count>& pii_kinds() {
    using K = PiiKind;
    static constexpr std::array<PiiKind, pii_kind_count> kinds{
        K::AwsAccessKey,      K::AwsSecretKey,       K::OpenaiApiKey,
        K::AnthropicApiKey,   K::Jwt,                K::BearerToken,
        K::GithubPat,         K::GithubPatFineGrained, K::GithubOauth,
        K::SlackToken,        K::GoogleApiKey,       K::GoogleOauthRefresh,
        K::StripeSecretKey,   K::SendgridApiKey,     K::HuggingfaceToken,
        K::ReplicateToken,    K::NpmToken,           K::PypiToken,
        K::DigitaloceanToken, K::PerplexityApiKey,   K::GroqApiKey,
        K::TavilyApiKey,      K::ExaApiKey,          K::BrowserbaseKey,
        K::TelegramBotToken,  K::PrivateKeyBlock,    K::DbConnectionString,
        K::PhoneE164,         K::DiscordMention,
    };
    return kinds;
}

std::string_view pii_kind_name(PiiKind kind) {
    switch (kind) {
    case PiiKind::AwsAccessKey: return "AWS_ACCESS_KEY";
    case PiiKind::AwsSecretKey: return "AWS_SECRET_KEY";
    case PiiKind::OpenaiApiKey: return "OPENAI_API_KEY";
    case PiiKind::AnthropicApiKey: return "ANTHROPIC_API_KEY";
    case PiiKind::Jwt: return "JWT";
    case PiiKind::BearerToken: return "BEARER_TOKEN";
    case PiiKind::GithubPat: return "GITHUB_PAT";
    case PiiKind::GithubPatFineGrained: return "GITHUB_PAT_FG";
    case PiiKind::GithubOauth: return "GITHUB_OAUTH";
    case PiiKind::SlackToken: return "SLACK_TOKEN";
    case PiiKind::GoogleApiKey: return "GOOGLE_API_KEY";
    case PiiKind::GoogleOauthRefresh: return "GOOGLE_OAUTH_REFRESH";
    case PiiKind::StripeSecretKey: return "STRIPE_SECRET_KEY";
    case PiiKind::SendgridApiKey: return "SENDGRID_API_KEY";
    case PiiKind::HuggingfaceToken: return "HUGGINGFACE_TOKEN";
    case PiiKind::ReplicateToken: return "REPLICATE_TOKEN";
    case PiiKind::NpmToken: return "NPM_TOKEN";
    case PiiKind::PypiToken: return "PYPI_TOKEN";
    case PiiKind::DigitaloceanToken: return "DIGITALOCEAN_TOKEN";
    case PiiKind::PerplexityApiKey: return "PERPLEXITY_API_KEY";
    case PiiKind::GroqApiKey: return "GROQ_API_KEY";
    case PiiKind::TavilyApiKey: return "TAVILY_API_KEY";
    case PiiKind::ExaApiKey: return "EXA_API_KEY";
    case PiiKind::BrowserbaseKey: return "BROWSERBASE_KEY";
    case PiiKind::TelegramBotToken: return "TELEGRAM_BOT_TOKEN";
    case PiiKind::PrivateKeyBlock: return "PRIVATE_KEY_BLOCK";
    case PiiKind::DbConnectionString: return "DB_CONNECTION_STRING";
    case PiiKind::PhoneE164: return "PHONE_E164";
    case PiiKind::DiscordMention: return "DISCORD_MENTION";
    }
    return "UNKNOWN";
}

std::string redaction_marker(PiiKind kind) {
    return "[REDACTED:" + std::string(pii_kind_name(kind)) + "]";
}

PiiMatch find_pii(PiiKind kind, std::string_view text, std::size_t from) {
    if (from > text.size()) return no_match;
    if (const auto* rule = prefix_rule(kind)) return find_prefix_run(*rule, text, from);
    switch (kind) {
    case PiiKind::AwsSecretKey: return find_aws_secret(text, from);
    case PiiKind::Jwt: return find_jwt(text, from);
    case PiiKind::GoogleOauthRefresh: return find_google_refresh(text, from);
    case PiiKind::TelegramBotToken: return find_telegram(text, from);
    case PiiKind::PrivateKeyBlock: return find_private_key(text, from);
    case PiiKind::DbConnectionString: return find_connection_url(text, from);
    case PiiKind::PhoneE164: return find_phone(text, from);
    case PiiKind::DiscordMention: return find_discord_mention(text, from);
    default: return no_match;
    }
}

bool contains_pii(std::string_view text) {
    return std::any_of(pii_kinds().begin(), pii_kinds().end(),
                       [&](PiiKind kind) { return find_pii(kind, text).start != npos; });
}

bool holds_outbound_secret(std::string_view text) {
    if (qorva_base::mask_known_secrets(text) != text) return true;
    return std::any_of(pii_kinds().begin(), pii_kinds().end(), [&](PiiKind kind) {
        return kind != PiiKind::PhoneE164 && kind != PiiKind::DiscordMention &&
               find_pii(kind, text).start != npos;
    });
}

std::string redact_pii(std::string text) {
    if (!contains_pii(text)) return text;
    for (const PiiKind kind : pii_kinds()) {
        PiiMatch match = find_pii(kind, text);
        if (match.start == npos) continue;
        const std::string marker = redaction_marker(kind);
        std::string out;
        out.reserve(text.size());
        std::size_t copied = 0;
        while (match.start != npos) {
            out.append(text, copied, match.start - copied);
            out += marker;
            copied = match.end;
            match = find_pii(kind, text, copied);
        }
        out.append(text, copied, npos);
        text = std::move(out);
    }
    return text;
}

} // namespace qorva_safety
