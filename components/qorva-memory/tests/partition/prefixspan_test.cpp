/*
 * Mines small hand-made sequences and compares the patterns found, their support and their order
 * with lists worked out by hand. A pattern's support is the number of sequences that contain it in
 * order, gaps allowed, and its last field is that number divided by all sequences.
 */
#include <qorva_memory/partition/prefixspan.hpp>

#include <gtest/gtest.h>

namespace qorva_memory {
namespace {

using Patterns = std::vector<SequencePattern>;

std::vector<LabeledSequence> of(std::vector<std::vector<std::string>> items) {
    std::vector<LabeledSequence> out;
    for (std::size_t i = 0; i < items.size(); ++i) out.push_back({std::to_string(i), items[i]});
    return out;
}

TEST(PrefixSpan, ExamplesTable) {
    struct Case {
        const char* name;
        PrefixSpanConfig config;
        std::vector<std::vector<std::string>> sequences;
        Patterns expected;
    };
    // The configuration gives the longest pattern, the least support and, optionally, a pattern
    // limit. With three sequences, A,C is in two of them, giving 2/3, while A,B is in one and
    // falls below 2. Single items are not reported, so max_len 1 finds nothing.
    const Case cases[] = {
        {"nothing", {10, 2}, {}, {}},
        {"empty sequences", {10, 1}, {{}, {}}, {}},
        {"max_len 1", {1, 1}, {{"A", "B"}}, {}},
        {"max_len 0", {0, 1}, {{"A", "B"}}, {}},
        {"three sequences",
         {10, 2},
         {{"A", "B", "C"}, {"A", "C"}, {"B", "C"}},
         {{{"A", "C"}, 2, 2.0 / 3.0}, {{"B", "C"}, 2, 2.0 / 3.0}}},
        {"a repeated item", {10, 1}, {{"A", "A"}}, {{{"A", "A"}, 1, 1.0}}},
        {"discovery order", {10, 1}, {{"B", "A"}, {"A", "B"}}, {{{"A", "B"}, 1, 0.5}, {{"B", "A"}, 1, 0.5}}},
        {"support counts sequences, not occurrences", {10, 2}, {{"X", "X", "X"}, {"Y"}}, {}},
        // The search stops at the limit: the first patterns in discovery order, then sorted.
        {"a pattern limit",
         {10, 1, 2},
         {{"A", "B", "C"}, {"A", "C"}},
         {{{"A", "B"}, 1, 0.5}, {{"A", "B", "C"}, 1, 0.5}}},
    };
    for (const auto& c : cases) EXPECT_EQ(prefixspan_mine(c.config, of(c.sequences)), c.expected) << c.name;
}

TEST(PrefixSpan, HigherSupportFirstThenDiscoveryOrder) {
    const auto mined = prefixspan_mine({10, 2}, of({{"A", "B", "C"}, {"A", "B"}, {"A", "B", "C"}}));
    // A,B is in all three sequences; A,B,C and A,C tie at two, and the longer one is discovered
    // first because A,B is extended before A,C is tried. B,C also reaches two, hence at least
    // three patterns.
    ASSERT_GE(mined.size(), 3u);
    EXPECT_EQ(mined[0].items, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(mined[0].support, 3u);
    EXPECT_EQ(mined[1].items, (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(mined[2].items, (std::vector<std::string>{"A", "C"}));
}

} // namespace
} // namespace qorva_memory
