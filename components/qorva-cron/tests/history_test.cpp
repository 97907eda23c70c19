/*
 * Checks how the history of fired jobs is read back from a file with one JSON record per line, and
 * how records are appended to it. The reading tests build files by hand from line() and compare
 * only the durations, which serve as labels for the lines that survived. The append test compares
 * the file's exact bytes instead.
 */
#include <qorva_cron/history.hpp>

#include <qorva_json/record.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qorva_cron {
namespace {

// The minute doubles as the duration, so a result list such as {9, 8} names the source lines. It
// must be a single digit, since the text already supplies the leading zero: 10 would give
// "09:010".
std::string line(std::string_view id, int minute) {
    return "{\"job_id\":\"" + std::string(id) + "\",\"fired_at\":\"2026-01-01T09:0" +
           std::to_string(minute) + ":00Z\",\"outcome\":{\"outcome\":\"success\",\"duration_ms\":" +
           std::to_string(minute) + "}}";
}

// std::get throws on any outcome other than success, so this is only for records built as
// successes.
std::vector<std::uint64_t> durations(const std::vector<CronFireRecord>& records) {
    std::vector<std::uint64_t> out;
    for (const auto& r : records) out.push_back(std::get<CronFireSuccess>(r.outcome).duration_ms);
    return out;
}

TEST(ReadCronHistory, NewestFirstCutToTheLimitSkippingUnusableLines) {
    qorva_testkit::TempDir dir("qorva-cron-history");
    // Of the lines for "a", 1, 7, 8 and 9 count: the array form, a CRLF ending, an unknown member
    // and a missing final line feed are all accepted. Dropped are 3 (trailing text), 4 (two
    // records on one line), 5 (no fired_at) and 6 (unknown outcome).
    const std::string text = line("a", 1) + "\n" + line("b", 2) + "\r\n" + line("a", 3) + " // note\n" +
                             line("a", 4) + " " + line("a", 4) + "\n" + "\n" +
                             R"({"job_id":"a","outcome":{"outcome":"success","duration_ms":5}})" "\n" +
                             R"({"job_id":"a","fired_at":"2026-01-01T09:06:00Z","outcome":{"outcome":"later"}})" "\n" +
                             R"(["a","2026-01-01T09:07:00Z",{"outcome":"success","duration_ms":7}])" "\r\n" +
                             R"({"extra":1,"job_id":"a","fired_at":"2026-01-01T09:08:00Z","outcome":{"outcome":"success","duration_ms":8}})" "\n" +
                             line("a", 9); // no final line feed
    const auto path = dir.write("history.jsonl", text);
    EXPECT_EQ(durations(read_cron_history("a", 20, path)), (std::vector<std::uint64_t>{9, 8, 7, 1}));
    // The limit keeps the newest matches, not the first ones in the file.
    EXPECT_EQ(durations(read_cron_history("a", 2, path)), (std::vector<std::uint64_t>{9, 8}));
    EXPECT_TRUE(read_cron_history("a", 0, path).empty());
    EXPECT_EQ(durations(read_cron_history("b", 5, path)), (std::vector<std::uint64_t>{2}));
    // Job ids are compared with case.
    EXPECT_TRUE(read_cron_history("A", 5, path).empty());
    EXPECT_TRUE(read_cron_history("a", 5, std::nullopt).empty());
    EXPECT_TRUE(read_cron_history("a", 5, dir.file("missing.jsonl")).empty());
    EXPECT_TRUE(read_cron_history("a", 5, dir.write("empty.jsonl", "")).empty());
}

TEST(ReadCronHistory, InvalidUtf8EndsTheHistoryThere) {
    qorva_testkit::TempDir dir("qorva-cron-history");
    // The bytes FF and FE never occur in UTF-8. Record 3 is well formed but stands after them, so
    // it is not returned, while 1 and 2 are.
    const auto path = dir.write("history.jsonl", line("a", 1) + "\n" + line("a", 2) + "\n\xff\xfe\n" + line("a", 3) + "\n");
    EXPECT_EQ(durations(read_cron_history("a", 20, path)), (std::vector<std::uint64_t>{2, 1}));
}

TEST(ReadCronHistory, AnOverlongLineIsSkippedAndTheRestRead) {
    qorva_testkit::TempDir dir("qorva-cron-history");
    // The first line is ten bytes over the limit; the record after it must still be found.
    const auto path = dir.write("history.jsonl", std::string(kMaxHistoryLineBytes + 10, 'x') + "\n" + line("a", 1) + "\n");
    EXPECT_EQ(durations(read_cron_history("a", 20, path)), (std::vector<std::uint64_t>{1}));
}

TEST(AppendFireRecord, CreatesTheDirectoryAndAppendsOneCompactLine) {
    qorva_testkit::TempDir dir("qorva-cron-history");
    const auto path = dir.file("deep/cron/history.jsonl");
    const CronFireRecord record{"a", *parse_timestamp("2026-01-01T09:00:00Z"), CronFireNoSink{}};
    append_fire_record(path, record);
    append_fire_record(path, record);
    // Without a path nothing is written, so the file ends up with two lines, not three.
    append_fire_record(std::nullopt, record);
    const std::string expected = R"({"job_id":"a","fired_at":"2026-01-01T09:00:00Z","outcome":{"outcome":"no_sink"}})" "\n";
    EXPECT_EQ(dir.read("deep/cron/history.jsonl"), expected + expected);
}

} // namespace
} // namespace qorva_cron
