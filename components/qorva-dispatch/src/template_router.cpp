/*
 * Turns request text into a template kind. The router first extracts a directive value, then
 * parses it, and returns the kind at once if it is a candidate. A missing or unrecognised
 * directive is not reported to the caller: control falls through to the scorer's draw. Matching
 * works on a lower-cased copy, so the case of marker and value is irrelevant.
 */
#include <qorva_dispatch/template_router.hpp>

#include <qorva_base/text.hpp>

#include <algorithm>

namespace qorva_dispatch {

namespace {

// Touches only A to Z, so the bytes of multi-byte UTF-8 characters and the length of the text stay
// unchanged.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

/// The byte length of a Unicode White_Space character at `i`, or 0.
std::size_t white_space_at(std::string_view s, std::size_t i) {
    // Plain char may be signed, which would make bytes from 0x80 up negative and break the
    // comparisons below. `i` must be inside the string.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    // substr shortens the piece near the end of the text, so a truncated sequence compares unequal
    // instead of being read past the end.
    auto starts = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq; };
    static constexpr std::string_view two[] = {"\xC2\x85", "\xC2\xA0"};
    for (auto seq : two)
        if (starts(seq)) return 2;
    static constexpr std::string_view three[] = {"\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                                                 "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (auto seq : three)
        if (starts(seq)) return 3;
    // U+2000 to U+200A: E2 80 80 to E2 80 8A.
    if (i + 2 < s.size() && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        static_cast<unsigned char>(s[i + 2]) >= 0x80 && static_cast<unsigned char>(s[i + 2]) <= 0x8A)
        return 3;
    return 0;
}

// Must stay lower case, because it is searched for in lower-cased text.
constexpr std::string_view marker = "@@template=";

} // namespace

std::expected<TemplateKind, std::string> parse_template_directive(std::string_view value) {
    const std::string v = ascii_lower(qorva_base::trim(value));
    if (v == "direct") return TemplateKind::Direct;
    if (v == "consensus") return TemplateKind::Consensus;
    if (v == "selfcritique" || v == "self_critique" || v == "self-critique") return TemplateKind::SelfCritique;
    if (v == "adaptive") return TemplateKind::Adaptive;
    if (v == "hierarchical") return TemplateKind::Hierarchical;
    return std::unexpected(v);
}

std::optional<std::string> template_directive_value(std::string_view request) {
    const std::string lowered = ascii_lower(request);
    const auto at = lowered.find(marker);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t start = at + marker.size();
    // The value may be empty: in "@@template= consensus" the scan stops at once and returns "",
    // not nullopt.
    std::size_t end = start;
    while (end < lowered.size()) {
        const char c = lowered[end];
        if (c == '"' || c == ')' || c == ',' || white_space_at(lowered, end) != 0) break;
        ++end;
    }
    return lowered.substr(start, end - start);
}

TemplateRouter::TemplateRouter()
    : m_candidates{TemplateKind::Direct, TemplateKind::Consensus, TemplateKind::SelfCritique, TemplateKind::Adaptive,
                   TemplateKind::Hierarchical} {}

TemplateRouter::TemplateRouter(const std::array<std::uint8_t, 32>& seed) : TemplateRouter() {
    // Replaces the whole scorer that the delegated constructor seeded from the OS; the candidate
    // list it filled is kept.
    m_scorer = Scorer<TemplateKind>(seed);
}

std::expected<TemplateKind, NoCandidates> TemplateRouter::choose(std::string_view request) {
    if (auto value = template_directive_value(request)) {
        // A directive that wins returns before any draw, so it leaves the generator's state
        // untouched.
        if (auto kind = parse_template_directive(*value);
            kind && std::find(m_candidates.begin(), m_candidates.end(), *kind) != m_candidates.end())
            return *kind;
    }
    return m_scorer.choose(m_candidates);
}

} // namespace qorva_dispatch
