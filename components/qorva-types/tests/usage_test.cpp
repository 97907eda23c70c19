/*
 * Fixes how token counts are read from JSON, written back, refused and added up. Tables of texts
 * go through read and are matched against a TokenUsage value or an exact error message; the
 * remaining tests cover the written form and addition.
 */
#include <qorva_types/usage.hpp>

#include <qorva_json/json.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace qorva_types {
namespace {

using qorva_json::read;
using qorva_json::write;

TEST(TokenUsage, ReadsObjectAndArrayForms) {
    struct Case {
        std::string text;
        TokenUsage expected;
    };
    // The two cache counts may be left out and are then 0. Values stand in the order input,
    // output, cache creation, cache read, so the second text, with creation 1 and read 2, gives
    // {10, 5, 1, 2}. 18446744073709551615 is the largest 64-bit count.
    const Case cases[] = {
        {R"({"input_tokens":10,"output_tokens":5})", {10, 5, 0, 0}},
        {R"({"output_tokens":5,"cache_read_tokens":2,"input_tokens":10,"cache_creation_tokens":1,"other":[1]})", {10, 5, 1, 2}},
        {R"({"input_tokens":18446744073709551615,"output_tokens":0})", {18446744073709551615ULL, 0, 0, 0}},
        {R"([1,2])", {1, 2, 0, 0}},
        {R"([1,2,3,4])", {1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        auto u = read<TokenUsage>(c.text);
        ASSERT_TRUE(u.has_value()) << c.text << ": " << u.error().display();
        EXPECT_EQ(*u, c.expected) << c.text;
    }
}

TEST(TokenUsage, AlwaysWritesAllFourCounts) {
    // Starts from a text without cache counts, so the zeros below show that absent counts are
    // written too.
    auto u = read<TokenUsage>(R"({"input_tokens":10,"output_tokens":5})");
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(write(*u), R"({"input_tokens":10,"output_tokens":5,"cache_creation_tokens":0,"cache_read_tokens":0})");
    EXPECT_EQ(write(*u, qorva_json::Style::Pretty), R"({
  "input_tokens": 10,
  "output_tokens": 5,
  "cache_creation_tokens": 0,
  "cache_read_tokens": 0
})");
}

TEST(TokenUsage, RefusesWhatIsNotACount) {
    struct Case {
        std::string text;
        std::string display;
    };
    // A count must be written as a whole number: 1e2 equals 100 but is read as floating point and
    // refused, as is 18446744073709551616, one past the 64-bit range. Null is refused even for a
    // cache count, though leaving that count out is allowed.
    const Case cases[] = {
        {R"({"output_tokens":5})", "missing field `input_tokens` at line 1 column 19"},
        {R"({})", "missing field `input_tokens` at line 1 column 2"},
        {R"({"input_tokens":1})", "missing field `output_tokens` at line 1 column 18"},
        {R"({"input_tokens":-1,"output_tokens":0})", "invalid value: integer `-1`, expected u64 at line 1 column 18"},
        {R"({"input_tokens":1.5,"output_tokens":0})", "invalid type: floating point `1.5`, expected u64 at line 1 column 19"},
        {R"({"input_tokens":1e2,"output_tokens":0})", "invalid type: floating point `100.0`, expected u64 at line 1 column 19"},
        {R"({"input_tokens":null,"output_tokens":0})", "invalid type: null, expected u64 at line 1 column 20"},
        {R"({"input_tokens":18446744073709551616,"output_tokens":0})", "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 36"},
        {R"({"input_tokens":1,"output_tokens":2,"cache_read_tokens":null})", "invalid type: null, expected u64 at line 1 column 60"},
        {R"({"input_tokens":1,"input_tokens":2,"output_tokens":0})", "duplicate field `input_tokens` at line 1 column 33"},
        {R"([1])", "invalid length 1, expected struct TokenUsage with 4 elements at line 1 column 3"},
        {R"([1,2,3,4,5])", "invalid length 5, expected 4 elements in sequence at line 1 column 11"},
        {R"("10")", "invalid type: string \"10\", expected struct TokenUsage at line 1 column 4"},
    };
    for (const auto& c : cases) {
        auto u = read<TokenUsage>(c.text);
        ASSERT_FALSE(u.has_value()) << c.text;
        EXPECT_EQ(u.error().display(), c.display) << c.text;
    }
}

TEST(TokenUsage, SumsEachCountAndSaturates) {
    TokenUsage total;
    total += TokenUsage{1, 2, 3, 4};
    total += TokenUsage{10, 20, 30, 40};
    EXPECT_EQ(total, (TokenUsage{11, 22, 33, 44}));
    EXPECT_EQ((total + TokenUsage{1, 1, 1, 1}), (TokenUsage{12, 23, 34, 45}));
    const auto max = std::numeric_limits<std::uint64_t>::max();
    // Plain unsigned addition would wrap here, with max - 1 plus 5 giving 3; the sum must stay at
    // max instead.
    TokenUsage big{max - 1, 0, 0, 0};
    big += TokenUsage{5, 0, 0, 0};
    EXPECT_EQ(big.input_tokens, max);
}

} // namespace
} // namespace qorva_types
