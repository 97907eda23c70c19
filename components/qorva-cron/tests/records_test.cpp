/*
 * Pins down the JSON forms of cron jobs, the jobs document and fire records, along with timestamps
 * and error texts. Most tests write a value and compare the exact text, or read a text and compare
 * the value or the error message. The document tests cover both the strict reading and the lenient
 * one, which saves what it can from a list with unreadable entries. slash_job supplies the plain
 * job that several of them start from.
 */
#include <qorva_cron/records.hpp>

#include <qorva_base/log.hpp>
#include <qorva_json/record.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qorva_cron {
namespace {
namespace records_test {

// Dereferences unchecked, so only valid timestamps may be passed.
Timestamp at(std::string_view text) { return *parse_timestamp(text); }

// Leaves last_fired and last_result unset, which makes it the baseline for how absent values are
// written.
CronJob slash_job(std::string id) {
    CronJob job;
    job.id = std::move(id);
    job.expression = "0 9 * * *";
    job.target = SlashTarget{"/status"};
    job.enabled = true;
    job.created_at = at("2026-01-01T00:00:00Z");
    return job;
}

// The two empty values are written differently: last_fired stays as null, while last_result is
// left out altogether. Member order is part of the comparison.
TEST(CronJobRecord, WritesItsMembersInOrderWithNullLastFiredAndNoResult) {
    EXPECT_EQ(qorva_json::write(slash_job("a")),
              R"({"id":"a","expression":"0 9 * * *","target":{"kind":"slash","command":"/status"},)"
              R"("enabled":true,"created_at":"2026-01-01T00:00:00Z","last_fired":null})");
    CronJob fired = slash_job("b");
    fired.target = SkillTarget{"hello", nullptr};
    // The +00:00 offset comes back as Z and the half second as three digits, .500.
    fired.last_fired = at("2026-01-02T09:00:00.5+00:00");
    fired.last_result = CronFireSuccess{12};
    EXPECT_EQ(qorva_json::write(fired),
              R"({"id":"b","expression":"0 9 * * *","target":{"kind":"skill","name":"hello","args":null},)"
              R"("enabled":true,"created_at":"2026-01-01T00:00:00Z","last_fired":"2026-01-02T09:00:00.500Z",)"
              R"("last_result":{"outcome":"success","duration_ms":12}})");
}

TEST(CronJobRecord, ReadingRules) {
    // Holds neither enabled nor target, so each row adds its own and can leave one out or repeat
    // it.
    const std::string base = R"("id":"a","expression":"0 9 * * *","created_at":"2026-01-01T00:00:00Z")";
    struct Case {
        std::string text;
        std::string expected; // the job written back, or the error's message
    };
    const std::string slash_back =
        R"({"id":"a","expression":"0 9 * * *","target":{"kind":"slash","command":"/s"},"enabled":true,)"
        R"("created_at":"2026-01-01T00:00:00Z","last_fired":null})";
    // Repeats are judged by where they stand: enabled given twice in the job is an error, while
    // command given twice inside the target takes the last value. The array form goes by position:
    // id, expression, target, enabled, created_at, last_fired, last_result. Six elements are
    // enough because only the result is missing; four are refused, and the message names the full
    // seven.
    const std::vector<Case> cases = {
        {"{" + base + R"(,"enabled":true,"target":{"kind":"slash","command":"/s"}})", slash_back},
        // `type` stands in for `kind` and is written back as `kind`.
        {"{" + base + R"(,"enabled":true,"target":{"type":"slash","command":"/s"}})", slash_back},
        // Both: `kind` counts, `type` is an unknown member and dropped.
        {"{" + base + R"(,"enabled":true,"target":{"kind":"slash","type":"skill","command":"/s"}})",
         slash_back},
        // A repeated member inside a target: the last one counts.
        {"{" + base + R"(,"enabled":true,"target":{"kind":"slash","command":"/x","command":"/s"}})",
         slash_back},
        {"{" + base + R"(,"enabled":true,"last_fired":null,"last_result":null,"target":{"kind":"slash","command":"/s"}})",
         slash_back},
        {"{" + base + R"(,"target":{"kind":"slash","command":"/s"}})", "missing field `enabled`"},
        {"{" + base + R"(,"enabled":true,"enabled":true,"target":{"kind":"slash","command":"/s"}})",
         "duplicate field `enabled`"},
        {"{" + base + R"(,"enabled":true,"target":{"kind":"cron","command":"/s"}})",
         "unknown variant `cron`, expected one of `slash`, `channel`, `skill`"},
        {"{" + base + R"(,"enabled":true,"target":{"command":"/s"}})", "missing field `kind`"},
        {"{" + base + R"(,"enabled":true,"target":{"kind":"channel","channel_name":"team","channel":"x"}})",
         "missing field `text`"},
        {"{" + base + R"(,"enabled":true,"target":{"kind":"slash","command":"/s"},"last_result":{"outcome":"success"}})",
         "missing field `duration_ms`"},
        {"{" + base + R"(,"enabled":true,"target":{"kind":"slash","command":"/s"},"last_result":{"outcome":"success","duration_ms":-1}})",
         "invalid value: integer `-1`, expected u64"},
        // The array form, last_result left off the end.
        {R"(["a","0 9 * * *",["slash","/s"],true,"2026-01-01T00:00:00Z",null])", slash_back},
        {R"(["a","0 9 * * *",["slash","/s"],true])", "invalid length 4, expected struct CronJob with 7 elements"},
    };
    for (const auto& c : cases) {
        // One expected column serves both results. A job that was read is written again, so
        // differently spelled inputs can share slash_back; a refused one is compared by its
        // message.
        auto job = qorva_json::read<CronJob>(c.text);
        if (job) {
            EXPECT_EQ(qorva_json::write(*job), c.expected) << c.text;
        } else {
            EXPECT_EQ(job.error().message(), c.expected) << c.text;
        }
    }
}

TEST(CronJobRecord, OutcomesAndSkillArguments) {
    const std::string head =
        R"({"id":"a","expression":"* * * * *","enabled":false,"created_at":"2026-01-01T00:00:00Z",)";
    // Two losses on reading are expected: absent args become null, and the message beside no_sink
    // is dropped, so the outcome equals a CronFireNoSink without a reason.
    auto job = qorva_json::read<CronJob>(
        head + R"("target":{"kind":"skill","name":"s"},"last_result":{"outcome":"no_sink","message":"x"}})");
    ASSERT_TRUE(job) << job.error().display();
    EXPECT_EQ(job->target, (TargetRepr{SkillTarget{"s", nullptr}}));
    EXPECT_EQ(job->last_result, (std::optional<CronFireOutcome>{CronFireNoSink{}}));
    // Arguments may be any JSON value, not just an object, and are kept as given.
    auto array_args = qorva_json::read<CronJob>(
        head + R"("target":{"kind":"skill","name":"s","args":[1,"x"]}})");
    ASSERT_TRUE(array_args);
    EXPECT_EQ(std::get<SkillTarget>(array_args->target).args, nlohmann::json::parse(R"([1,"x"])"));
}

TEST(Timestamps, OffsetsBecomeUtcAndFractionsKeepTheirShortestExactForm) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    // Fractions are written in groups of three digits, as few as hold the value exactly: .5
    // becomes .500, a microsecond takes six digits, a nanosecond nine, and .000 disappears.
    const Case cases[] = {
        {"2026-03-01T10:00:00+02:00", "2026-03-01T08:00:00Z"},
        {"2026-03-01T10:00:00.5Z", "2026-03-01T10:00:00.500Z"},
        {"2026-03-01T10:00:00.000001Z", "2026-03-01T10:00:00.000001Z"},
        {"2026-03-01T10:00:00.000000001Z", "2026-03-01T10:00:00.000000001Z"},
        {"2026-03-01T10:00:00.000Z", "2026-03-01T10:00:00Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_timestamp(at(c.in)), c.out) << c.in;
    // The whole text must be the timestamp; a valid start followed by more is refused.
    EXPECT_FALSE(parse_timestamp("2026-03-01T10:00:00Z tail"));
}

TEST(JobsDocument, StrictReadingKeepsTheTag) {
    // The unknown member "other" does not make the reading fail or cost the document its tag,
    // which is returned as found.
    auto doc = read_jobs_document(R"({"integrity":"ab","jobs":[],"other":1})");
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->integrity, std::optional<std::string>("ab"));
    auto untagged = read_jobs_document(R"({"jobs":[]})");
    ASSERT_TRUE(untagged);
    EXPECT_EQ(untagged->integrity, std::nullopt);
}

TEST(JobsDocument, LenientReadingDropsUnreadableEntriesKeepsOrderAndNoTag) {
    // Must exist before the document is read, or the skipped entry's log record would be missed.
    qorva_base::LogCapture capture;
    const std::string good_a = qorva_json::write(slash_job("a"));
    const std::string good_b = qorva_json::write(slash_job("b"));
    // Without `enabled`, and a job with a member given twice (last one counts leniently).
    const std::string bad = R"({"id":"x","expression":"* * * * *","target":{"kind":"slash","command":"/x"},"created_at":"2026-01-01T00:00:00Z"})";
    const std::string twice = R"({"id":"c","id":"d","expression":"* * * * *","enabled":true,"target":{"kind":"slash","command":"/x"},"created_at":"2026-01-01T00:00:00Z"})";
    // Entries go in as a, bad, twice, b and come out as a, d, b. The second id of `twice` wins
    // here, although a member given twice is an error when a job is read on its own.
    auto doc = read_jobs_document(R"({"integrity":"ff","jobs":[)" + good_a + "," + bad + "," + twice + "," +
                                  good_b + "]}");
    ASSERT_TRUE(doc) << doc.error().display();
    ASSERT_EQ(doc->jobs.size(), 3u);
    EXPECT_EQ(doc->jobs[0].id, "a");
    EXPECT_EQ(doc->jobs[1].id, "d");
    EXPECT_EQ(doc->jobs[2].id, "b");
    // The text carried the tag "ff", but a lenient reading returns none, so callers see the same
    // as for an untagged document.
    EXPECT_EQ(doc->integrity, std::nullopt);
    const auto events = capture.records_for("qorva_cron::store");
    // Exactly one record: `bad` is logged with the strict reader's message, while `twice` is taken
    // without a word.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, qorva_base::LogLevel::Debug);
    EXPECT_EQ(events[0].message, "skipping incompatible job entry (Desktop-app schema?)");
    EXPECT_EQ(events[0].fields.at(0).first, "error");
    EXPECT_EQ(events[0].fields.at(0).second, qorva_base::LogValue("missing field `enabled`"));
}

TEST(JobsDocument, EmptyObjectAndUnreadableTexts) {
    auto empty = read_jobs_document("{}");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->jobs.empty());
    // Four ways to fail as a whole: text after the document, no JSON at all, jobs that is not a
    // list, and a top level that is not an object. Lenient reading rescues single entries, not
    // these.
    for (std::string_view text : {R"({"jobs":[]} x)", "nope", R"({"jobs":5})", "7"}) {
        auto doc = read_jobs_document(text);
        ASSERT_FALSE(doc) << text;
        EXPECT_EQ(doc.error().kind(), CronError::Kind::Serde) << text;
        // Only the prefix is checked, which leaves the detail after it free to change.
        EXPECT_TRUE(doc.error().display().starts_with("serde error: ")) << doc.error().display();
    }
}

TEST(JobsDocument, PrettyFormHasJobsThenIntegrityAndNoFinalLineFeed) {
    // An absent tag is left out rather than written as null, and an empty list stays on one line.
    EXPECT_EQ(write_jobs_document(JobsFile{{}, std::nullopt}), "{\n  \"jobs\": []\n}");
    EXPECT_EQ(write_jobs_document(JobsFile{{slash_job("a")}, "00ff"}),
              "{\n  \"jobs\": [\n    {\n      \"id\": \"a\",\n      \"expression\": \"0 9 * * *\",\n"
              "      \"target\": {\n        \"kind\": \"slash\",\n        \"command\": \"/status\"\n"
              "      },\n      \"enabled\": true,\n      \"created_at\": \"2026-01-01T00:00:00Z\",\n"
              "      \"last_fired\": null\n    }\n  ],\n  \"integrity\": \"00ff\"\n}");
}

// Each factory puts its own prefix before the text it is given; for job_not_found that text is the
// id.
TEST(CronErrorDisplay, EveryKind) {
    EXPECT_EQ(CronError::invalid_expression("x").display(), "invalid cron expression: x");
    EXPECT_EQ(CronError::job_not_found("id1").display(), "job not found: id1");
    EXPECT_EQ(CronError::io("e").display(), "io error: e");
    EXPECT_EQ(CronError::serde("e").display(), "serde error: e");
    EXPECT_EQ(CronError::dispatch("e").display(), "dispatch error: e");
    EXPECT_EQ(CronError::store("e").display(), "store error: e");
}

TEST(CronFireRecordLine, CompactWithNestedOutcome) {
    CronFireRecord record{"a", at("2026-01-01T09:00:00Z"), CronFireError{"boom"}};
    // The outer outcome member holds an object whose own outcome member is the tag, so the name
    // appears twice, one level apart.
    EXPECT_EQ(qorva_json::write(record),
              R"({"job_id":"a","fired_at":"2026-01-01T09:00:00Z","outcome":{"outcome":"error","message":"boom"}})");
}

} // namespace records_test
} // namespace
} // namespace qorva_cron
