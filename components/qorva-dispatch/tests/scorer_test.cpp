/*
 * Checks the random stream from the bottom up: cipher blocks against known words, uniform doubles,
 * Beta means, then whole choices. The statistical tests use fixed seeds, so a run repeats exactly,
 * and their tolerances span several standard deviations. Changing how many words a draw consumes
 * changes the sampled values but should still pass.
 */
#include <qorva_dispatch/scorer.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qd = qorva_dispatch;

namespace {

std::array<std::uint8_t, 32> fixed_seed(std::uint8_t start) {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(start + i);
    return seed;
}

TEST(ChaCha12Test, BlockFunctionMatchesTheCipherVector) {
    // RFC 8439's ChaCha20 keystream for the zero key and nonce, block 0: 76 b8 e0 ad a0 f1 3d 90 ...
    const auto words = qd::chacha_block({}, 0, 20);
    // The keystream bytes 76 b8 e0 ad read as a little-endian word give 0xade0b876.
    EXPECT_EQ(words[0], 0xade0b876U);
    EXPECT_EQ(words[1], 0x903df1a0U);
    EXPECT_EQ(words[2], 0xe56a5d40U);
    EXPECT_EQ(words[3], 0x28bd8653U);
    // The generator hands out the 12-round blocks in counter order, low word first.
    qd::ChaCha12 rng(std::array<std::uint8_t, 32>{});
    const auto first = qd::chacha_block({}, 0, 12);
    EXPECT_EQ(rng.next_u64(), static_cast<std::uint64_t>(first[1]) << 32 | first[0]);
    // next_u64 took words 0 and 1; these 62 calls use up the 64-word buffer, so the next word
    // comes from a refill starting at block 4.
    for (int i = 2; i < 64; ++i) (void)rng.next_u32();
    EXPECT_EQ(rng.next_u32(), qd::chacha_block({}, 4, 12)[0]);
}

TEST(ChaCha12Test, UniformsStayInsideTheOpenInterval) {
    qd::ChaCha12 rng(fixed_seed(1));
    double sum = 0.0;
    for (int i = 0; i < 10000; ++i) {
        const double u = rng.open01();
        ASSERT_GT(u, 0.0);
        ASSERT_LT(u, 1.0);
        sum += u;
    }
    EXPECT_NEAR(sum / 10000.0, 0.5, 0.02);
}

TEST(ScorerTest, BetaMeansOfTenThousandDraws) {
    struct Case {
        double alpha, beta;
    };
    // The pairs reach both algorithms in both parameter orders: {3, 7}, {7, 3} and {2, 2} run BB,
    // while those with a parameter of 1 or less run BC.
    const Case cases[] = {{1, 1}, {1, 10}, {10, 1}, {3, 7}, {7, 3}, {2, 2}, {1001, 1}, {0.5, 0.5}};
    qd::ChaCha12 rng(fixed_seed(7));
    for (const auto& c : cases) {
        double sum = 0.0;
        for (int i = 0; i < 10000; ++i) {
            const double x = qd::sample_beta(rng, c.alpha, c.beta);
            // The ends are allowed because a draw very near 0 or 1 can round to it.
            ASSERT_GE(x, 0.0);
            ASSERT_LE(x, 1.0);
            sum += x;
        }
        const double mean = c.alpha / (c.alpha + c.beta);
        EXPECT_NEAR(sum / 10000.0, mean, 0.015) << "Beta(" << c.alpha << ", " << c.beta << ")";
    }
}

TEST(ScorerTest, ChoiceFollowsCountsAndHandlesEdges) {
    qd::Scorer<std::string> scorer(fixed_seed(3));
    const std::vector<std::string> none;
    EXPECT_FALSE(scorer.choose(none).has_value());
    EXPECT_EQ(qd::NoCandidates::display(), "router has no candidates available for input");

    scorer.record("bad", false);
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(scorer.counts("bad"), (qd::Counts{0, 1}));
    const std::vector<std::string> one = {"bad"};
    EXPECT_EQ(*scorer.choose(one), "bad");

    // "good" ends at {1000, 0} and draws from Beta(1001, 1), mean about 0.999; "worse" draws from
    // Beta(1, 1001), mean about 0.001.
    for (int i = 0; i < 1000; ++i) {
        scorer.record("good", true);
        scorer.record("worse", false);
    }
    const std::vector<std::string> two = {"worse", "good"};
    int good = 0;
    for (int i = 0; i < 1000; ++i) good += *scorer.choose(two) == "good";
    EXPECT_GE(good, 995);
}

TEST(ScorerTest, EmptyCountsChooseUniformly) {
    qd::Scorer<int> scorer(fixed_seed(9));
    const std::vector<int> five = {0, 1, 2, 3, 4};
    std::array<int, 5> hits{};
    for (int i = 0; i < 10000; ++i) ++hits[static_cast<std::size_t>(*scorer.choose(five))];
    // Each count has a standard deviation of sqrt(10000 * 0.2 * 0.8) = 40, so 200 is five of them.
    for (int h : hits) EXPECT_NEAR(h, 2000, 200);
}

} // namespace
