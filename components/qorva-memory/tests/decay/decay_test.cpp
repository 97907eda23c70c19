/*
 * Checks the pass that lowers episode scores with age and archives old rows, and the scheduler
 * that runs it. A test seeds rows straight into a tier's database, calls decay_pass on the store's
 * router, then reads back the rows or the change log. The expected score is exp(-age / 7 days),
 * and a row of 30 days or more becomes archived. Ages are exact because seeded times are offsets
 * from the fake clock's start.
 */
#include <qorva_memory/decay/decay.hpp>

#include "store_support.hpp"

#include <qorva_base/log.hpp>
#include <qorva_runtime/pool.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <fmt/format.h>

namespace qorva_memory {
namespace {
namespace decay_test {

using testing::Inspector;
using testing::TestStore;

constexpr std::int64_t now = 1767225600; // the fake clock's start
constexpr std::int64_t day = 86400;

// Writes the row by SQL, past the store, so that a test can choose the starting score or put a
// tier name into a database it does not belong to.
void seed(const std::filesystem::path& db_path, std::string_view id, std::string_view tier,
          std::int64_t ts, std::string_view status = "active", double score = 1.0) {
    Inspector db(db_path);
    db.exec(fmt::format("INSERT INTO episodes (id, tier, ts, episode_type, summary, source, "
                        "source_product, decay_score, status) VALUES ('{}', '{}', {}, 'note', "
                        "'s', 'main-agent', 'qorva-agent', {}, '{}')",
                        id, tier, ts, score, status));
}

// Gives "score|status", or an empty string when no row has the id. SQL rounds the score to eight
// decimals, so it compares as text with fmt's {:.8f}.
std::string row_of(const std::filesystem::path& db_path, std::string_view id) {
    Inspector db(db_path);
    auto rows = db.rows(fmt::format(
        "SELECT printf('%.8f', decay_score), status FROM episodes WHERE id = '{}'", id));
    return rows.empty() ? std::string() : rows[0];
}

TEST(DecayPass, ScoresAndArchivesByAgeAlone) {
    TestStore store;
    const auto a = "0190f3a4-1b2c-7d3e-8f40-000000000001";
    const auto b = "0190f3a4-1b2c-7d3e-8f40-000000000002";
    seed(store.project_db(), "seven-days", "project", now - 7 * day);
    seed(store.project_db(), a, "project", now - 30 * day);            // exactly 30 days
    // One second short of the limit, which is inclusive: the row above is archived and this one
    // stays active.
    seed(store.project_db(), "almost-thirty", "project", now - 30 * day + 1);
    // A time ahead of the clock counts as age 0; otherwise the score would be exp(100 / 604800),
    // about 1.000165. Starting at 0.2 shows that the row is written.
    seed(store.project_db(), "future", "project", now + 100, "active", 0.2);
    seed(store.project_db(), "not-a-uuid", "project", now - 40 * day);
    seed(store.project_db(), "old-archive", "project", now - 90 * day, "archived", 0.5);
    seed(store.project_db(), "wrong-tier", "global", now - 7 * day);   // not a project row
    seed(store.session_db(), b, "session", now - 31 * day);
    seed(store.global_db(), "global-stray", "session", now - 7 * day); // a session row in global

    auto count = decay_pass(*store.router);
    ASSERT_TRUE(count) << count.error().display();
    // Nine rows are seeded; the archived one and the two whose tier does not fit their database
    // are neither counted nor changed.
    EXPECT_EQ(*count, 6u);
    EXPECT_EQ(row_of(store.project_db(), "seven-days"), "0.36787944|active");
    EXPECT_EQ(row_of(store.project_db(), a), fmt::format("{:.8f}|archived", std::exp(-30.0 / 7.0)));
    EXPECT_EQ(row_of(store.project_db(), "almost-thirty"),
              fmt::format("{:.8f}|active", std::exp((30.0 - 1.0 / 86400.0) / -7.0)));
    EXPECT_EQ(row_of(store.project_db(), "future"), "1.00000000|active");
    EXPECT_EQ(row_of(store.project_db(), "not-a-uuid"),
              fmt::format("{:.8f}|archived", std::exp(-40.0 / 7.0)));
    EXPECT_EQ(row_of(store.project_db(), "old-archive"), "0.50000000|archived");
    EXPECT_EQ(row_of(store.project_db(), "wrong-tier"), "1.00000000|active");
    EXPECT_EQ(row_of(store.global_db(), "global-stray"), "1.00000000|active");
    EXPECT_EQ(row_of(store.session_db(), b), fmt::format("{:.8f}|archived", std::exp(-31.0 / 7.0)));

    // Archived rows with a UUID id get a change-log line; the one without does not.
    const auto project_lines = testing::file_lines(store.changelog("project"));
    ASSERT_EQ(project_lines.size(), 1u);
    const auto line = nlohmann::json::parse(project_lines[0]);
    EXPECT_EQ(line.at("op"), "decay_archive");
    EXPECT_EQ(line.at("target_id"), a);
    EXPECT_EQ(line.at("seq"), 1);
    EXPECT_DOUBLE_EQ(line.at("payload").at("new_score").get<double>(), std::exp(-30.0 / 7.0));
    EXPECT_EQ(testing::file_lines(store.changelog("session")).size(), 1u);
}

// The 602 odd numbers get an age of 7 days and the 601 even ones 31 days, which gives the two
// scores exp(-1) and exp(-31 / 7). A row the pass missed would change the counts or form a third
// group.
TEST(DecayPass, EveryRowOfALargeTierIsRescoredAcrossItsCommits) {
    TestStore store;
    Inspector(store.project_db())
        .exec(fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1203) "
                          "INSERT INTO episodes (id, tier, ts, episode_type, summary, source, source_product) "
                          "SELECT 'e' || i, 'project', CASE WHEN i % 2 THEN {} ELSE {} END, 'note', 's', 'm', 'p' FROM n",
                          now - 7 * day, now - 31 * day));
    auto count = decay_pass(*store.router);
    ASSERT_TRUE(count) << count.error().display();
    EXPECT_EQ(*count, 1203u);
    EXPECT_EQ(Inspector(store.project_db())
                  .rows("SELECT status, printf('%.8f', decay_score), COUNT(*) FROM episodes GROUP BY 1, 2 ORDER BY 1"),
              (std::vector<std::string>{"active|0.36787944|602", "archived|0.01193152|601"}));
}

TEST(DecayPass, AScoreThatStandsIsLeftAndALimitedPassWritesTheArchivedAndTheStalestFirst) {
    TestStore store;
    const auto db = store.project_db();
    // Only 0.5 % above the exact score (0.36972 against 0.36788), close enough for the pass to
    // leave it.
    seed(db, "standing", "project", now - 7 * day, "active", std::exp(-1.0) * 1.005);
    seed(db, "stale", "project", now - 7 * day, "active", 0.9);
    seed(db, "staler", "project", now - 14 * day, "active", 0.9);
    // Its score is off by less than 0.01, against 0.53 for stale and 0.76 for staler, yet it takes
    // one of the two writes, since archiving comes first.
    seed(db, "old", "project", now - 31 * day, "active", 0.02);
    auto limited = decay_pass(*store.router, 2);
    ASSERT_TRUE(limited) << limited.error().display();
    EXPECT_EQ(*limited, 3u); // the standing one, and the two written
    EXPECT_EQ(row_of(db, "standing"), fmt::format("{:.8f}|active", std::exp(-1.0) * 1.005));
    EXPECT_EQ(row_of(db, "old"), fmt::format("{:.8f}|archived", std::exp(-31.0 / 7.0)));
    EXPECT_EQ(row_of(db, "staler"), fmt::format("{:.8f}|active", std::exp(-2.0)));
    EXPECT_EQ(row_of(db, "stale"), "0.90000000|active");
    // The next pass writes what is left.
    auto rest = decay_pass(*store.router);
    ASSERT_TRUE(rest) << rest.error().display();
    // The row archived above is out of the count now; the three active rows are counted, with or
    // without a write.
    EXPECT_EQ(*rest, 3u);
    EXPECT_EQ(row_of(db, "stale"), fmt::format("{:.8f}|active", std::exp(-1.0)));
}

TEST(DecayPass, EmptyDatabasesAndAMissingSessionTier) {
    TestStore empty;
    EXPECT_EQ(decay_pass(*empty.router), 0u);
    TestStore no_session(TestStore::Tiers::NoSession);
    seed(no_session.global_db(), "g", "global", now - 7 * day);
    EXPECT_EQ(decay_pass(*no_session.router), 1u);
}

TEST(DecayPass, ADatabaseFailureEndsThePass) {
    TestStore store;
    seed(store.project_db(), "p", "project", now);
    // Unlike a missing tier, which is skipped, a tier whose table is gone fails the pass: the
    // caller gets SQLite's message behind a prefix instead of a count.
    Inspector(store.project_db()).exec("DROP TABLE episodes");
    auto failed = decay_pass(*store.router);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "memory DB: no such table: episodes");
}

TEST(DecayScheduler, AZeroPeriodStartsNothingAndSaysSo) {
    qorva_base::LogCapture capture;
    TestStore store;
    TracedMemory memory(store.router, store.observers);
    qorva_runtime::Runtime runtime;
    EXPECT_FALSE(spawn_decay_scheduler(memory, std::chrono::seconds(0), runtime));
    const auto records = capture.records_for("qorva_memory::decay");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "memory.decay_interval_secs is 0; decay scheduler not started");
    // A memory with no router behind it gives the scheduler nothing to work on, so even a valid
    // period starts no task.
    TracedMemory other(std::make_shared<NullMemory>(), nullptr);
    EXPECT_FALSE(spawn_decay_scheduler(other, std::chrono::seconds(1), runtime));
}

TEST(DecayScheduler, RunsAPassOnePeriodAfterTheStart) {
    TestStore store;
    // The id must be a UUID: the loop below waits for a change-log line, and a row with another id
    // is archived without one.
    seed(store.project_db(), "0190f3a4-1b2c-7d3e-8f40-000000000009", "project", now - 40 * day);
    TracedMemory memory(store.router, store.observers);
    qorva_runtime::Runtime runtime;
    auto task = spawn_decay_scheduler(memory, std::chrono::seconds(1), runtime);
    ASSERT_TRUE(task);
    // Waits for the change-log line the first pass writes (bounded by the test's own limit).
    for (int i = 0; i < 1000 && testing::file_lines(store.changelog("project")).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Still one line if a second pass has run by now, since an archived row is not taken up again.
    EXPECT_EQ(testing::file_lines(store.changelog("project")).size(), 1u);
    (void)task->abort();
}

} // namespace decay_test
} // namespace
} // namespace qorva_memory
