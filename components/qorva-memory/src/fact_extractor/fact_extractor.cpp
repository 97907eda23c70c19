#include <qorva_memory/fact_extractor/fact_extractor.hpp>
#include <qorva_base/log.hpp>

#include <qorva_base/text.hpp>
#include <qorva_memory/kg/graph.hpp>
#include <qorva_safety/redaction.hpp>
#include <qorva_sandbox/env.hpp>

#include <fmt/format.h>
#include <re2/re2.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>
#include <tuple>

namespace qorva_memory {

namespace {

/// The code points of an ICU set as an RE2 class body ("\x{41}-\x{5A}…").
std::string class_body(const char* icu_pattern) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeSet set(icu::UnicodeString(icu_pattern, -1, US_INV), status);
    if (U_FAILURE(status)) {
        qorva_base::write_standard_error(std::string("unicode class ") + icu_pattern + " failed\n");
        std::abort();
    }
    std::string body;
    for (int32_t i = 0; i < set.getRangeCount(); ++i) {
        const auto start = set.getRangeStart(i);
        const auto end = set.getRangeEnd(i);
        if (start == end)
            body += fmt::format("\\x{{{:X}}}", start);
        else
            body += fmt::format("\\x{{{:X}}}-\\x{{{:X}}}", start, end);
    }
    return body;
}

struct UnicodeClasses {
    std::string word;         // [\w]
    std::string space;        // [\s]
    std::string not_space;    // [\S]
};

const UnicodeClasses& unicode_classes() {
    static const UnicodeClasses classes = [] {
        const std::string word = class_body("[[:Alphabetic:][:M:][:Nd:][:Pc:][:Join_Control:]]");
        const std::string space = class_body("[:White_Space:]");
        return UnicodeClasses{"[" + word + "]", "[" + space + "]", "[^" + space + "]"};
    }();
    return classes;
}

/// Writes the Unicode classes into a pattern given with the markers W (\w), S (\s), N (\S).
std::string expand(std::string_view pattern) {
    const auto& classes = unicode_classes();
    std::string out;
    for (char c : pattern) {
        switch (c) {
        case '\x01':
            out += classes.word;
            break;
        case '\x02':
            out += classes.space;
            break;
        case '\x03':
            out += classes.not_space;
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::unique_ptr<const RE2> compile(std::string_view pattern, std::string_view literal) {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingUTF8);
    options.set_log_errors(false);
    options.set_max_mem(64 << 20);
    auto regex = std::make_unique<const RE2>(expand(pattern), options);
    if (!regex->ok()) {
        qorva_base::write_standard_error("hand-validated literal `" + std::string(literal) +
                                         "`: " + regex->error() + "\n");
        std::abort();
    }
    return regex;
}

// \x01 = \w, \x02 = \s, \x03 = \S.
#define W "\x01"
#define S "\x02"
#define NS "\x03"

} // namespace

/// Compiling the expanded Unicode classes costs far more than matching a turn's text (it was
/// most of a turn's CPU time when done per call, and most of a short session's end when done for
/// all five at once), so each pattern is compiled once per process, and only when a text holds
/// one of the literal words without which it cannot match. A compiled RE2 may be matched from
/// many threads at once.
class FactRegex {
public:
    FactRegex(std::string_view pattern, std::string_view literal, std::vector<std::string_view> needles)
        : m_pattern(pattern), m_literal(literal), m_needles(std::move(needles)) {}

    [[nodiscard]] bool may_match(std::string_view text) const {
        return std::ranges::any_of(m_needles, [&](std::string_view needle) {
            return text.find(needle) != std::string_view::npos;
        });
    }
    [[nodiscard]] const RE2& get() const {
        std::call_once(m_once, [this] { m_regex = compile(m_pattern, m_literal); });
        return *m_regex;
    }

private:
    std::string_view m_pattern;
    std::string_view m_literal;
    std::vector<std::string_view> m_needles;
    mutable std::once_flag m_once;
    mutable std::unique_ptr<const RE2> m_regex;
};

namespace {

FactPattern lazy(std::string_view pattern, float confidence, std::string_view literal,
                 std::vector<std::string_view> needles) {
    return FactPattern{std::make_shared<const FactRegex>(pattern, literal, std::move(needles)), confidence};
}

} // namespace

std::vector<FactPattern> fact_patterns() {
    // The literal words of each pattern (its spaces are plain blanks, never \s) say which texts
    // it can match at all.
    static const std::vector<FactPattern> patterns = {
        lazy("(?P<subject>" W "+) (?P<predicate>is) (?:a|an|the) (?P<object>" W "+)", 0.7F, "is a/an/the",
             {" is "}),
        lazy("(?P<subject>" W "+) (?P<predicate>has|owns|contains) (?P<object>" W "+(?:[ \\-]" W "+)*)", 0.55F,
             "has/owns/contains", {" has ", " owns ", " contains "}),
        lazy("(?P<subject>" W "+(?:\\." W "+)*) (?P<predicate>uses|imports|calls) (?P<object>" W "+(?:\\." W
             "+)*)",
             0.7F, "uses/imports/calls", {" uses ", " imports ", " calls "}),
        lazy("(?P<subject>team|we) (?P<predicate>decided to) (?P<object>" W "+(?:[ \\-]" W "+){0,4})", 0.85F,
             "decided to", {" decided to "}),
        lazy("(?m)^(?P<subject>[A-Z][A-Za-z0-9_\\-]{1,30})(?P<predicate>:)" S "+(?P<object>" NS
             "[^\\r\\n]{1,200})$",
             0.6F, "Key: value", {":"}),
    };
    return patterns;
}

#undef W
#undef S
#undef NS

std::vector<ExtractedTriple> extract_facts(const std::vector<FactPattern>& patterns,
                                           std::string_view text) {
    std::vector<ExtractedTriple> out;
    if (qorva_base::trim(text).empty()) return out;
    for (const auto& pattern : patterns) {
        if (!pattern.regex->may_match(text)) continue;
        const RE2& re = pattern.regex->get();
        const auto& groups = re.NamedCapturingGroups();
        const int subject = groups.at("subject");
        const int predicate = groups.at("predicate");
        const int object = groups.at("object");
        const int n = re.NumberOfCapturingGroups() + 1;
        std::vector<re2::StringPiece> match(static_cast<std::size_t>(n));
        std::size_t pos = 0;
        while (pos <= text.size() &&
               re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED,
                        match.data(), n)) {
            const std::size_t start = static_cast<std::size_t>(match[0].data() - text.data());
            const std::size_t end = start + match[0].size();
            auto group = [&](int i) {
                return std::string(qorva_base::trim(std::string_view(match[static_cast<std::size_t>(i)].data(),
                                                                     match[static_cast<std::size_t>(i)].size())));
            };
            ExtractedTriple triple{group(subject), group(predicate), group(object), pattern.confidence};
            if (!triple.subject.empty() && !triple.predicate.empty() && !triple.object.empty())
                out.push_back(std::move(triple));
            pos = end > start ? end : start + 1;
        }
    }
    return out;
}

namespace {

/// A triple that carries a secret: a text the redaction would mask (each text alone, and the
/// three as one line, for a kind whose label and value the patterns split), or a `Key: value`
/// line whose key names a secret the way a secret variable is named ("STRIPE_SECRET_KEY: …",
/// whatever the value looks like). Stored, it would go back to the vendor as the user's memory
/// in every later session.
bool holds_secret(const ExtractedTriple& triple) {
    if (triple.predicate == ":" && qorva_sandbox::is_secret_env_name(triple.subject)) return true;
    return qorva_safety::contains_pii(triple.subject) || qorva_safety::contains_pii(triple.predicate) ||
           qorva_safety::contains_pii(triple.object) ||
           qorva_safety::contains_pii(triple.subject + " " + triple.predicate + " " + triple.object);
}

} // namespace

std::vector<ExtractedTriple> extract_unique_facts(const std::vector<FactPattern>& patterns,
                                                  std::string_view text) {
    std::vector<ExtractedTriple> unique;
    std::set<std::tuple<std::string, std::string, std::string>> seen;
    for (auto& triple : extract_facts(patterns, text)) {
        if (holds_secret(triple)) continue;
        auto key = std::make_tuple(qorva_base::to_lowercase(triple.subject),
                                   qorva_base::to_lowercase(triple.predicate),
                                   qorva_base::to_lowercase(triple.object));
        if (seen.insert(std::move(key)).second) unique.push_back(std::move(triple));
    }
    return unique;
}

MemoryResult<std::uint64_t> ingest_facts_into_kg(sqlite3* conn, std::string_view text,
                                                 const qorva_base::Environment& env) {
    std::uint64_t count = 0;
    for (const auto& triple : extract_unique_facts(fact_patterns(), text)) {
        auto a = upsert_kg_node(conn, triple.subject, "entity", env);
        if (!a) return std::unexpected(a.error());
        auto b = upsert_kg_node(conn, triple.object, "entity", env);
        if (!b) return std::unexpected(b.error());
        if (auto edge = upsert_kg_edge(conn, *a, *b, triple.predicate,
                                       static_cast<double>(triple.confidence));
            !edge)
            return std::unexpected(edge.error());
        ++count;
    }
    return count;
}

} // namespace qorva_memory
