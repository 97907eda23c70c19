#pragma once
// What the two extractors share: the line walk over comment-stripped text, the white-space
// class their patterns use, and a table of compiled patterns tried in order (private).

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <qorva_repomap/symbol.hpp>
#include <re2/re2.h>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_repomap::extractor::detail {

/// `pattern` with every `\s` replaced by an explicit class of the Unicode White_Space code
/// points (RE2's own `\s` is ASCII only).
[[nodiscard]] std::string with_unicode_space(std::string_view pattern);

/// What a matched line adds.
enum class Adds { Symbol, Import };

/// How a match becomes a name: group 1 as matched, group 1 trimmed, or group 1 and group 2
/// trimmed and joined by " for ".
enum class Naming { Group, Trimmed, ImplFor, Fixed };

struct LinePattern {
    std::unique_ptr<RE2> regex;
    /// The words a line (after leading white space) must start with for the pattern to match.
    std::vector<std::string_view> first_words;
    Adds adds = Adds::Symbol;
    SymbolKind kind = SymbolKind::Fn;
    Naming naming = Naming::Group;
    std::string fixed_name; ///< Naming::Fixed
};

struct PatternSpec {
    std::string_view pattern;
    /// Blank-separated: every word the pattern's match can begin with (a static text), each
    /// starting with a lower-case ASCII letter.
    std::string_view first_words;
    Adds adds;
    SymbolKind kind;
    Naming naming;
    std::string_view fixed_name = {};
};

/// Compiles the specs in order; a pattern that does not compile (or a first word that does not
/// start with a lower-case letter) ends the process with "compile-checked static regex".
[[nodiscard]] std::vector<LinePattern> compile(std::initializer_list<PatternSpec> specs);

/// Strips the comments of `text`, walks its lines (numbered from 1, a carriage return before the
/// line feed dropped) and adds for each line what the first matching pattern adds. A pattern is
/// tried only on a line whose text after leading white space starts with one of its first words
/// (a quick test its match implies: most lines are passed over without a regex search).
/// `scratch` holds the stripped text.
[[nodiscard]] Extraction extract(std::string_view text, const std::vector<LinePattern>& patterns,
                                 std::string& scratch);

} // namespace qorva_repomap::extractor::detail
