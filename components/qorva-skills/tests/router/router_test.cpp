/*
 * Checks how SkillRouter chooses one skill from a list of candidates. A "@@skill=" marker naming a
 * candidate decides at once; otherwise the router samples, favouring skills with more recorded
 * successes than failures. The counts behind this come from recorded outcomes or from the two
 * seeding calls. Tests that depend on random draws check bounds instead of exact results.
 */
#include <qorva_skills/router/router.hpp>

#include <gtest/gtest.h>

namespace qs = qorva_skills;

TEST(SkillRouter, MarkerPicksWithoutDrawing) {
    const std::vector<std::string> candidates{"deploy", "frontend", "lint"};
    struct Case {
        std::string message;
        std::string expected;
    };
    // The marker's keyword may be in any case, and the name ends at the first colon or full stop,
    // so "frontend:deploy" selects "frontend".
    const std::vector<Case> cases{
        {"please @@skill=deploy now", "deploy"},
        {"@@SKILL=deploy", "deploy"},
        {"@@skill=frontend:deploy", "frontend"},
        {"@@skill=lint.", "lint"},
    };
    for (const auto& c : cases) {
        qs::SkillRouter router(std::array<std::uint8_t, 32>{});
        // Starts from the same seed as the router under test. If both then produce the same next
        // number, the marker was handled without using up a draw.
        qs::SkillRouter untouched(std::array<std::uint8_t, 32>{});
        EXPECT_EQ(*qs::route_skill(router, c.message, candidates), c.expected) << c.message;
        EXPECT_EQ(router.next_open01(), untouched.next_open01()) << "generator advanced";
    }
}

TEST(SkillRouter, IgnoredMarkersFallBackToSampling) {
    qs::SkillRouter router;
    // A candidate must match in case, no space may follow "=", and only the first marker counts:
    // "x" is no candidate, and the second marker is not tried in its place.
    for (std::string_view message : {"@@skill=Deploy", "@@skill= deploy", "@@skill=x @@skill=deploy"}) {
        auto pick = qs::route_skill(router, message, {"deploy"});
        ASSERT_TRUE(pick);
        EXPECT_EQ(*pick, "deploy"); // a single candidate is always returned
    }
    // With no candidates even a well-formed marker ends in an error.
    EXPECT_EQ(qs::route_skill(router, "@@skill=deploy", {}).error().display(),
              "router has no candidates available for input");
}

TEST(SkillRouter, SuccessfulSkillWinsAlmostAlways) {
    qs::SkillRouter router;
    // The pair is successes, then failures.
    router.statistics()["A"] = {100, 0};
    router.statistics()["B"] = {0, 100};
    int a_wins = 0;
    for (int i = 0; i < 1000; ++i) a_wins += *qs::route_skill(router, "go", {"A", "B"}) == "A";
    EXPECT_GE(a_wins, 990);

    int first_wins = 0;
    // C and D have no counts, so each should win about half. The standard deviation over 1000
    // picks is about 16, which puts the bounds more than six deviations away from 500.
    for (int i = 0; i < 1000; ++i) first_wins += *qs::route_skill(router, "go", {"C", "D"}) == "C";
    EXPECT_GT(first_wins, 400);
    EXPECT_LT(first_wins, 600);
}

TEST(SkillRouter, BetaDrawsHaveTheExpectedMeans) {
    qs::SkillRouter router;
    struct Case {
        double alpha, beta;
    };
    for (const auto& c : std::vector<Case>{{4, 1}, {1, 1}, {3, 5}, {0.5, 2}, {101, 1}, {20, 30}}) {
        double sum = 0;
        constexpr int n = 20000;
        for (int i = 0; i < n; ++i) {
            const double x = router.sample_beta(c.alpha, c.beta);
            ASSERT_GE(x, 0.0);
            ASSERT_LE(x, 1.0);
            sum += x;
        }
        // The mean of a Beta distribution is alpha / (alpha + beta), for example 4 / 5 = 0.8. The
        // widest case here, (1, 1), has a standard error of about 0.002 over 20,000 draws, so 0.01
        // leaves ample room for chance.
        EXPECT_NEAR(sum / n, c.alpha / (c.alpha + c.beta), 0.01) << c.alpha << "," << c.beta;
    }
}

TEST(SkillRouter, Seeding) {
    qs::SkillRouter router;
    // Returns how many skills were seeded; a weight of zero creates no entry.
    EXPECT_EQ(router.seed_weights({{"c", 7}, {"zero", 0}}), 1U);
    // Earlier ranks get more successes: a and b get 3, d gets 2, f gets 1 and g nothing.
    router.seed_by_rank({"a", "b", "c", "d", "e", "f", "g", "h"});
    EXPECT_EQ(router.counts("a"), (qs::SkillCounts{3, 0}));
    EXPECT_EQ(router.counts("b"), (qs::SkillCounts{3, 0}));
    EXPECT_EQ(router.counts("c"), (qs::SkillCounts{7, 0})); // seeded earlier, position used up
    EXPECT_EQ(router.counts("d"), (qs::SkillCounts{2, 0}));
    EXPECT_EQ(router.counts("f"), (qs::SkillCounts{1, 0}));
    EXPECT_FALSE(router.statistics().contains("g"));
    EXPECT_FALSE(router.statistics().contains("zero"));
    // "a" already had counts from before this call and is skipped. "new" is listed twice: both
    // count towards the result of 2, and the later weight stays.
    EXPECT_EQ(router.seed_weights({{"a", 9}, {"new", 2}, {"new", 4}}), 2U);
    EXPECT_EQ(router.counts("a"), (qs::SkillCounts{3, 0}));
    EXPECT_EQ(router.counts("new"), (qs::SkillCounts{4, 0}));

    qs::SkillRouter single;
    // With a single name there is nothing to rank, so no entry is made.
    single.seed_by_rank({"only"});
    EXPECT_TRUE(single.statistics().empty());
}

TEST(SkillRouter, OutcomesAreCounted) {
    qs::SkillRouter router;
    qs::record_skill_outcome(router, "x", qs::SkillOutcome::Success);
    qs::record_skill_outcome(router, "x", qs::SkillOutcome::Failure);
    qs::record_skill_outcome(router, "y", qs::SkillOutcome::Neutral);
    EXPECT_EQ(router.counts("x"), (qs::SkillCounts{1, 1}));
    // A neutral outcome still creates the skill's entry.
    EXPECT_TRUE(router.statistics().contains("y"));
}
