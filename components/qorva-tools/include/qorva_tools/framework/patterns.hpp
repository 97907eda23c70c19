#pragma once
// Regular expressions of the tool collection and the fixed pattern lists that tools check text
// against before they act.
//
//     auto re = qorva_tools::Regex::compile(R"((?i)\bcat\b)");
//     if (re && re->is_match("CAT notes.txt")) { ... }
//
//     // The credential-exfiltration denylist of the Bash tool: compiled on first use, shared.
//     bool refused = qorva_tools::credential_exfil_denylist().is_match(command);
//
// Dialect (PCRE2 underneath): the subject is UTF-8 (ill-formed bytes never match anything);
// `\s`, `\w`, `\d` and `\b` are Unicode-aware and `\s` is exactly the Unicode White_Space
// property; `(?i)` is Unicode case-insensitive, character classes included (so `[A-Z]` also takes
// the Kelvin sign); `.` matches anything but a line feed; `^` and `$` anchor only at the start and
// the very end of the text (no multi-line mode, no "before a final newline"); a pattern matches
// anywhere unless anchored.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_tools {

/// Why a pattern could not be compiled or a search could not finish.
class RegexError {
public:
    enum class Kind {
        Compile, ///< the pattern is not valid in the dialect; from `Regex::compile`
        Match,   ///< the engine gave up on a subject (a resource limit); from the searches
    };

    RegexError(Kind kind, std::string message, std::size_t offset = 0)
        : m_kind(kind), m_message(std::move(message)), m_offset(offset) {}

    [[nodiscard]] Kind kind() const { return m_kind; }
    /// Compile: "regex parse error at offset {offset}: {engine message}"; Match: "regex match
    /// error: {engine message}".
    [[nodiscard]] std::string display() const;
    [[nodiscard]] std::size_t offset() const { return m_offset; }

private:
    Kind m_kind;
    std::string m_message;
    std::size_t m_offset;
};

/// Byte offsets of a match: [start, end).
struct RegexMatch {
    std::size_t start = 0;
    std::size_t end = 0;

    friend bool operator==(const RegexMatch&, const RegexMatch&) = default;
};

namespace detail {
struct CompiledRegex;
} // namespace detail

/// One compiled pattern. Cheap to copy (the compiled form is shared, read-only); searches may run
/// on any number of threads at once.
class Regex {
public:
    /// Compiles `pattern` in the dialect above. JIT-compiled where the platform allows it.
    [[nodiscard]] static std::expected<Regex, RegexError> compile(std::string_view pattern);

    /// The first match that starts at or after byte `offset` (which must be a character
    /// boundary; beyond the end gives no match). A search that hits the engine's limits is a
    /// `Match` error.
    [[nodiscard]] std::expected<std::optional<RegexMatch>, RegexError>
    find(std::string_view text, std::size_t offset = 0) const;

    /// Whether the pattern matches anywhere in `text`. An engine limit counts as a match, so that
    /// checks built on it fail closed.
    [[nodiscard]] bool is_match(std::string_view text) const;

    /// The pattern as written.
    [[nodiscard]] const std::string& pattern() const;

private:
    explicit Regex(std::shared_ptr<const detail::CompiledRegex> code) : m_code(std::move(code)) {}
    std::shared_ptr<const detail::CompiledRegex> m_code;
};

/// A fixed list of patterns asked together: does any of them match a text? Each entry answers
/// exactly what its pattern answers; entries whose plain backtracking search could take
/// quadratic time on hostile input are matched through an equivalent linear form, so a whole
/// check stays linear in the length of the text.
class PatternSet {
public:
    class Matcher {
    public:
        virtual ~Matcher() = default;
        [[nodiscard]] virtual bool is_match(std::string_view text) const = 0;
    };

    /// Which entries a search asks.
    enum class Entries {
        All,
        /// Only the entries anchored at the start or end of the text (`^`, `$`). Every other
        /// entry that matches a part of a text cut out next to non-word characters (or at the
        /// text's ends) also matches the whole text, so once a whole text is known not to match,
        /// its parts need only these.
        Anchored,
    };

    /// `anchored` holds, for each entry, whether it belongs to `Entries::Anchored`.
    PatternSet(std::vector<std::string> patterns, std::vector<std::unique_ptr<Matcher>> matchers,
               std::vector<bool> anchored);

    /// True when at least one of the asked entries matches somewhere in `text`.
    [[nodiscard]] bool is_match(std::string_view text, Entries which = Entries::All) const;
    /// True when entry `index` (0-based, in list order) matches; false for an index out of range.
    [[nodiscard]] bool entry_matches(std::size_t index, std::string_view text) const;
    /// The patterns as the list gives them.
    [[nodiscard]] std::span<const std::string> patterns() const { return m_patterns; }
    [[nodiscard]] std::size_t size() const { return m_patterns.size(); }

private:
    std::vector<std::string> m_patterns;
    std::vector<std::unique_ptr<Matcher>> m_matchers;
    std::vector<bool> m_anchored;
};

/// The 27 patterns of the credential-exfiltration denylist, in list order.
[[nodiscard]] std::span<const std::string_view> credential_exfil_patterns();

/// The credential-exfiltration denylist, compiled once per process on first use (concurrent
/// first callers wait for the one build) and shared read-only afterwards. The patterns are fixed:
/// a failure to compile them is a defect of the program and ends it with "Dode VU denylist regex
/// set must compile".
[[nodiscard]] const PatternSet& credential_exfil_denylist();

} // namespace qorva_tools
