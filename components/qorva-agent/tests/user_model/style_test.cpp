/*
 * Checks how message text is measured into a style sample and how a sliding window of samples
 * becomes a four-value fingerprint. Single messages fix the scores, separate samples fix which
 * characters count as what, and the last test fixes the length of the window.
 */
#include <qorva_agent/user_model/style.hpp>

#include <gtest/gtest.h>

namespace qu = qorva_agent::user_model;

namespace {

// Compares with a tolerance because the scores are float quotients; the index in the message tells
// which score is off.
void expect_fingerprint(const qorva_agent::engine::StyleFingerprint& f, std::array<float, 4> expected,
                        const char* name) {
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(f[i], expected[i], 1e-5) << name << " [" << i << "]";
}

TEST(StyleFingerprintTest, SingleMessages) {
    struct Case {
        const char* name;
        const char* message;
        std::array<float, 4> fingerprint;
    };
    // Twelve words give 5/12 as the third value, while the short messages stay at 1. In "accented
    // capitals" three of four letters are upper case, and 0.3 × 0.75 gives the 0.225.
    const Case cases[] = {
        {"Hello world", "Hello world", {0.18F, 0.03F, 1.0F, 0.0F}},
        {"shouting", "PLEASE FIX THIS NOW!!!", {0.4F, 0.8F, 1.0F, 0.0F}},
        {"thumbs up", "ok \U0001F44D", {0.2F, 0.04F, 1.0F, 0.2F}},
        {"digits only", "123 456!", {0.2F, 0.5F / 3.0F, 1.0F, 0.0F}},
        {"twelve words", "a b c d e f g h i j k l", {0.2F, 0.0F, 5.0F / 12.0F, 0.0F}},
        {"accented capitals", "\u00C9T\u00C9 \u00AA", {0.05F, 0.225F, 1.0F, 0.0F}},
    };
    for (const auto& c : cases) {
        qu::RollingStyleWindow window;
        window.measure_message_style(c.message);
        expect_fingerprint(window.compute_style_fingerprint(), c.fingerprint, c.name);
    }
}

TEST(StyleFingerprintTest, ClassesOfCharacters) {
    const auto accented = qu::measure_style_sample("\u00C9t\u00E9 \u00AA 7");
    EXPECT_EQ(accented.letters, 4.0F);   // É t é ª
    EXPECT_EQ(accented.uppercase, 1.0F); // É only; ª is a letter but not upper case
    // The lone digit counts as a word though it adds no letter.
    EXPECT_EQ(accented.words, 3.0F);
    const auto joined = qu::measure_style_sample("\U0001F468\u200D\U0001F469\uFE0F \u2764");
    EXPECT_EQ(joined.emoji, 3.0F) << "joiners and variation selectors do not count";
    // U+3000 is a wide space outside ASCII; it must separate words and not form one.
    const auto spaces = qu::measure_style_sample(" \u3000\n ");
    EXPECT_EQ(spaces, qu::StyleSample{});
    // Three letters and three marks: the punctuation counts towards the length of a word.
    EXPECT_EQ(qu::measure_style_sample("NOW!!!").long_words, 1.0F);
}

TEST(StyleFingerprintTest, EmptyWindowAndSliding) {
    qu::RollingStyleWindow window;
    // Without messages the first three scores are a neutral 0.5 and the last is 0.
    expect_fingerprint(window.compute_style_fingerprint(), {0.5F, 0.5F, 0.5F, 0.0F}, "empty");
    window.measure_message_style("AAAA!!!");
    const auto shouting = window.compute_style_fingerprint();
    // The window holds ten messages, so the tenth calm one removes the shouting one.
    for (int i = 0; i < 10; ++i) window.measure_message_style("quiet words here");
    const auto calm = window.compute_style_fingerprint();
    EXPECT_NE(shouting, calm);
    qu::RollingStyleWindow fresh;
    for (int i = 0; i < 10; ++i) fresh.measure_message_style("quiet words here");
    // Compared exactly, not with a tolerance: the removed message may leave no rounding residue.
    EXPECT_EQ(calm, fresh.compute_style_fingerprint()) << "the eleventh message pushed the first out";
}

} // namespace
