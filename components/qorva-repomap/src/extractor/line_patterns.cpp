/*
 * Finds declarations and imports one line at a time with an ordered table of regexes instead of a
 * parser. compile turns static specs into that table and ends the process on a bad one, so extract
 * can rely on usable regexes and on first words that start with a to z. extract blanks out
 * comments, passes over lines that cannot match by a cheap prefix test, and lets the first
 * matching pattern name the symbol or import. The table is only read during extraction; what
 * changes is the caller's scratch buffer and the result.
 */
#include "line_patterns.hpp"
#include <qorva_base/log.hpp>

#include <algorithm>
#include <cstdlib>
#include <qorva_base/text.hpp>
#include <qorva_repomap/extractor/comments.hpp>

namespace qorva_repomap::extractor::detail {

namespace {

// The 25 code points of the Unicode White_Space property.
constexpr std::string_view unicode_space =
    "[\\t\\n\\x0B\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}"
    "\\x{205F}\\x{3000}]";

bool starts_with_any(std::string_view text, const std::vector<std::string_view>& words) {
    for (auto word : words)
        if (text.starts_with(word)) return true;
    return false;
}

std::vector<std::string_view> split_words(std::string_view words) {
    std::vector<std::string_view> out;
    while (!words.empty()) {
        const auto blank = words.find(' ');
        // A blank at position 0 is a leading or doubled one and adds no word, so front() is valid
        // on each result. The views point into the caller's text, which must outlive them.
        if (blank != 0) out.push_back(words.substr(0, blank));
        if (blank == std::string_view::npos) break;
        words.remove_prefix(blank + 1);
    }
    return out;
}

} // namespace

// Escapes are consumed in pairs, so an escaped backslash followed by the letter s stays as it is.
// A quantifier applies to the whole inserted class, as in `\s+`. The class brings its own
// brackets, so `\s` must not stand inside another bracket class.
std::string with_unicode_space(std::string_view pattern) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\\' && i + 1 < pattern.size()) {
            if (pattern[i + 1] == 's') {
                out += unicode_space;
            } else {
                out += pattern[i];
                out += pattern[i + 1];
            }
            ++i;
            continue;
        }
        out += pattern[i];
    }
    return out;
}

std::vector<LinePattern> compile(std::initializer_list<PatternSpec> specs) {
    std::vector<LinePattern> out;
    RE2::Options options;
    options.set_log_errors(false);
    for (const auto& spec : specs) {
        auto regex = std::make_unique<RE2>(with_unicode_space(spec.pattern), options);
        if (!regex->ok()) {
            qorva_base::write_standard_error("compile-checked static regex: " + regex->error() +
                                             "\n");
            std::abort();
        }
        auto words = split_words(spec.first_words);
        // extract skips lines that do not start with a to z, so a pattern with another first word,
        // or with none, could never match there.
        if (words.empty() || std::ranges::any_of(words, [](std::string_view word) {
                return word.front() < 'a' || word.front() > 'z';
            })) {
            qorva_base::write_standard_error("compile-checked static regex: first words of " +
                                             regex->pattern() + "\n");
            std::abort();
        }
        out.push_back(LinePattern{std::move(regex), std::move(words), spec.adds, spec.kind,
                                  spec.naming, std::string(spec.fixed_name)});
    }
    return out;
}

Extraction extract(std::string_view text, const std::vector<LinePattern>& patterns,
                   std::string& scratch) {
    strip_comments(text, scratch);
    const std::string_view all(scratch);
    Extraction out;
    // Slot 0 is the whole match, 1 and 2 the captures. They point into `scratch`, so names are
    // copied out of them.
    re2::StringPiece groups[3];
    std::uint64_t number = 0;
    for (std::size_t begin = 0; begin < all.size();) {
        auto end = all.find('\n', begin);
        if (end == std::string_view::npos) end = all.size();
        auto line = all.substr(begin, end - begin);
        begin = end + 1;
        // Stripping keeps line feeds, so this count also fits the original text. It must rise
        // before any line is skipped.
        ++number;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto start = qorva_base::trim_start(line);
        // Most lines start with no declaration word at all.
        if (start.empty() || start.front() < 'a' || start.front() > 'z') continue;
        // The whole line is passed, not `start`, since the patterns consume leading white space
        // themselves.
        const re2::StringPiece piece(line.data(), line.size());
        for (const auto& pattern : patterns) {
            // A prefix is enough here: `public` passes for `pub`, and the regex then decides.
            if (!starts_with_any(start, pattern.first_words)) continue;
            const int group_count = pattern.naming == Naming::ImplFor ? 3 : 2;
            if (!pattern.regex->Match(piece, 0, piece.size(), RE2::ANCHOR_START, groups,
                                      group_count))
                continue;
            const std::string_view one(groups[1].data(), groups[1].size());
            std::string name;
            switch (pattern.naming) {
            case Naming::Group:
                name = std::string(one);
                break;
            case Naming::Trimmed:
                name = std::string(qorva_base::trim(one));
                break;
            case Naming::ImplFor:
                name = std::string(qorva_base::trim(one)) + " for " +
                       std::string(
                           qorva_base::trim(std::string_view(groups[2].data(), groups[2].size())));
                break;
            case Naming::Fixed:
                name = pattern.fixed_name;
                break;
            }
            if (pattern.adds == Adds::Import)
                out.imports.push_back(std::move(name));
            else
                out.symbols.push_back(Symbol{std::move(name), number, pattern.kind});
            // A line adds at most one entry, so table order settles which pattern wins.
            break;
        }
    }
    return out;
}

} // namespace qorva_repomap::extractor::detail
