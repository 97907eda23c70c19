#pragma once
// The command palette's fuzzy matcher: a pattern matches a text when its characters appear in
// it in order; the score rewards matches at word starts and runs of consecutive matches and
// charges for the gaps between them. Case and compatibility forms are folded (Unicode case
// folding, NFKC, marks stripped), so "é" matches "E" and "ﬁ" matches "fi".
//
//     qorva_cli::tui::FuzzyMatcher matcher;
//     auto score = matcher.score("cmp", "/compact Fold the conversation");   // some value
//     matcher.score("xyz", "/compact");                                       // nothing
//
// The matcher keeps its scratch rows between calls; one matcher serves one thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_cli::tui {

/// `text` case-folded and normalised as the matcher compares it, as code points.
[[nodiscard]] std::u32string fuzzy_normalise(std::string_view text);

class FuzzyMatcher {
public:
    /// The best score of `pattern` in `haystack`, nothing when it does not match. An empty
    /// pattern matches everything with 0.
    [[nodiscard]] std::optional<std::uint32_t> score(std::string_view pattern, std::string_view haystack);

    static constexpr std::int32_t kMatch = 16;
    static constexpr std::int32_t kBoundaryBonus = 8;   ///< the match starts a word
    static constexpr std::int32_t kConsecutiveBonus = 4; ///< the match follows the previous one
    static constexpr std::int32_t kGapStart = 3;
    static constexpr std::int32_t kGapExtension = 1;

private:
    std::vector<std::int32_t> m_best;   ///< best score of the pattern prefix ending at a position
    std::vector<std::int32_t> m_run;    ///< length of the run of consecutive matches there
    std::vector<std::int32_t> m_next_best;
    std::vector<std::int32_t> m_next_run;
};

/// The palette's score of one command: the fuzzy score of `query` (its single atom) against
/// "<name> <description>", plus 1000000 when the bare name (leading "/" removed, ASCII lower
/// case) equals the bare query, else 500000 when it begins with it; held at the largest 32-bit
/// value. Nothing when the query does not match.
[[nodiscard]] std::optional<std::uint32_t> palette_entry_score(FuzzyMatcher& matcher, std::string_view query,
                                                               std::string_view name, std::string_view description);

} // namespace qorva_cli::tui
