/*
 * Reads a request by looking for fixed substrings in its lowercased text. classify_request_kind
 * turns the text into a shape and a scope, and heuristic_template turns a preset number or that
 * shape into an orchestration graph. detect_workflow_signals works apart from both: it adds up
 * points for phrases and reports a summary with a confidence once the points reach a threshold.
 * The phrase tables are constant and the functions keep no state between calls, so the one order
 * to respect is classifying before asking for a graph chosen by shape.
 */
#include <qorva_agent/orchestration/classify.hpp>

#include <algorithm>
#include <array>
#include <qorva_agent/orchestration/templates.hpp>
#include <qorva_base/text.hpp>

namespace qorva_agent::orchestration {
namespace {

// Entries in the phrase tables must be lowercase: they are compared with lowered text, so an
// uppercase letter would never match.
constexpr std::array<std::string_view, 4> critique_phrases = {"critique", "self-review",
                                                              "self review", "revise your"};
constexpr std::array<std::string_view, 4> fan_out_phrases = {"search across all", "find every",
                                                             "fan out", "in parallel"};
// The spaces belong to the match. " first " needs a space on both sides, so "first build it" does
// not match, while "build it, then test" matches through ", then ".
constexpr std::array<std::string_view, 4> sequential_phrases = {", then ", " first ", " then do ",
                                                                "after that"};
constexpr std::array<std::string_view, 8> large_phrases = {"refactor",
                                                           "redesign",
                                                           "rewrite",
                                                           "migrate",
                                                           "architecture",
                                                           "cross-module",
                                                           "across the codebase",
                                                           "system-wide"};
constexpr std::array<std::string_view, 7> broad_phrases = {
    "search across", "find every", "scan all",    "all files",
    "every file",    "multi-file", "across files"};
constexpr std::array<std::string_view, 8> small_phrases = {
    "typo",     "rename",        "fix typo",    "fix the typo",
    "log line", "log statement", "fix typo in", "one-liner"};
// Worth two points each in detect_workflow_signals, so a single match already reaches its
// threshold of 2.0.
constexpr std::array<std::string_view, 21> strong_workflow_phrases = {"every file",
                                                                      "across all",
                                                                      "across every",
                                                                      "all files",
                                                                      "all of the files",
                                                                      "fan out",
                                                                      "fan-out",
                                                                      "for each",
                                                                      "audit the entire",
                                                                      "audit the whole",
                                                                      "scan the entire",
                                                                      "scan the whole",
                                                                      "migrate all",
                                                                      "migrate every",
                                                                      "in parallel",
                                                                      "comprehensively",
                                                                      "one by one",
                                                                      "across the whole codebase",
                                                                      "across the entire codebase",
                                                                      "throughout the codebase",
                                                                      "everywhere in the codebase"};
// Worth one point each. Entries may overlap: "be exhaustive" also contains "exhaustive", so that
// wording alone scores 2 and passes.
constexpr std::array<std::string_view, 11> weak_workflow_phrases = {
    "all of the", "each of",      "comprehensive", " audit",        "migrate ",  "migration",
    "step 1",     "step-by-step", "be thorough",   "be exhaustive", "exhaustive"};

// Matters only when no scope phrase matched: seven or more whitespace-separated words give Broad,
// six or fewer give Small.
constexpr std::size_t broad_word_count = 7;

// Matches without regard to word boundaries, so "typo" is also found inside "typography".
bool contains(std::string_view text, std::string_view phrase) {
    return text.find(phrase) != std::string_view::npos;
}

template <std::size_t N>
bool any_of(std::string_view text, const std::array<std::string_view, N>& phrases) {
    return std::any_of(phrases.begin(), phrases.end(),
                       [&](std::string_view phrase) { return contains(text, phrase); });
}

std::vector<std::pair<std::string, InputSpec>>
steps_named(std::initializer_list<const char*> names) {
    std::vector<std::pair<std::string, InputSpec>> steps;
    for (const char* name : names)
        steps.emplace_back(name, InputSpec::state());
    return steps;
}

OrchestrationGraph direct_main() {
    return template_direct("main", InputSpec::literal(qorva_json::Value::object()));
}
OrchestrationGraph self_critique() {
    return template_self_critique("doer", "critic", 3);
}
// Dereferences the result without a check, so the agents passed in must be a list that
// parallel_fanout accepts.
OrchestrationGraph fan_out(std::initializer_list<std::string> agents) {
    return *parallel_fanout(std::vector<std::string>(agents), JoinMode::Merge);
}
// Has the same precondition as fan_out: sequential_pipeline must accept the names, since its
// result is dereferenced unchecked.
OrchestrationGraph pipeline(std::initializer_list<const char*> names) {
    return *sequential_pipeline(steps_named(names));
}

} // namespace

// Shape and scope are decided independently from the same lowered text. "Refactor the parser, then
// critique it" becomes Critique and Large.
RequestKind classify_request_kind(std::string_view request) {
    const std::string lowered = qorva_base::to_lowercase(request);
    RequestKind kind;
    kind.text = std::string(request);
    // The first matching table wins, so a request with both a critique and a fan-out phrase is a
    // Critique.
    if (any_of(lowered, critique_phrases)) {
        kind.shape = RequestShape::Critique;
    } else if (any_of(lowered, fan_out_phrases)) {
        kind.shape = RequestShape::FanOut;
    } else if (any_of(lowered, sequential_phrases)) {
        kind.shape = RequestShape::Sequential;
    } else {
        kind.shape = RequestShape::Plain;
    }
    // Tested from the widest scope down: "rename the helper across files" is Broad although
    // "rename" is a small phrase.
    if (any_of(lowered, large_phrases)) {
        kind.scope = RequestScope::Large;
    } else if (any_of(lowered, broad_phrases)) {
        kind.scope = RequestScope::Broad;
    } else if (any_of(lowered, small_phrases)) {
        kind.scope = RequestScope::Small;
    } else {
        kind.scope = qorva_base::split_whitespace(request).size() >= broad_word_count
                         ? RequestScope::Broad
                         : RequestScope::Small;
    }
    return kind;
}

// Presets 0 to 3 fix the graph and ignore the kind; other values fall through to the shape. The
// two routes differ in detail: preset 2 builds three steps, the Sequential shape two.
OrchestrationGraph heuristic_template(std::uint8_t preset, const RequestKind& kind) {
    switch (preset) {
    case 0:
        return direct_main();
    case 1:
        return fan_out({"worker_a", "worker_b", "worker_c"});
    case 2:
        return pipeline({"step1", "step2", "step3"});
    case 3:
        return self_critique();
    default:
        break;
    }
    switch (kind.shape) {
    case RequestShape::Plain:
        return direct_main();
    case RequestShape::Critique:
        return self_critique();
    case RequestShape::FanOut:
        return fan_out({"search_a", "search_b", "search_c"});
    case RequestShape::Sequential:
        return pipeline({"step1", "step2"});
    }
    // Reached only if the shape holds a value outside the four enumerators.
    return direct_main();
}

// Returns nothing below 2 points. "Migrate all files" scores 2 for "all files", 2 for "migrate
// all" and 1 for "migrate ", so 5 points, and its summary lists the three in table order, not in
// the order of the text.
std::optional<WorkflowSignals> detect_workflow_signals(std::string_view request) {
    const std::string lowered = qorva_base::to_lowercase(request);
    double score = 0.0;
    std::vector<std::string> signals;
    for (const auto phrase : strong_workflow_phrases) {
        if (!contains(lowered, phrase)) continue;
        score += 2.0;
        signals.emplace_back(phrase);
    }
    for (const auto phrase : weak_workflow_phrases) {
        if (!contains(lowered, phrase)) continue;
        score += 1.0;
        // Trimmed for the summary, because some weak entries carry a space that is needed only for
        // matching.
        signals.emplace_back(qorva_base::trim(phrase));
    }
    const bool numbered = (contains(lowered, "1.") || contains(lowered, "1)")) &&
                          (contains(lowered, "2.") || contains(lowered, "2)"));
    const bool worded =
        contains(lowered, "first") && (contains(lowered, "second") || contains(lowered, "then "));
    // Either form adds one point, and both together still add one. Alone it stays below the
    // threshold, but "step 1. build step 2. test" also matches "step 1" and reaches 2.
    if (numbered || worded) {
        score += 1.0;
        signals.emplace_back("multi-step enumeration");
    }
    if (score < 2.0) return std::nullopt;
    WorkflowSignals result;
    result.summary = "workflow signals: ";
    for (std::size_t i = 0; i < signals.size(); ++i) {
        if (i > 0) result.summary += ", ";
        result.summary += signals[i];
    }
    // A quarter per point, capped at 1: the minimum score of 2 gives 0.5, 3 gives 0.75, and 4 or
    // more gives 1.0.
    result.confidence = static_cast<float>(std::min(score * 0.25, 1.0));
    return result;
}

} // namespace qorva_agent::orchestration
