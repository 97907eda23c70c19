/*
 * Checks the user-model file format from both sides. Reader tests fix which texts are refused,
 * with the exact message and position, and which loose forms are accepted. Writer tests fix the
 * output byte for byte, then read it back and compare it with the state it came from. The last
 * test covers the score formatting that this round trip depends on.
 */
#include <qorva_user_model/disk_state.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qum = qorva_user_model;

namespace {

// One input with the full error text it must give. The name goes into the failure message, since
// all cases run in one loop.
struct ReadCase {
    const char* name;
    const char* text;
    const char* error; ///< "" when the text reads
};

// Columns count from 1 and point at the character where the reader stopped. In `{"users": {}} x`
// the root object ends at column 13, a space follows, and the stray `x` is at 15. For a missing
// field that is the closing brace of the object lacking it, so `{}` gives column 2. Empty input
// gives column 0.
TEST(DiskStateTest, ReaderMessagesCarryPositions) {
    const ReadCase cases[] = {
        {"empty file", "", "json: EOF while parsing a value at line 1 column 0"},
        {"no users", "{}", "json: missing field `users` at line 1 column 2"},
        {"empty users", R"({"users": {}})", ""},
        {"trailing text", R"({"users": {}} x)", "json: trailing characters at line 1 column 15"},
        {"record without preferences", R"({"users": {"a": {"brief": {}, "obs_count": 0}}})",
         "json: missing field `preferences` at line 1 column 45"},
        {"unknown brief key", R"({"users": {"a": {"brief": {"x": 1}, "preferences": {}, "obs_count": 0}}})",
         "json: unknown field `x`, expected one of `name`, `summary`, `style`, `last_observed_ts`, `dialectic` at "
         "line 1 column 31"},
        {"unknown preferences key",
         R"({"users": {"a": {"brief": {}, "preferences": {"y": 1}, "obs_count": 0}}})",
         "json: unknown field `y`, expected `expertise` or `tags` at line 1 column 50"},
        {"capital expertise",
         R"({"users": {"a": {"brief": {}, "preferences": {"expertise": {"rust": "Expert"}}, "obs_count": 0}}})",
         "json: unknown variant `Expert`, expected one of `novice`, `intermediate`, `expert` at line 1 column 76"},
        {"negative count", R"({"users": {"a": {"brief": {}, "preferences": {}, "obs_count": -1}}})",
         "json: invalid value: integer `-1`, expected u64 at line 1 column 64"},
        {"fractional count", R"({"users": {"a": {"brief": {}, "preferences": {}, "obs_count": 2.5}}})",
         "json: invalid type: floating point `2.5`, expected u64 at line 1 column 65"},
        {"short style array", R"({"users": {"a": {"brief": {"style": [1, 2]}, "preferences": {}, "obs_count": 0}}})",
         "json: invalid length 2, expected struct UserStyle with 4 elements at line 1 column 42"},
        {"null score",
         R"({"users": {"a": {"brief": {"style": {"formality": null, "energy": 0, "terseness": 0, "emoji_use": 0}}, "preferences": {}, "obs_count": 0}}})",
         "json: invalid type: null, expected f32 at line 1 column 54"},
        {"extra root and record keys", R"({"v": 2, "users": {"a": {"brief": {}, "preferences": {}, "obs_count": 1, "z": true}}})",
         ""},
        {"truncated", R"({"users": {"a)", "json: EOF while parsing a string at line 1 column 13"},
    };
    for (const auto& c : cases) {
        auto state = qum::read_disk_state(c.text);
        if (std::string_view(c.error).empty()) {
            // The streamed error is evaluated only when the expectation fails, so error() is not
            // called on a state that holds a value.
            EXPECT_TRUE(state.has_value()) << c.name << ": " << state.error().display();
        } else {
            // Must be an ASSERT: the next line calls error(), which needs a failed read. It also
            // ends the test, so later cases do not run after such a failure.
            ASSERT_FALSE(state.has_value()) << c.name;
            EXPECT_EQ(state.error().display(), c.error) << c.name;
        }
    }
}

TEST(DiskStateTest, ReadsDefaultsNullNameIntegersAndLaterDuplicates) {
    // "a" appears twice to show that the later record wins. "b" is a record in array form, its
    // values taken in field order: brief, preferences, obs_count. The null name must read as
    // absent, and the integer 1 as a float score.
    auto state = qum::read_disk_state(R"({"users": {
        "a": {"brief": {"name": null, "style": {"formality": 1, "energy": 0, "terseness": 0.5, "emoji_use": 0}},
              "preferences": {}, "obs_count": 3},
        "a": {"brief": {"name": null, "style": {"formality": 1, "energy": 0, "terseness": 0.5, "emoji_use": 0}},
              "preferences": {"expertise": {"rust": "expert"}}, "obs_count": 4},
        "b": [{}, {}, 0]}})");
    ASSERT_TRUE(state) << state.error().display();
    ASSERT_EQ(state->users.size(), 2U);
    const auto& a = state->users.at("a");
    // The count is 4, from the second "a": records under one key are replaced, not added up to 7.
    EXPECT_EQ(a.obs_count, 4U);
    EXPECT_FALSE(a.brief.name.has_value());
    EXPECT_EQ(a.brief.style.formality, 1.0F);
    EXPECT_EQ(a.preferences.expertise.at("rust"), qum::ExpertiseLevel::Expert);
    // Empty objects and a zero count must equal a default record, so each omitted member falls
    // back to its default.
    EXPECT_EQ(state->users.at("b"), qum::UserRecord{});
}

// Compares whole strings, so indentation, member order, commas and the missing final newline are
// all fixed here.
TEST(DiskStateTest, WriterBytesFollowTheFileLayout) {
    qum::DiskState state;
    qum::UserRecord record;
    // The quotes here and the line break in the summary check escaping: both must come out as
    // backslash sequences inside the JSON string.
    record.brief.name = "Ana \"A\"";
    record.brief.summary = "line\nbreak";
    // One third needs eight digits, 0.33333334, to read back as the same float; going through
    // double would print more. The whole numbers check the added ".0".
    record.brief.style = {1.0F, 0.25F, 1.0F / 3.0F, 0.0F};
    record.brief.last_observed_ts = -5;
    record.brief.dialectic.push_back({"pref", "editor", "vim", 0.9F, 4});
    record.preferences.expertise["rust"] = qum::ExpertiseLevel::Expert;
    // Added after "rust" but expected before it, as the file lists domains in key order and not in
    // order of insertion.
    record.preferences.expertise["go"] = qum::ExpertiseLevel::Novice;
    record.preferences.tags["rust.last_outcome"] = "rejected";
    record.obs_count = 7;
    state.users["default"] = record;
    // A default record covers the other branches: no `name` line at all, and empty containers
    // closed on the line they open.
    state.users["empty"] = qum::UserRecord{};

    const std::string expected = R"({
  "users": {
    "default": {
      "brief": {
        "name": "Ana \"A\"",
        "summary": "line\nbreak",
        "style": {
          "formality": 1.0,
          "energy": 0.25,
          "terseness": 0.33333334,
          "emoji_use": 0.0
        },
        "last_observed_ts": -5,
        "dialectic": [
          {
            "kind": "pref",
            "subject": "editor",
            "value": "vim",
            "confidence": 0.9,
            "evidence_count": 4
          }
        ]
      },
      "preferences": {
        "expertise": {
          "go": "novice",
          "rust": "expert"
        },
        "tags": {
          "rust.last_outcome": "rejected"
        }
      },
      "obs_count": 7
    },
    "empty": {
      "brief": {
        "summary": "",
        "style": {
          "formality": 0.0,
          "energy": 0.0,
          "terseness": 0.0,
          "emoji_use": 0.0
        },
        "last_observed_ts": 0,
        "dialectic": []
      },
      "preferences": {
        "expertise": {},
        "tags": {}
      },
      "obs_count": 0
    }
  }
})";
    const std::string written = qum::write_disk_state(state);
    EXPECT_EQ(written, expected);
    // The records alone give the same bytes, whatever room is reserved.
    EXPECT_EQ(qum::write_users(state.users), expected);
    // Three bytes are far too few for this text, so the string has to grow while it is written.
    EXPECT_EQ(qum::write_users(state.users, 3), expected);
    auto back = qum::read_disk_state(written);
    ASSERT_TRUE(back) << back.error().display();
    // Equality includes the float scores, so it holds only if each one is written with enough
    // digits to be restored exactly.
    EXPECT_EQ(*back, state);
}

TEST(DiskStateTest, ScoresTakeTheShortestFloatForm) {
    EXPECT_EQ(qum::format_score(1.0F), "1.0");
    EXPECT_EQ(qum::format_score(0.1F), "0.1");
    // The exponent form wins because it is shorter: five characters against nine for 0.0000001. It
    // gets no ".0", as the `e` already marks it as a float.
    EXPECT_EQ(qum::format_score(1e-7F), "1e-07");
    EXPECT_EQ(qum::format_score(std::numeric_limits<float>::quiet_NaN()), "null");
    EXPECT_EQ(qum::format_score(-std::numeric_limits<float>::infinity()), "null");
}

} // namespace
