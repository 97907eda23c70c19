/*
 * Decides whether a URL may be opened under a BrowserPolicy, answering allow, ask or deny with a
 * reason. check_url_policy has parse_url reduce the URL to a scheme and a canonical host, then
 * refuses by scheme, loopback name and address class before it looks at the policy's lists, so an
 * allowed pattern cannot lift those refusals. Denied patterns come next, then allowed ones, then
 * the default action. check_redirect puts a redirect's next URL through the same check, and the
 * JSON functions carry a policy as text. The functions keep no state between calls.
 */
#include <qorva_browser/policy/origin_policy.hpp>

#include <qorva_base/text.hpp>
#include <qorva_egress/url.hpp>
#include <qorva_egress/url_safety.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>

#include <array>
#include <charconv>

namespace qorva_browser {

namespace {

// Renders the items as JSON strings for a message, so a quote inside a pattern appears escaped. An
// empty list gives "[]".
std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += nlohmann::json(items[i]).dump();
    }
    out += ']';
    return out;
}

bool is_ascii(std::string_view text) {
    for (const char c : text) {
        // Plain char may be signed; without the cast a byte such as 0xC3 would be negative and
        // pass for ASCII.
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

/// One part of a dotted IPv4 text: 0x-hex, leading-0 octal or decimal. `allow_plus` accepts one
/// "+" before the digits (the loose reading); the URL parser's reading has no sign.
std::optional<std::uint64_t> ipv4_part(std::string_view part, bool allow_plus, bool empty_hex_is_zero) {
    if (part.empty()) return std::nullopt;
    int base = 10;
    // The prefix picks the base: "0x7f" and "0177" both give 127. A lone "0" stays decimal,
    // because the octal branch needs a further digit.
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        part.remove_prefix(2);
        // A bare "0x" counts as zero only for the URL parser's reading; otherwise the empty rest
        // is refused below.
        if (part.empty() && empty_hex_is_zero) return 0;
    } else if (part.size() > 1 && part[0] == '0') {
        base = 8;
        part.remove_prefix(1);
    }
    if (allow_plus && !part.empty() && part[0] == '+') part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto* end = part.data() + part.size();
    const auto result = std::from_chars(part.data(), end, value, base);
    // Both tests are needed: ec reports overflow or a missing first digit, while ptr catches a
    // number that stops early, such as "12a".
    if (result.ec != std::errc() || result.ptr != end) return std::nullopt;
    return value;
}

std::optional<std::uint32_t> combine_ipv4(std::string_view host, bool allow_plus, bool empty_hex_is_zero) {
    std::vector<std::uint64_t> parts;
    std::size_t start = 0;
    for (;;) {
        const auto dot = host.find('.', start);
        const auto piece = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        auto value = ipv4_part(piece, allow_plus, empty_hex_is_zero);
        if (!value) return std::nullopt;
        parts.push_back(*value);
        // Checked while collecting, so the count stays at most 4. An empty host still yields one
        // empty piece, which ipv4_part refuses, so the count is also at least 1 and the index n -
        // 1 below stays in range.
        if (parts.size() > 4) return std::nullopt;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    const std::size_t n = parts.size();
    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (parts[i] > 255) return std::nullopt;
    }
    // The largest last part by number of parts: one part may fill four bytes, four parts leave it
    // a single byte. The bound also keeps the sum below from carrying into an earlier part:
    // "10.1.258" has 258 within 0xFFFF and gives 10.1.1.2.
    static constexpr std::array<std::uint64_t, 4> last_max = {0xFFFFFFFFu, 0xFFFFFFu, 0xFFFFu, 0xFFu};
    if (parts.back() > last_max[n - 1]) return std::nullopt;
    std::uint64_t address = parts.back();
    for (std::size_t i = 0; i + 1 < n; ++i) address += parts[i] << (24 - 8 * i);
    return static_cast<std::uint32_t>(address);
}

std::string dotted(std::uint32_t a) {
    return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

/// The URL standard's rule for a host that is read as an IPv4 address: its last label (a single
/// trailing dot ignored) is all digits or a 0x number.
bool ends_in_number(std::string_view host) {
    if (host.ends_with('.')) host.remove_suffix(1);
    const auto dot = host.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
    if (last.empty()) return false;
    bool digits = true;
    for (const char c : last) digits = digits && c >= '0' && c <= '9';
    // Digits alone are enough, whatever their size: a host ending in ".256" counts as numeric and
    // later fails as an invalid IPv4 address instead of passing as a name.
    if (digits) return true;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
        for (const char c : last.substr(2)) {
            if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        }
        // A bare "0x" gets here as well, since the loop over its empty rest finds nothing to
        // object to.
        return true;
    }
    return false;
}

/// The URL standard's serialisation of an IPv6 address: hex pieces, the first longest run of two
/// or more zero pieces as "::".
std::string serialize_ipv6(const std::array<std::uint8_t, 16>& bytes) {
    std::array<unsigned, 8> pieces{};
    for (int i = 0; i < 8; ++i) pieces[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
    int best_start = -1;
    // Starting at 1 means a single zero piece is not shortened, and the strict comparison below
    // keeps the first of two equally long runs.
    int best_len = 1;
    for (int i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out = "[";
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            // The piece before the run has already written its colon, so one more completes "::";
            // only a run at the very start has to write both. For fe80::1 the output grows as
            // "fe80:", ":", "1".
            out += i == 0 ? "::" : ":";
            // One less than the run, because the loop's own increment takes the last step.
            i += best_len - 1;
            continue;
        }
        out += fmt::format("{:x}", pieces[i]);
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

/// The host of "scheme://[userinfo@]host[:port]..." by the URL standard's delimiters, when it
/// holds none of the forbidden host code points.
std::optional<std::string> authority_host(std::string_view url) {
    const auto start = url.find("://");
    if (start == std::string_view::npos) return std::nullopt;
    std::string_view authority = url.substr(start + 3);
    // The authority is cut off before the search for "@", so an "@" in the path or query is not
    // taken for the end of the user info. From "u:p@a+b:80/x" this leaves "u:p@a+b:80" and in the
    // end "a+b".
    authority = authority.substr(0, authority.find_first_of("/?#\\"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // A bracketed IPv6 host is left to the egress parser; the colon search below would split it in
    // the middle.
    if (authority.starts_with('[')) return std::nullopt;
    if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) authority = authority.substr(0, colon);
    if (authority.empty()) return std::nullopt;
    for (const char c : authority) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass this test, so an international name reaches the non-ASCII step
        // in parse_url.
        if (u <= 0x20 || u == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos) {
            return std::nullopt;
        }
    }
    return std::string(authority);
}

// The scheme is in lower case. The host is filled only for http and https: IPv4 in dotted decimal,
// IPv6 in brackets, and names in ASCII lower case.
struct ParsedUrl {
    std::string scheme;
    std::string host;
};

std::expected<ParsedUrl, std::string> parse_url(std::string_view text) {
    // The URL standard drops leading and trailing C0 controls and spaces.
    std::string_view trimmed = text;
    while (!trimmed.empty() && static_cast<unsigned char>(trimmed.front()) <= 0x20) trimmed.remove_prefix(1);
    while (!trimmed.empty() && static_cast<unsigned char>(trimmed.back()) <= 0x20) trimmed.remove_suffix(1);
    std::size_t i = 0;
    if (trimmed.empty() || !std::isalpha(static_cast<unsigned char>(trimmed[0]))) {
        return std::unexpected("relative URL without a base");
    }
    while (i < trimmed.size() && (std::isalnum(static_cast<unsigned char>(trimmed[i])) || trimmed[i] == '+' ||
                                  trimmed[i] == '-' || trimmed[i] == '.')) {
        ++i;
    }
    if (i >= trimmed.size() || trimmed[i] != ':') return std::unexpected("relative URL without a base");
    ParsedUrl out;
    out.scheme = qorva_base::to_ascii_lowercase(trimmed.substr(0, i));
    // Other schemes return early without a host, so check_url_policy can name the scheme in its
    // refusal instead of calling the URL invalid.
    if (out.scheme != "http" && out.scheme != "https") return out;
    std::string host;
    if (auto url = qorva_egress::Url::parse(trimmed)) {
        host = url->host();
    } else if (auto fallback = authority_host(trimmed)) {
        // The egress parser is stricter than the URL standard about host characters ("+").
        host = std::move(*fallback);
    } else {
        return std::unexpected("invalid URL syntax");
    }
    if (host.empty()) return std::unexpected("empty host");
    if (host.front() == '[') {
        std::string inner = host.substr(1, host.size() - 2);
        if (const auto zone = inner.find('%'); zone != std::string::npos) return std::unexpected("invalid IPv6 address");
        std::array<std::uint8_t, 16> bytes{};
        if (inet_pton(AF_INET6, inner.c_str(), bytes.data()) != 1) return std::unexpected("invalid IPv6 address");
        // Writing the address anew gives all spellings of it one text, so "[0:0:0:0:0:0:0:1]"
        // becomes "[::1]" and patterns have a single form to match.
        out.host = serialize_ipv6(bytes);
        return out;
    }
    // Done before the lowering and the number test, so that both work on the canonical host and
    // not on the raw one.
    if (!is_ascii(host)) {
        auto canonical = qorva_egress::url_host(trimmed);
        if (!canonical) return std::unexpected("invalid international domain name");
        host = *canonical;
    }
    host = qorva_base::to_ascii_lowercase(host);
    if (ends_in_number(host)) {
        std::string_view numeric = host;
        // Without this the trailing dot would produce an empty last part, and combine_ipv4 would
        // refuse the host.
        if (numeric.ends_with('.')) numeric.remove_suffix(1);
        auto address = combine_ipv4(numeric, false, true);
        if (!address) return std::unexpected("invalid IPv4 address");
        host = dotted(*address);
    }
    out.host = std::move(host);
    return out;
}

// Returns the reason an address is refused, or nothing when it falls in none of the blocked
// ranges. The address has its first octet in the top byte; h is only the text shown in the
// message.
std::optional<std::string> ipv4_class(std::uint32_t a, std::string_view h) {
    const unsigned o0 = a >> 24;
    const unsigned o1 = (a >> 16) & 0xFF;
    // Stands before the link-local test, which also covers this address and would give the less
    // specific reason.
    if (a == 0xA9FEA9FEu) return fmt::format("cloud metadata endpoint blocked: {} (169.254.169.254)", h);
    if (o0 == 127) return fmt::format("loopback IP blocked: {}", h);
    if (o0 == 10 || (o0 == 172 && o1 >= 16 && o1 <= 31) || (o0 == 192 && o1 == 168)) {
        return fmt::format("RFC 1918 private IP blocked: {}", h);
    }
    if (o0 == 169 && o1 == 254) return fmt::format("link-local IP blocked: {}", h);
    if (o0 == 0) return fmt::format("\"this network\" 0.0.0.0/8 IP blocked: {}", h);
    if (o0 == 100 && o1 >= 64 && o1 <= 127) return fmt::format("RFC 6598 CGN private IP blocked: {}", h);
    if (a == 0xFFFFFFFFu || (o0 >= 224 && o0 <= 239)) return fmt::format("multicast/broadcast IP blocked: {}", h);
    return std::nullopt;
}

std::optional<std::string> ipv6_class(const std::array<std::uint8_t, 16>& b, std::string_view h) {
    bool mapped = true;
    for (int i = 0; i < 10; ++i) mapped = mapped && b[i] == 0;
    mapped = mapped && b[10] == 0xFF && b[11] == 0xFF;
    if (mapped) {
        const std::uint32_t v4 = (std::uint32_t(b[12]) << 24) | (b[13] << 16) | (b[14] << 8) | b[15];
        if (auto inner = ipv4_class(v4, h)) {
            return fmt::format("{} (IPv4-mapped IPv6: {} -> {})", *inner, h, dotted(v4));
        }
        return std::nullopt;
    }
    bool loopback = true;
    for (int i = 0; i < 15; ++i) loopback = loopback && b[i] == 0;
    if (loopback && b[15] == 1) return fmt::format("loopback IP blocked: {}", h);
    // The mask drops the lowest bit, so first bytes 0xFC and 0xFD both match.
    if ((b[0] & 0xFE) == 0xFC) return fmt::format("IPv6 ULA private IP blocked: {}", h);
    // Only the top two bits of the second byte count, which covers fe80 through febf.
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return fmt::format("IPv6 link-local IP blocked: {}", h);
    if (b[0] == 0xFF) return fmt::format("IPv6 multicast IP blocked: {}", h);
    return std::nullopt;
}

OriginDecision deny(std::string reason) {
    return {OriginDecision::Kind::Deny, std::move(reason)};
}

} // namespace

// Matching is exact and case-sensitive, and unknown text becomes Deny, so a misspelt action gives
// the strictest setting.
PolicyAction policy_action_from_text(std::string_view text) {
    if (text == "allow") return PolicyAction::Allow;
    if (text == "ask") return PolicyAction::Ask;
    return PolicyAction::Deny;
}

// "*.example.com" matches example.com itself and names below it. "notexample.com" fails because
// the character before the suffix is "t" and not a dot. The comparison is case-sensitive and
// parse_url lowers the host, so a pattern with capitals does not match.
bool host_matches_pattern(std::string_view host, std::string_view pattern) {
    if (pattern.size() >= 2 && pattern.starts_with("*.")) {
        const std::string_view rest = pattern.substr(2);
        return host == rest || (host.size() > rest.size() && host.ends_with(rest) &&
                                host[host.size() - rest.size() - 1] == '.');
    }
    return host == pattern;
}

// Differs from parse_url's reading in two ways: a part may carry a "+", and a bare "0x" is
// refused.
std::optional<std::uint32_t> parse_loose_ipv4(std::string_view host) {
    return combine_ipv4(host, true, false);
}

// The decision's text depends on its kind: the reason for Deny, the URL as passed in for Ask, and
// empty for Allow.
OriginDecision check_url_policy(const BrowserPolicy& policy, std::string_view url) {
    auto parsed = parse_url(url);
    if (!parsed) return deny(fmt::format("invalid URL: {}", parsed.error()));
    if (parsed->scheme != "http" && parsed->scheme != "https") {
        return deny(fmt::format("scheme {} not in allow list {} (refused: javascript / data / blob / file / ftp / ...)",
                                parsed->scheme, R"(["http", "https"])"));
    }
    const std::string& h = parsed->host;
    const std::string lowered = qorva_base::to_ascii_lowercase(h);
    // The leading dot in the suffix keeps a name such as "mylocalhost" from matching.
    if (lowered == "localhost" || lowered.ends_with(".localhost")) {
        return deny(fmt::format("loopback hostname blocked: {}", h));
    }

    // inet_pton takes IPv6 without brackets, so they are removed for the test only. Messages and
    // patterns still use the bracketed host.
    std::string_view literal = h;
    if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') {
        literal = literal.substr(1, literal.size() - 2);
    }
    const std::string literal_text(literal);
    bool is_literal = false;
    std::array<std::uint8_t, 4> v4{};
    std::array<std::uint8_t, 16> v6{};
    if (inet_pton(AF_INET, literal_text.c_str(), v4.data()) == 1) {
        is_literal = true;
        // inet_pton stores the first octet first; the shifts put it in the top byte, as ipv4_class
        // expects.
        const std::uint32_t a = (std::uint32_t(v4[0]) << 24) | (v4[1] << 16) | (v4[2] << 8) | v4[3];
        if (auto blocked = ipv4_class(a, h)) return deny(std::move(*blocked));
    } else if (inet_pton(AF_INET6, literal_text.c_str(), v6.data()) == 1) {
        is_literal = true;
        if (auto blocked = ipv6_class(v6, h)) return deny(std::move(*blocked));
    }
    if (!is_literal && h.find_first_of(":[]") == std::string::npos) {
        if (auto address = parse_loose_ipv4(h)) {
            auto inner = ipv4_class(*address, h);
            if (!inner) inner = fmt::format("legacy IPv4 encoding refused: {} -> {}", h, dotted(*address));
            return deny(fmt::format("{} (loose-parsed)", *inner));
        }
    }

    // Denied patterns come first, so a host that matches both lists is denied.
    for (const auto& pattern : policy.denied_origins) {
        if (host_matches_pattern(h, pattern)) {
            return deny(fmt::format("origin {} matches denied pattern {}", h, pattern));
        }
    }
    // Once an allow list exists, a default action of Allow no longer applies: an unlisted host is
    // asked about under Ask and denied otherwise.
    if (!policy.allowed_origins.empty()) {
        for (const auto& pattern : policy.allowed_origins) {
            if (host_matches_pattern(h, pattern)) return {OriginDecision::Kind::Allow, {}};
        }
        if (policy.default_action == PolicyAction::Ask) return {OriginDecision::Kind::Ask, std::string(url)};
        return deny(fmt::format("origin {} not in allow list {}", h, quoted_list(policy.allowed_origins)));
    }
    switch (policy.default_action) {
    case PolicyAction::Allow: return {OriginDecision::Kind::Allow, {}};
    case PolicyAction::Ask: return {OriginDecision::Kind::Ask, std::string(url)};
    // Leaves the switch for the shared denial below, which also takes a value outside the
    // enumerators.
    case PolicyAction::Deny: break;
    }
    return deny(fmt::format("default_action=Deny and no rules matched origin {}", h));
}

qorva_egress::RedirectDecision check_redirect(const BrowserPolicy& policy, const qorva_egress::RedirectAttempt& attempt) {
    constexpr std::size_t hop_limit = 10;
    // Counts the URLs already visited: with nine behind it a hop is still checked, with ten it
    // fails before the policy is consulted.
    if (attempt.previous.size() >= hop_limit) {
        return qorva_egress::RedirectDecision::fail(
            fmt::format("redirect chain exceeded {} hops at {}", hop_limit, attempt.next_url));
    }
    auto decision = check_url_policy(policy, attempt.next_url);
    switch (decision.kind) {
    case OriginDecision::Kind::Allow: return qorva_egress::RedirectDecision::follow();
    case OriginDecision::Kind::Deny:
        return qorva_egress::RedirectDecision::fail(
            fmt::format("redirect to {} refused by BrowserPolicy: {}", attempt.next_url, decision.text));
    // Ask ends as a failure, because approval cannot be obtained in the middle of a redirect
    // chain.
    case OriginDecision::Kind::Ask: break;
    }
    return qorva_egress::RedirectDecision::fail(fmt::format(
        "redirect to {} requires approval (Ask policy); backend follow-through not supported on redirect hop",
        attempt.next_url));
}

// Keys and action texts must stay those that policy_from_json and policy_action_from_text read, or
// a policy would not survive the round trip.
std::string policy_to_json(const BrowserPolicy& policy) {
    const char* action = policy.default_action == PolicyAction::Allow ? "allow"
                         : policy.default_action == PolicyAction::Ask ? "ask"
                                                                      : "deny";
    nlohmann::json value = {{"allowed_origins", policy.allowed_origins},
                            {"default_action", action},
                            {"denied_origins", policy.denied_origins}};
    return value.dump();
}

std::optional<BrowserPolicy> policy_from_json(std::string_view text) {
    // With exceptions switched off, malformed text gives a discarded value, which is not an object
    // and so ends in nullopt on the next line.
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_object()) return std::nullopt;
    BrowserPolicy policy;
    try {
        // A missing key takes its default, so "{}" gives Deny with both lists empty. A key of the
        // wrong type, such as a number among the origins, throws instead and makes the whole
        // policy nullopt.
        policy.default_action = policy_action_from_text(value.value("default_action", std::string("deny")));
        policy.allowed_origins = value.value("allowed_origins", std::vector<std::string>{});
        policy.denied_origins = value.value("denied_origins", std::vector<std::string>{});
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    return policy;
}

} // namespace qorva_browser
