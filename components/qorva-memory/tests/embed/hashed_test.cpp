/*
 * Checks that hashed_embed turns text into a repeatable vector of 384 floats and unit length, and
 * that the codec carries such a vector to bytes and back unchanged.
 */
#include <qorva_memory/embed/hashed.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace qorva_memory {
namespace {

// A failure is reported here and gives an empty vector, so the caller's comparison still runs.
std::vector<float> embed(std::string_view text) {
    auto v = hashed_embed(text);
    EXPECT_TRUE(v);
    return v ? *v : std::vector<float>{};
}

// The vector for a text without tokens: a 1 in the first place keeps the length at 1.
std::vector<float> unit0() {
    std::vector<float> v(384, 0.0F);
    v[0] = 1.0F;
    return v;
}

// Stricter than ==, which takes 0.0 and -0.0 as equal. The sizes are compared first, so memcmp
// stays inside both vectors.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Two entries of equal weight, scaled to unit length, are each 1 / sqrt(2) = 0.70710677.
TEST(HashedEmbedder, TheWorkedExample) {
    const auto v = embed("abc");
    ASSERT_EQ(v.size(), 384u);
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i == 109 || i == 203)
            EXPECT_EQ(v[i], 0.70710677F) << i;
        else
            EXPECT_EQ(v[i], 0.0F) << i;
    }
    HashedEmbedder embedder;
    EXPECT_EQ(embedder.dim(), 384u);
    EXPECT_EQ(embedder.model_id(), "hashed/384");
}

// Case, punctuation and even repetition make no difference, and tokens of one byte are dropped, so
// "a b c 4 2" equals the empty text.
TEST(HashedEmbedder, SameVectorTable) {
    struct Case {
        const char* a;
        const char* b;
    };
    const Case cases[] = {
        {"abc", "ABC"},         {"abc", "abc!"},        {"abc", "   abc"},
        {"abc", "abc abc"},     {"ab-cd", "ab_cd"},     {"ab-cd", "ab cd"},
        {"", "!!! ... ???"},    {"", "a b c 4 2"},      {"Straße", "STRAßE"},
        {"\xc4\xb0STANBUL", "\xc4\xb0stanbul"}, // İ lower-cases (to i and a combining dot) alike
    };
    for (const auto& c : cases) EXPECT_TRUE(same_bits(embed(c.a), embed(c.b))) << c.a << " / " << c.b;
    EXPECT_TRUE(same_bits(embed(""), unit0()));
    EXPECT_FALSE(same_bits(embed("\xc3\xa9"), unit0())); // a lone é is a 2-byte token
    EXPECT_FALSE(same_bits(embed("abc"), embed("abd")));
}

TEST(HashedEmbedder, EveryVectorHasUnitLength) {
    for (const char* text : {"abc", "the quick brown fox jumps over the lazy dog", "日本語 テキスト",
                             "x1 y2 z3 x1 x1"}) {
        double sum = 0;
        for (float x : embed(text)) sum += static_cast<double>(x) * x;
        EXPECT_NEAR(sum, 1.0, 1e-5) << text;
    }
}

TEST(EmbeddingCodec, RoundTripAndBadLengths) {
    const auto v = embed("round trip of a vector");
    const auto blob = encode_embedding(v);
    ASSERT_EQ(blob.size(), 1536u);
    auto back = decode_embedding(blob);
    ASSERT_TRUE(back);
    EXPECT_TRUE(same_bits(*back, v));
    // Little-endian: 1.0f is 00 00 80 3f.
    EXPECT_EQ(encode_embedding(std::vector<float>{1.0F}), (std::vector<std::uint8_t>{0, 0, 0x80, 0x3f}));
    // Zero is a multiple of 4, so an empty blob is an empty vector; 7 bytes leave 3 over and fail.
    EXPECT_EQ(decode_embedding({}), std::vector<float>{});
    const std::vector<std::uint8_t> odd(7, 0);
    auto bad = decode_embedding(odd);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "embedding error: blob length 7 not a multiple of 4");
}

} // namespace
} // namespace qorva_memory
