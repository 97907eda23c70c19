// The palette's fuzzy matcher: what matches, how scores order, and the name bonuses.

#include <qorva_cli/tui/text/fuzzy.hpp>

#include <gtest/gtest.h>

namespace qorva_cli::tui {
namespace {

TEST(FuzzyMatcher, MatchesInOrderIgnoringCaseAndMarks) {
    FuzzyMatcher m;
    EXPECT_TRUE(m.score("cmp", "/compact"));
    EXPECT_TRUE(m.score("CoMpAcT", "/compact"));
    EXPECT_TRUE(m.score("resume", "Résumé the session"));
    EXPECT_TRUE(m.score("fi", "\ufb01le")); // the ligature folds to "fi"
    EXPECT_FALSE(m.score("pmc", "/compact"));
    EXPECT_FALSE(m.score("compacts", "/compact"));
    EXPECT_EQ(m.score("", "anything"), std::optional<std::uint32_t>(0));
}

TEST(FuzzyMatcher, WordStartsAndRunsScoreHigher) {
    FuzzyMatcher m;
    // A run beats scattered letters; a match at a word start beats one inside a word.
    EXPECT_GT(*m.score("comp", "/compact"), *m.score("comp", "/cxoxmxp"));
    EXPECT_GT(*m.score("mo", "/model switch"), *m.score("mo", "/demote"));
    EXPECT_GT(*m.score("ms", "/model switch"), *m.score("ms", "/mismatch"));
}

TEST(PaletteEntryScore, NameBonuses) {
    FuzzyMatcher m;
    const auto exact = palette_entry_score(m, "compact", "/compact", "Fold the conversation");
    const auto slashed = palette_entry_score(m, "/compact", "/compact", "Fold the conversation");
    ASSERT_TRUE(exact && slashed);
    EXPECT_GE(*exact, 1000000u);
    EXPECT_GE(*slashed, 1000000u);
    const auto prefix = palette_entry_score(m, "mo", "/model", "Switch the model");
    const auto fuzzy = palette_entry_score(m, "mo", "/memory", "Show what is remembered on disk");
    ASSERT_TRUE(prefix && fuzzy);
    EXPECT_GE(*prefix, 500000u);
    EXPECT_LT(*prefix, 1000000u);
    EXPECT_LT(*fuzzy, 500000u);
    EXPECT_FALSE(palette_entry_score(m, "zzz", "/model", "Switch the model"));
    // Upper-case letters of the query count for the bonus as their lower-case forms.
    EXPECT_GE(*palette_entry_score(m, "MODEL", "/model", "x"), 1000000u);
}

} // namespace
} // namespace qorva_cli::tui
