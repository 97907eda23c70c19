#include <qorva_term/text/width.hpp>

#include <gtest/gtest.h>

namespace qorva_term {
namespace {

TEST(Width, TableOfClusters) {
    struct Case {
        const char* text;
        std::vector<Grapheme> expected;
    };
    const Case cases[] = {
        {"ab", {{"a", 1}, {"b", 1}}},
        {"漢字", {{"漢", 2}, {"字", 2}}},
        {"e\u0301x", {{"e\u0301", 1}, {"x", 1}}},                  // combining acute joins its base
        {"\u0301", {{"\u0301", 0}}},                                // a mark with no base takes no cell
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467", {{"\U0001F468\u200D\U0001F469\u200D\U0001F467", 2}}},
        {"\u2764\uFE0F", {{"\u2764\uFE0F", 2}}},                   // emoji presentation selector
        {"\U0001F1E9\U0001F1EA", {{"\U0001F1E9\U0001F1EA", 2}}},   // a flag is one cluster, two wide
        {"\U0001F1E9", {{"\U0001F1E9", 1}}},                         // a lone indicator is not a flag
        {"a\x1b[2Jb", {{"a", 1}, {"\uFFFD", 1}, {"[", 1}, {"2", 1}, {"J", 1}, {"b", 1}}},
        {"\xc2\x9b" "1m", {{"\uFFFD", 1}, {"1", 1}, {"m", 1}}},   // U+009B, the one-byte CSI
        {"\x07\x7f", {{"\uFFFD", 1}, {"\uFFFD", 1}}},
        // Bidi controls reorder what follows: marks too, as on the line modes' output.
        {"a\u202Eb\u2066", {{"a", 1}, {"\uFFFD", 1}, {"b", 1}, {"\uFFFD", 1}}},
        {"\U0001F469\u200D\U0001F4BB", {{"\U0001F469\u200D\U0001F4BB", 2}}},   // a joiner stays
        {"\xff" "a", {{"\uFFFD", 1}, {"a", 1}}},                   // not UTF-8
        {"ｈｉ", {{"ｈ", 2}, {"ｉ", 2}}},                           // fullwidth forms
    };
    for (const auto& c : cases) EXPECT_EQ(graphemes(c.text), c.expected) << c.text;
}

TEST(Width, ClustersTerminalsDisagreeOnAreUncertain) {
    const std::pair<const char*, bool> cases[] = {
        {"a", false}, {"漢", false}, {"e\u0301", false}, {"\u05D0", false}, {"\uFFFD", false}, {"\uAC00", false},
        {"\u2764\uFE0F", true},                                 // emoji presentation
        {"\U0001F600", true},                                     // an emoji: newer in some tables
        {"\U0001F468\u200D\U0001F469", true},                   // joined
        {"\U0001F1EF\U0001F1F5", true},                          // a flag
        {"\U0001F44D\U0001F3FD", true},                          // a skin tone
        {"1\uFE0F\u20E3", true},                                 // a keycap
        {"a\u200B", true},                                        // a zero-width space joined to a base
        {"\u1100\u1161\u11A8", true},                            // Hangul jamo: some draw the vowel
    };
    for (const auto& [cluster, uncertain] : cases) EXPECT_EQ(width_uncertain(cluster), uncertain) << cluster;
}

TEST(Width, ExtentsAreTheClustersWithTheirWidths) {
    const std::string text = "a\U0001F1EF\U0001F1F5漢e\u0301";
    const std::vector<ClusterExtent> expected{{1, 1}, {8, 2}, {3, 2}, {3, 1}};
    EXPECT_EQ(grapheme_extents(text), expected);
}

TEST(Width, DisplayWidthSumsClusters) {
    EXPECT_EQ(display_width(""), 0u);
    EXPECT_EQ(display_width("héllo"), 5u);
    EXPECT_EQ(display_width("日本語 ok"), 9u);
    EXPECT_EQ(display_width("a\u0300\u0301"), 1u);
}

TEST(Width, ClusterLengthsAreMeasuredInTheSource) {
    // The same clusters as graphemes(), each as many bytes as it spans in the text: a shown
    // replacement of a control or a bad byte stands for the one byte it replaces.
    const std::pair<const char*, std::vector<std::size_t>> cases[] = {
        {"", {}},
        {"ab", {1, 1}},
        {"l1\nl2", {1, 1, 1, 1, 1}},
        {"\r\n", {1, 1}},
        {"e\u0301\xff", {3, 1}},
        {"\U0001F468\u200D\U0001F469 \u6F22", {11, 1, 3}},
    };
    for (const auto& [text, lengths] : cases) {
        EXPECT_EQ(grapheme_lengths(text), lengths) << text;
        EXPECT_EQ(grapheme_lengths(text).size(), graphemes(text).size()) << text;
    }
}

} // namespace
TEST(Width, ARememberedWidthIsHowEveryMeasureCountsItsCluster) {
    forget_cluster_widths();
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    const std::string text = "a" + family + "b\u200B";
    ASSERT_EQ(display_width(text), 4u);
    remember_cluster_width(family, 6);
    remember_cluster_width("\u200B", 1);
    EXPECT_EQ(remembered_cluster_width(family), std::optional<std::uint8_t>(6));
    EXPECT_EQ(display_width(text), 9u);
    EXPECT_EQ(grapheme_extents(text),
              (std::vector<ClusterExtent>{{1, 1}, {family.size(), 6}, {1, 1}, {3, 1}}));
    const auto clusters = graphemes(text);
    ASSERT_EQ(clusters.size(), 4u);
    EXPECT_EQ(clusters[1], (Grapheme{family, 6}));
    // Other clusters, and the same code points in another cluster, keep their counted width.
    EXPECT_EQ(display_width("\U0001F468\u200D\U0001F469"), 2u);
    remember_cluster_width(family, 2); // measured again: the last measure holds
    EXPECT_EQ(display_width(text), 5u);
    forget_cluster_widths();
    EXPECT_EQ(display_width(text), 4u);
    EXPECT_EQ(remembered_cluster_width(family), std::nullopt);
}

} // namespace qorva_term
