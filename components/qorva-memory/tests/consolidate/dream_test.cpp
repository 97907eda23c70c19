/*
 * Checks the dream cycle, which reads the working queue and the stored episodes and writes back
 * session summaries, preference facts and staged procedures. Most tests seed episodes straight
 * into the project database with SQL, call dream_now on the router, and compare both the report's
 * counts and the rows left behind. Later tests repeat the cycle over the same store, where known
 * facts and procedures must be refreshed and not added again. The last one covers claim_dream_run,
 * which spaces the runs out by a time recorded in the project database.
 */
#include <qorva_memory/consolidate/dream.hpp>

#include "store_support.hpp"

#include <qorva_base/time.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qorva_memory {
namespace {
namespace dream_test {

using testing::Inspector;
using testing::TestStore;

constexpr std::int64_t now = 1767225600;

// Inserts episode e<n> with the time now - 100 + n, so a higher n is a later episode: n = 3 gives
// e3 at now - 97. The texts are pasted between single quotes without escaping, so none may hold a
// single quote. A session of nullopt is stored as NULL.
void seed(const TestStore& store, int n, std::string_view type, std::string_view summary,
          std::optional<std::string> session, const std::vector<std::string>& facts) {
    Inspector(store.project_db())
        .exec(fmt::format("INSERT INTO episodes (id, tier, ts, episode_type, summary, atomic_facts, "
                          "source, source_product, session_id) VALUES ('e{}', 'project', {}, '{}', "
                          "'{}', '{}', 'm', 'p', {})",
                          n, now - 100 + n, type, summary, nlohmann::json(facts).dump(),
                          session ? "'" + *session + "'" : std::string("NULL")));
}

TEST(DreamTexts, FirstWordsSummariesAndPreferences) {
    // Any run of whitespace separates words, and the result is joined with single spaces.
    EXPECT_EQ(first_words("  a  b\tc  ", 2), "a b");
    EXPECT_EQ(first_words(" \n ", 3), "");
    const std::vector<WorkingItem> items = {
        {WorkingItem::Kind::Turn, 0, "user",
         "please open the main source and then check every warning the build printed today", 0},
        {WorkingItem::Kind::Tool, 0, "Bash", "ls -la /tmp", 0}};
    // A turn is cut after 12 words, here at "build". A tool item takes the form "tool:" plus its
    // label, then a space in place of the colon.
    EXPECT_EQ(summarize_working_items(items),
              "user: please open the main source and then check every warning the build; "
              "tool:Bash ls -la /tmp");
    // The object is lowercased, loses its closing dot and gets hyphens for spaces. The verb sets
    // the confidence: 0.8 for "prefers", 0.7 for "wants".
    EXPECT_EQ(parse_preference("User prefers Dark Mode."),
              (Preference{"user", "prefers", "dark-mode", 0.8}));
    EXPECT_EQ(parse_preference("USER WANTS  Quick answers.. "),
              (Preference{"user", "wants", "quick-answers", 0.7}));
    // The text has to begin with "user", so a leading article is enough to reject it.
    EXPECT_EQ(parse_preference("The user prefers tabs"), std::nullopt);
    // Nothing is left of the object once its dots are stripped, so there is no preference.
    EXPECT_EQ(parse_preference("user prefers ..."), std::nullopt);
}

TEST(DreamCycle, EmptyStoreGivesZeroCounts) {
    TestStore store;
    auto report = store.router->dream_now();
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(*report, DreamReport{});
}

TEST(DreamCycle, SummariesPreferencesPatternsAndSequences) {
    TestStore store;
    for (int i = 0; i < 45; ++i)
        store.router->working()->push({WorkingItem::Kind::Turn, now, "user", fmt::format("item {}", i), 0});
    seed(store, 1, "fix", "User prefers Dark Mode.", std::nullopt, {});
    // This session yields Read and Edit only. "Read a.txt" counts as Read, an empty tool name is
    // skipped, a fact without the "tool:" prefix is no tool call, and the spaces before Edit are
    // dropped.
    seed(store, 2, "fix", "x", "s1", {"tool:Read a.txt", "tool:", "read a file", "tool:  Edit"});
    // Bash stands between Read and Edit, yet the session still supports Read→Edit: the tools need
    // to be in order, not adjacent. It is also the third episode of type fix, which makes
    // pattern:fix.
    seed(store, 3, "fix", "y", "s2", {"tool:Read", "tool:Bash", "tool:Edit"});
    // Gives Read→Edit its third session. Type pair itself ends with two episodes, too few for a
    // pattern.
    seed(store, 4, "pair", "z", "s3", {"tool:Read", "tool:Edit"});
    seed(store, 5, "pair", "w", std::nullopt, {});
    // Three episodes of one type would make a pattern, but session_summary is left out of that
    // count, as the procedures below show.
    seed(store, 6, "session_summary", "q", std::nullopt, {});
    seed(store, 7, "session_summary", "q", std::nullopt, {});
    seed(store, 8, "session_summary", "q", std::nullopt, {});

    auto report = store.router->dream_now();
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->summaries_written, 3u);
    EXPECT_EQ(report->facts_extracted, 1u);
    EXPECT_EQ(report->procedures_staged, 2u); // pattern:fix and seq:Read→Edit
    // The 8 seeded episodes plus the 3 summaries this same cycle wrote.
    EXPECT_EQ(report->episodes_rescored, 11u);
    Inspector db(store.project_db());
    EXPECT_EQ(db.rows("SELECT name, description, status, created_by FROM procedures ORDER BY name"),
              (std::vector<std::string>{
                  "pattern:fix|auto-crystallized from 3 episodes of type fix|staged|evolution",
                  "seq:Read\u2192Edit|auto-mined by PrefixSpan: support=3 confidence=1.000|staged|evolution"}));
    EXPECT_EQ(db.rows("SELECT subject, predicate, object, confidence FROM facts"),
              std::vector<std::string>{"user|prefers|dark-mode|0.8"});
    // The source_product test leaves out the three seeded summaries, which carry 'p'.
    EXPECT_EQ(db.rows("SELECT COUNT(*) FROM episodes WHERE episode_type = 'session_summary' AND "
                      "source_product = 'qorva-consolidate'"),
              std::vector<std::string>{"3"});
    // The cycle reads the queue without draining it; emptying it is left to compaction.
    EXPECT_EQ(store.router->working()->snapshot().size(), 45u);
}

TEST(DreamCycle, ConfidenceIsOverEverySessionWithToolSequences) {
    TestStore store;
    seed(store, 1, "a", "x", "s1", {"tool:Read", "tool:Edit"});
    seed(store, 2, "b", "x", "s2", {"tool:Read", "tool:Edit"});
    // The five episodes have five different types, so no pattern is staged and the mined sequence
    // is the only procedure row.
    seed(store, 3, "c", "x", "s3", {"tool:Read", "tool:Grep", "tool:Edit"});
    seed(store, 4, "d", "x", "s4", {"tool:Bash"});
    seed(store, 5, "e", "x", "s5", {"tool:Grep"});
    ASSERT_TRUE(store.router->dream_now());
    // Three of the five sessions with tools hold Read→Edit: 3 / 5 = 0.600. Dividing by the
    // sessions that hold Read would give 3 / 3 = 1.000 instead.
    EXPECT_EQ(Inspector(store.project_db()).rows("SELECT description FROM procedures"),
              std::vector<std::string>{"auto-mined by PrefixSpan: support=3 confidence=0.600"});
}

TEST(DreamCycle, RunningAgainReinforcesInsteadOfAddingCopies) {
    TestStore store;
    seed(store, 1, "bugfix", "User prefers Dark Mode.", std::nullopt, {});
    // The sessions have no tool facts, so the only procedure to come is pattern:bugfix, from three
    // episodes.
    seed(store, 2, "bugfix", "fixed", "s1", {});
    seed(store, 3, "bugfix", "fixed", "s2", {});
    auto first = store.router->dream_now();
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->facts_extracted, 1u);
    EXPECT_EQ(first->procedures_staged, 1u);
    Inspector db(store.project_db());
    // Marks the rows with values a cycle would not write, so that a refresh shows as confidence
    // 0.8 and a time above 7.
    db.exec("UPDATE facts SET confidence = 0.5, ts = 7");
    db.exec("UPDATE procedures SET ts = 7");
    seed(store, 4, "bugfix", "fixed again", "s3", {});

    store.clock.advance(std::chrono::seconds(60));
    // Both runs must report zero: a refreshed row is not counted as extracted or staged.
    for (int run = 0; run < 2; ++run) {
        auto again = store.router->dream_now();
        ASSERT_TRUE(again) << again.error().display();
        EXPECT_EQ(again->facts_extracted, 0u) << run;
        EXPECT_EQ(again->procedures_staged, 0u) << run;
    }
    EXPECT_EQ(db.rows("SELECT subject, predicate, object, confidence, ts > 7 FROM facts"),
              std::vector<std::string>{"user|prefers|dark-mode|0.8|1"});
    // The staged procedure took the new count; one the user promoted keeps its own text.
    EXPECT_EQ(db.rows("SELECT name, description, status, ts > 7 FROM procedures"),
              std::vector<std::string>{
                  "pattern:bugfix|auto-crystallized from 4 episodes of type bugfix|staged|1"});
    db.exec("UPDATE procedures SET status = 'active', description = 'mine'");
    // A fifth episode would change the text to "from 5 episodes" if the cycle still rewrote a
    // procedure that is no longer staged.
    seed(store, 5, "bugfix", "and again", "s4", {});
    ASSERT_TRUE(store.router->dream_now());
    EXPECT_EQ(db.rows("SELECT name, description, status FROM procedures"),
              std::vector<std::string>{"pattern:bugfix|mine|active"});
}

TEST(DreamCycle, PreferencesOnOneSubjectAreReinforcedWhenSupersededAndTheCurrentOneStays) {
    TestStore store;
    const char* const stated[] = {"User prefers tabs.", "User prefers spaces.", "User prefers dark mode.",
                                  "User prefers vim.", "User prefers short answers."};
    // All five share subject and predicate, so each one written supersedes another and a single
    // row stays current.
    for (int i = 0; i < 5; ++i) seed(store, i + 1, "note", stated[i], std::nullopt, {});
    auto first = store.router->dream_now();
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->facts_extracted, 5u);
    Inspector db(store.project_db());
    // Keeps ids and superseded marks as well as objects, so a row that was replaced by an equal
    // one, or that changed its standing, shows up in the comparison below.
    const auto facts = db.rows("SELECT id, object, superseded_by IS NULL FROM facts ORDER BY id");
    const auto current = db.rows("SELECT object FROM facts WHERE superseded_by IS NULL");
    ASSERT_EQ(current.size(), 1u);
    // A superseded preference is still stated in its episode and is found again by each run. If it
    // were matched against the current fact only, it would be written anew and take over as
    // current.
    for (int run = 0; run < 3; ++run) {
        store.clock.advance(std::chrono::seconds(60));
        auto again = store.router->dream_now();
        ASSERT_TRUE(again) << again.error().display();
        EXPECT_EQ(again->facts_extracted, 0u) << run;
    }
    EXPECT_EQ(db.rows("SELECT id, object, superseded_by IS NULL FROM facts ORDER BY id"), facts);
    EXPECT_EQ(db.rows("SELECT object FROM facts WHERE superseded_by IS NULL"), current);
    // A preference stated since is new: it is written and becomes the current one.
    seed(store, 9, "note", "User prefers emacs.", std::nullopt, {});
    auto later = store.router->dream_now();
    ASSERT_TRUE(later) << later.error().display();
    EXPECT_EQ(later->facts_extracted, 1u);
    EXPECT_EQ(db.rows("SELECT object FROM facts WHERE superseded_by IS NULL"), std::vector<std::string>{"emacs"});
}

TEST(DreamCycle, ACycleStagesABoundedShareOfManyMinedSequencesAndTheNextOneTheRest) {
    TestStore store;
    // Long tool sequences over a few tools hold far more patterns than one cycle stages.
    const char* const tools[] = {"Read", "Edit", "Bash", "Grep", "Write", "Glob"};
    int n = 0;
    for (int session = 0; session < 12; ++session) {
        std::vector<std::string> facts;
        // Each session walks the six tools with its own stride and start. Session 0 goes Read,
        // Edit, Bash and on; session 1 has stride 2 from index 1 and repeats Edit, Grep, Glob;
        // session 4 has stride 5 and goes backwards from Write.
        for (int step = 0; step < 24; ++step) facts.push_back(fmt::format("tool:{}", tools[(step * (session % 5 + 1) + session) % 6]));
        seed(store, ++n, "work", "did work", fmt::format("s{}", session), facts);
    }
    Inspector db(store.project_db());
    for (int run = 0; run < 2; ++run) {
        auto report = store.router->dream_now();
        ASSERT_TRUE(report) << report.error().display();
        // The first cycle: pattern:work and the sequences up to its share; the next, the next share.
        EXPECT_EQ(report->procedures_staged, run == 0 ? 101u : 100u) << run;
    }
    // 101 + 100 rows with as many names: the second cycle passed over what was already staged and
    // did not spend its share on it.
    EXPECT_EQ(db.rows("SELECT COUNT(*), COUNT(DISTINCT name) FROM procedures"),
              std::vector<std::string>{"201|201"});
}

TEST(DreamCycle, AProjectTierThatIsOffIsLeftOutAndTheCycleGoesOn) {
    TestStore store;
    // Only the global database is there; the last argument holds the reason why the project tier
    // is off.
    const auto set = std::make_shared<const db::TierDbSet>(
        store.databases->global(), nullptr, nullptr, std::nullopt,
        db::tier_off_error("project", MemoryError::io("/p/.quorvel-core: Permission denied (os error 13)")));
    const PartitionRouter router(RouterParts{std::make_shared<const AccessPolicy>(store.audit), set, store.cdc},
                                 "boot", nullptr, store.clock);
    // With a project database this turn would become a summary. Here it must not, and the cycle
    // must still succeed.
    router.working()->push({WorkingItem::Kind::Turn, now, "user", "hello", 0});
    Inspector(store.global_db()).exec("INSERT INTO episodes (id, tier, ts, episode_type, summary, source, "
                                      "source_product) VALUES ('g1', 'global', 1, 'note', 'User prefers tea', 'm', 'p')");
    auto report = router.dream_now();
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->summaries_written, 0u);
    EXPECT_EQ(report->facts_extracted, 0u);
    // Only g1: the global tier is still rescored, though its stated preference gives no fact.
    EXPECT_EQ(report->episodes_rescored, 1u);
    EXPECT_EQ(Inspector(store.global_db()).rows("SELECT COUNT(*) FROM facts"), std::vector<std::string>{"0"});
}

TEST(DreamThrottleRecord, TheLastRunIsKeptInTheProjectDatabaseForEveryProcess) {
    TestStore store;
    const auto interval = std::chrono::seconds(1800);
    // Nothing is recorded yet, so the first claim is granted.
    EXPECT_EQ(store.router->claim_dream_run(interval), true);
    // A store over the same files with connections of its own (another run of the program)
    // sees the same record.
    auto databases = db::open_tier_dbs(std::nullopt, store.project_db(), store.global_db());
    ASSERT_TRUE(databases) << databases.error().display();
    const PartitionRouter other(
        RouterParts{std::make_shared<const AccessPolicy>(store.audit), *databases, store.cdc},
        "other", nullptr, store.clock);
    EXPECT_EQ(other.claim_dream_run(interval), false);
    store.clock.advance(std::chrono::seconds(1799));
    // A refused claim must leave the record alone. If it stored its own time, the claim one second
    // later would be refused too.
    EXPECT_EQ(store.router->claim_dream_run(interval), false);
    store.clock.advance(std::chrono::seconds(1));
    // Exactly 1800 seconds after the recorded run is enough; the limit itself is included.
    EXPECT_EQ(store.router->claim_dream_run(interval), true);
    EXPECT_EQ(store.router->claim_dream_run(interval), false);
    // An interval of 0 is granted even though no time has passed since the last claim.
    EXPECT_EQ(store.router->claim_dream_run(std::chrono::seconds(0)), true);
    // However many claims were granted, the table holds one row, with the time of the latest.
    EXPECT_EQ(Inspector(store.project_db()).rows("SELECT last_run FROM dream_throttle"),
              std::vector<std::string>{
                  std::to_string(qorva_base::to_unix_seconds(store.clock.now_system()))});
    // A clock set back before the recorded run grants, and records the earlier time.
    store.clock.set_system(store.clock.now_system() - std::chrono::hours(24));
    EXPECT_EQ(store.router->claim_dream_run(interval), true);
    // Refused only because the earlier time was recorded. With the later one kept, the clock would
    // still be behind the record and this claim would be granted as well.
    EXPECT_EQ(store.router->claim_dream_run(interval), false);
}

} // namespace dream_test
} // namespace
} // namespace qorva_memory
