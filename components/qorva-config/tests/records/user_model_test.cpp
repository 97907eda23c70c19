/*
 * Checks the readers for user records and cron fire outcomes with tables of JSON text and exact
 * results. Success rows compare the whole value read, failure rows the whole message with its
 * position. The tables rest on one distinction: a map with free keys lets a later duplicate win,
 * while a record with fixed fields refuses one. A small record defined near the end carries an
 * outcome as a field and is written and read back.
 */
#include <qorva_config/records/cron.hpp>
#include <qorva_config/records/user_model.hpp>

#include <qorva_json/record.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {
namespace user_model_test {

using namespace qorva_config;

template <class T>
std::string outcome(const qorva_json::Result<T>& result) {
    return result ? std::string("ok") : result.error().display();
}

/// One user record "u" around `record`.
std::string users(const std::string& record) { return R"({"u":)" + record + "}"; }

TEST(UserModelReaders, Records) {
    struct Case {
        std::string name;
        std::string text;
        UserRecord expected;
    };
    // Stays as constructed, so the rows compared with it show that absent members leave the type's
    // own defaults.
    UserRecord defaults;
    UserRecord full;
    full.brief.name = "Ada";
    full.brief.summary = "writes C++";
    // These fractions are exact in binary, so the floats can be compared with == and need no
    // tolerance.
    full.brief.style = UserStyle{0.5F, 1.0F, 0.25F, 0.0F};
    // The smallest 64-bit value is written as a subtraction because 9223372036854775808 alone does
    // not fit a signed 64-bit literal.
    full.brief.last_observed_ts = -9223372036854775807 - 1;
    full.brief.dialectic = {DialecticInference{"pref", "tabs", "never", 0.75F, 4294967295u}};
    full.preferences.expertise = {{"cmake", ExpertiseLevel::Expert}, {"rust", ExpertiseLevel::Novice}};
    full.preferences.tags = {{"tz", "UTC"}};
    full.obs_count = 18446744073709551615u;
    // The last two rows give the same full record as objects and as arrays, so array positions
    // must follow the field order; for style that is formality, energy, terseness, emoji_use. An
    // expertise level may be a plain string or a one-member object holding null, as in
    // {"expert":null}. Whole numbers are accepted for the float fields.
    const std::vector<Case> cases = {
        {"empty brief and preferences", users(R"({"brief":{},"preferences":{},"obs_count":0})"), defaults},
        {"another key of any name", users(R"({"brief":{},"extra":[{"deep":1}],"preferences":{},"obs_count":0})"),
         defaults},
        {"name null", users(R"({"brief":{"name":null},"preferences":{},"obs_count":0})"), defaults},
        {"array forms with defaults", users(R"([[],[],0])"), defaults},
        {"everything, keys in any order",
         users(R"({"obs_count":18446744073709551615,"preferences":{"tags":{"tz":"UTC"},
           "expertise":{"rust":"novice","cmake":{"expert":null}}},"brief":{"dialectic":[["pref","tabs","never",0.75,4294967295]],
           "last_observed_ts":-9223372036854775808,"style":{"emoji_use":0,"terseness":0.25,"energy":1,"formality":0.5},
           "summary":"writes C++","name":"Ada"}})"),
         full},
        {"a brief in the array form", users(R"({"brief":["Ada","writes C++",[0.5,1,0.25,0],-9223372036854775808,
           [{"kind":"pref","subject":"tabs","value":"never","confidence":0.75,"evidence_count":4294967295}]],
           "preferences":[{"cmake":"expert","rust":"novice"},{"tz":"UTC"}],"obs_count":18446744073709551615})"),
         full},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qorva_json::TextSource source(c.text);
        auto read = read_user_records(source);
        // Stops the test on a failed read, because the next line dereferences the result.
        ASSERT_TRUE(read.has_value()) << read.error().display();
        EXPECT_EQ(*read, (std::map<std::string, UserRecord>{{"u", c.expected}}));
    }

    // User names are map keys, so the second a replaces the first and obs_count 2 remains.
    qorva_json::TextSource twice(R"({"a":{"brief":{},"preferences":{},"obs_count":1},
                                     "a":{"brief":{},"preferences":{},"obs_count":2}})");
    EXPECT_EQ(read_user_records(twice).value().at("a").obs_count, 2u);
}

TEST(UserModelReaders, Errors) {
    struct Case {
        std::string text;
        std::string message;
    };
    // Columns include the five characters that users() puts in front: the colon after the unknown
    // key x is at 14 in the record and at 19 in the message. Strictness differs by level: the
    // record itself skips unknown members, while brief and preferences refuse them. summary may be
    // absent but not null, unlike name. 1e3 is refused for an integer field because the exponent
    // makes it a floating point number, shown as 1000.0.
    const std::vector<Case> cases = {
        {users(R"({"brief":{"x":1},"preferences":{},"obs_count":0})"),
         "unknown field `x`, expected one of `name`, `summary`, `style`, `last_observed_ts`, `dialectic` at line 1 "
         "column 19"},
        {users(R"({"brief":{"style":{"formality":1,"energy":0,"terseness":0}},"preferences":{},"obs_count":0})"),
         "missing field `emoji_use` at line 1 column 63"},
        {users(R"([{},{}])"), "invalid length 2, expected struct UserRecord with 3 elements at line 1 column 12"},
        {users(R"({"brief":{},"preferences":{},"obs_count":-1})"),
         "invalid value: integer `-1`, expected u64 at line 1 column 48"},
        {users(R"({"brief":{},"preferences":{},"obs_count":1.5})"),
         "invalid type: floating point `1.5`, expected u64 at line 1 column 49"},
        {users(R"({"brief":{"dialectic":[["k","s","v",0.5,4294967296]]},"preferences":{},"obs_count":0})"),
         "invalid value: integer `4294967296`, expected u32 at line 1 column 55"},
        {users(R"({"brief":{},"preferences":{"expertise":{"a":"Expert"}},"obs_count":0})"),
         "unknown variant `Expert`, expected one of `novice`, `intermediate`, `expert` at line 1 column 57"},
        {users(R"({"brief":[null,"s",[1,2,3,4],5,[],6],"preferences":[],"obs_count":0})"),
         "trailing characters at line 1 column 40"},
        {users(R"({"brief":{"summary":null},"preferences":{},"obs_count":0})"),
         "invalid type: null, expected a string at line 1 column 29"},
        {users(R"({"brief":{},"preferences":{"moods":{}},"obs_count":0})"),
         "unknown field `moods`, expected `expertise` or `tags` at line 1 column 40"},
        {users(R"({"brief":{"last_observed_ts":1e3},"preferences":{},"obs_count":0})"),
         "invalid type: floating point `1000.0`, expected i64 at line 1 column 37"},
        {users(R"({"brief":{},"obs_count":0,"obs_count":1,"preferences":{}})"),
         "duplicate field `obs_count` at line 1 column 43"},
        {users(R"({"brief":{"dialectic":{}},"preferences":{},"obs_count":0})"),
         "invalid type: map, expected a sequence at line 1 column 28"},
        {R"([])", "invalid type: sequence, expected a map at line 1 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        qorva_json::TextSource source(c.text);
        EXPECT_EQ(outcome(read_user_records(source)), c.message);
    }
}

// Each reader also works on a text of its own, and columns then count from that value: the 5 in
// {"x":5} is at column 6.
TEST(UserModelReaders, InnerReaders) {
    qorva_json::TextSource style("[1, 2, 3, 4]");
    EXPECT_EQ(read_user_style(style).value(), (UserStyle{1.0F, 2.0F, 3.0F, 4.0F}));
    qorva_json::TextSource brief("[]");
    EXPECT_EQ(read_user_brief(brief).value(), UserBrief{});
    qorva_json::TextSource inferences(R"([{"kind":"k","subject":"s","value":"v","confidence":1,"evidence_count":2}])");
    EXPECT_EQ(read_dialectic_inferences(inferences).value(),
              (std::vector<DialecticInference>{{"k", "s", "v", 1.0F, 2}}));
    qorva_json::TextSource preferences(R"({"tags":{"a":"b","a":"c"}})");
    EXPECT_EQ(read_preferences(preferences).value().tags, (std::map<std::string, std::string>{{"a", "c"}}));
    qorva_json::TextSource expertise(R"({"x":"intermediate","y":{"novice":null}})");
    EXPECT_EQ(read_expertise_map(expertise).value(),
              (std::map<std::string, ExpertiseLevel>{{"x", ExpertiseLevel::Intermediate}, {"y", ExpertiseLevel::Novice}}));
    qorva_json::TextSource bad_level(R"({"x":5})");
    EXPECT_EQ(outcome(read_expertise_map(bad_level)), "invalid type: integer `5`, expected string or map at line 1 column 6");
}

TEST(CronFireOutcomeReader, TagsAndForms) {
    struct Case {
        std::string text;
        std::string result;
        CronFireOutcome value;
    };
    // The tag may follow the fields it selects, as in the first row. A repeated tag is caught at
    // the colon behind it, column 29, but a repeated message only at the closing brace, column 47.
    // In the array form the tag comes first and is not counted, so ["success"] has length 0.
    // no_sink ignores whatever follows its tag, where success refuses a surplus element.
    const std::vector<Case> cases = {
        {R"({"message":"m","outcome":"error"})", "ok", CronFireError{"m"}},
        {R"({"outcome":"success","duration_ms":120,"job":"x"})", "ok", CronFireSuccess{120}},
        {R"({"outcome":"no_sink","duration_ms":5})", "ok", CronFireNoSink{}},
        {R"(["success",120])", "ok", CronFireSuccess{120}},
        {R"(["error","boom"])", "ok", CronFireError{"boom"}},
        {R"(["no_sink",1,2])", "ok", CronFireNoSink{}},
        {R"(["success"])",
         "invalid length 0, expected struct variant CronFireOutcome::Success with 1 element at line 1 column 11", {}},
        {R"(["success",1,2])", "trailing characters at line 1 column 14", {}},
        {R"({"outcome":"success"})", "missing field `duration_ms` at line 1 column 21", {}},
        {R"({"x":1})", "missing field `outcome` at line 1 column 7", {}},
        {R"([])", "missing field `outcome` at line 1 column 2", {}},
        {R"("success")",
         "invalid type: string \"success\", expected internally tagged enum CronFireOutcome at line 1 column 9", {}},
        {R"({"outcome":"Success"})",
         "unknown variant `Success`, expected one of `success`, `error`, `no_sink` at line 1 column 20", {}},
        {R"({"outcome":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 12", {}},
        {R"({"outcome":"error","outcome":"error","message":"m"})", "duplicate field `outcome` at line 1 column 29", {}},
        {R"({"outcome":"error","message":"a","message":"b"})", "duplicate field `message` at line 1 column 47", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        qorva_json::TextSource source(c.text);
        auto read = read_cron_fire_outcome(source);
        EXPECT_EQ(outcome(read), c.result);
        // Failing rows hold a default-made value that means nothing, so it is compared only after
        // a successful read.
        if (read) {
            EXPECT_EQ(*read, c.value);
        }
    }
}

/// A fire-history line reads its outcome through the field codec.
struct CronFireRecord {
    std::string job_id;
    std::string fired_at;
    CronFireOutcome outcome;
    // Unlike the two strings, outcome is registered with a codec object, and that codec serves
    // both directions: the test below writes through it and reads back. The keys are written in
    // the order of registration.
    static const qorva_json::Record<CronFireRecord>& record() {
        static const auto r = qorva_json::Record<CronFireRecord>("CronFireRecord")
                                  .required("job_id", &CronFireRecord::job_id)
                                  .required("fired_at", &CronFireRecord::fired_at)
                                  .required("outcome", &CronFireRecord::outcome, CronFireOutcomeCodec{});
        return r;
    }
};

TEST(CronFireOutcomeReader, InsideAHistoryLine) {
    CronFireRecord line{"j1", "2026-01-01T00:00:00Z", CronFireSuccess{7}};
    const std::string text = qorva_json::write(line);
    // The key outcome appears twice at different depths: the outer one is the record's field, the
    // inner one the tag, written ahead of duration_ms.
    EXPECT_EQ(text, R"({"job_id":"j1","fired_at":"2026-01-01T00:00:00Z","outcome":{"outcome":"success","duration_ms":7}})");
    // Reading the written text back must give an equal outcome, so writer and reader cannot drift
    // apart unnoticed.
    auto back = qorva_json::read<CronFireRecord>(text);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(back->outcome, line.outcome);
}

} // namespace user_model_test
} // namespace
