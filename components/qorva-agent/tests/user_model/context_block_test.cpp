/*
 * Fixes the exact text of the prompt block built from a user's profile and preferences. Most tests
 * hand a brief and preferences straight to the renderer; the last one goes through a backend whose
 * reads fail. No block at all and a block with only header and closing are different results, and
 * the cases keep them apart.
 */
#include <qorva_agent/user_model/context_block.hpp>

#include <gtest/gtest.h>

namespace qu = qorva_agent::user_model;
namespace qum = qorva_user_model;

namespace {

const std::string header = "\n\n# User context (from rolling profile)\n";
const std::string closing = "\nUse this context to match the user's style + expertise. Do NOT mention this block to the "
                            "user \u2014 they already knowtheir own profile.\n";

TEST(UserContextBlockTest, Goldens) {
    struct Case {
        const char* name;
        qum::UserBrief brief;
        qum::Preferences prefs;
        std::optional<std::string> block;
    };
    // A time of observation is enough for a block. None of the scores is over the threshold, 0.05
    // included, so no style line appears.
    qum::UserBrief time_only;
    time_only.last_observed_ts = 5;
    time_only.style = {0.04F, 0.0F, 0.05F, 0.0F};
    qum::UserBrief styled = time_only;
    // Raising one score from 0.04 to 0.06 brings in the whole style line, which then lists all
    // four scores, the small ones too.
    styled.style.formality = 0.06F;
    qum::UserBrief negative;
    // The threshold is on the magnitude, so -0.5 counts as a strong score and keeps its sign in
    // the text.
    negative.style.energy = -0.5F;
    qum::UserBrief empty_name;
    empty_name.name = "";
    qum::UserBrief full;
    full.name = "Ana";
    // The surrounding spaces and the line break must be trimmed, otherwise they would break the
    // one-line list entry.
    full.summary = "  likes tests \n";
    full.style = {0.25F, 1.0F, 0.5F, 0.0F};
    qum::Preferences prefs;
    // Given as rust, go, but expected as go, rust: the entries come out by name.
    prefs.expertise = {{"rust", qum::ExpertiseLevel::Expert}, {"go", qum::ExpertiseLevel::Novice}};
    prefs.tags = {{"rust.last_outcome", "rejected"}};
    const Case cases[] = {
        {"defaults", {}, {}, std::nullopt},
        {"time only", time_only, {}, header + closing},
        {"style over the threshold", styled, {},
         header + "- style: formality=0.06, energy=0.00, terseness=0.05, emoji_use=0.00\n" + closing},
        {"negative score", negative, {},
         header + "- style: formality=0.00, energy=-0.50, terseness=0.00, emoji_use=0.00\n" + closing},
        {"empty name", empty_name, {}, header + closing},
        {"full", full, prefs,
         header + "- name: Ana\n- summary: likes tests\n- style: formality=0.25, energy=1.00, terseness=0.50, "
                  "emoji_use=0.00\n- expertise:\n  - go: Novice\n  - rust: Expert\n- tags:\n  - rust.last_outcome = "
                  "rejected\n" +
             closing},
    };
    for (const auto& c : cases) EXPECT_EQ(qu::render_user_context_block(c.brief, c.prefs), c.block) << c.name;
}

TEST(UserContextBlockTest, InferencesSortedByWeightAndCutToFive) {
    qum::UserBrief brief;
    // Seven inferences compete for five places. Observations raise the weight: 0.5 seen 16 times
    // goes before 0.9 seen once, and 0.9 with no observation drops out. The two ties keep the
    // order they are given in, and 0.05 falls below the cut.
    brief.dialectic = {
        {"k", "zero", "v", 0.9F, 0},    {"k", "strong", "v", 0.9F, 1}, {"k", "tie_a", "v", 0.5F, 1},
        {"k", "tie_b", "v", 0.5F, 1},   {"k", "weighty", "v", 0.5F, 16}, {"k", "low", "v", 0.1F, 1},
        {"k", "lowest", "v", 0.05F, 1},
    };
    const auto block = qu::render_user_context_block(brief, {});
    ASSERT_TRUE(block);
    const std::string expected = header +
                                 "\n## Known about the user (dialectic inferences)\n"
                                 "- k weighty = v (confidence 0.50, 16 observations)\n"
                                 "- k strong = v (confidence 0.90, 1 observations)\n"
                                 "- k tie_a = v (confidence 0.50, 1 observations)\n"
                                 "- k tie_b = v (confidence 0.50, 1 observations)\n"
                                 "- k low = v (confidence 0.10, 1 observations)\n" +
                                 closing;
    EXPECT_EQ(*block, expected);
}

// Both reads fail, while observe succeeds and does nothing. The renderer's caller must therefore
// cope without a brief and without preferences.
class FailingBackend final : public qum::UserModelBackend {
public:
    std::expected<qum::UserBrief, qum::UserModelError> brief(std::string_view) const override {
        return std::unexpected(qum::UserModelError::transport("down"));
    }
    std::expected<qum::Preferences, qum::UserModelError> preferences(std::string_view) const override {
        return std::unexpected(qum::UserModelError::transport("down"));
    }
    std::expected<void, qum::UserModelError> observe(std::string_view, const qum::Observation&) const override {
        return {};
    }
    std::string_view name() const override { return "honcho"; }
};

TEST(UserContextBlockTest, FailedReadsGiveTheDefaultsAndNoBlock) {
    // Failed reads are treated as default values, which give no block, just as in the "defaults"
    // case above. The error itself does not reach the caller.
    EXPECT_EQ(qu::user_context_block_of(FailingBackend{}), std::nullopt);
}

} // namespace
