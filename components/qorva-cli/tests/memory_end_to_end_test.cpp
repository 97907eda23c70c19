// The memory store through the real program: a one-shot run and a line session against the
// scripted Anthropic server on 127.0.0.1, the memory base and the project in temporary
// directories, the files inspected with the sqlite3 program.

#include "cli_process.hpp"

#include <qorva_memory/db/tier_db.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace qorva_cli {
namespace {

namespace fs = std::filesystem;
using testing::text_answer;
using testing::tool_answer;
using testing::sqlite;

// Reads the file line by line. A missing file gives an empty list instead of an error, because a
// stream that failed to open ends the loop at once; the decay test polls a changelog on that
// basis. The newline after the last record adds no empty entry, so back() is the last record.
std::vector<std::string> lines_of(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Gives each test its own home, memory base, project and scripted server, so two fixtures in one
// test share no store. The order of the members matters: base and project are built from work,
// which has to be constructed before them.
struct Fixture {
    qorva_testkit::TempHome home;
    qorva_testkit::TempDir work{"qorva-memory-e2e"};
    qorva_testkit::LoopbackServer server;
    // Only a path: nothing creates this directory here, unlike the project's. The last test relies
    // on that to show that a refused command left the base untouched.
    fs::path base = work.path() / "base";
    fs::path project = work.make_dir("project");

    // Puts the provider flags that point at the scripted server in front of the test's own
    // arguments. Commands that only read or change the store, such as --memory-show and
    // --skills-promote, are run without them.
    std::vector<std::string> args(std::vector<std::string> rest) const {
        std::vector<std::string> all{"--provider", "anthropic", "--api-key", "test",
                                     "--base-url", server.url()};
        all.insert(all.end(), rest.begin(), rest.end());
        return all;
    }
    // The working directory is what ties a run to the project tier: the program writes
    // .quorvel-core beneath it. Runs that should see the same store must therefore take their
    // options from the same fixture.
    testing::CliOptions options(std::vector<std::pair<std::string, std::string>> extra = {}) const {
        testing::CliOptions o;
        o.env = {{"QORVA_MEMORY_DIR", base.string()}};
        o.env.insert(o.env.end(), extra.begin(), extra.end());
        o.cwd = project;
        return o;
    }
    fs::path memory(const std::string& relative) const { return base / "memory" / relative; }
    fs::path project_db() const { return project / ".quorvel-core" / "memory" / "memory.db"; }

    /// The session database that is not boot.db.
    std::optional<fs::path> own_session_db() const {
        // The extension check also passes over SQLite's side files, since "x.db-wal" has the
        // extension ".db-wal". Directory order is unspecified, so the answer is definite only
        // while a single session database stands beside boot.db. A missing sessions directory
        // throws.
        for (const auto& entry : fs::directory_iterator(memory("sessions")))
            if (entry.path().extension() == ".db" && entry.path().filename() != "boot.db")
                return entry.path();
        return std::nullopt;
    }
};

TEST(MemoryEndToEnd, AOneShotRunOpensTheWholeStore) {
    Fixture f;
    // The answer has to be queued before the program starts, because run_cli returns only after
    // the program has ended.
    f.server.enqueue(text_answer("Noted."));
    auto run = testing::run_cli(f.args({"--no-color", "Alice is a pilot."}), f.options());
    ASSERT_EQ(run.code, 0) << run.err;
    for (const auto& file : {f.memory("memory.db"), f.memory("audit.db"), f.memory("sessions/boot.db"),
                             f.project_db(), f.memory("changelog/session.changelog.jsonl"),
                             f.memory("changelog/project.changelog.jsonl"),
                             f.memory("changelog/global.changelog.jsonl")})
        EXPECT_TRUE(fs::exists(file)) << file;
    const auto own = f.own_session_db();
    ASSERT_TRUE(own) << "no database of the run's own session";

    // The global, project and session databases are held to one schema: the same four version
    // rows, the same journal mode and the same vector table.
    for (const auto& db : {f.memory("memory.db"), f.project_db(), *own}) {
        EXPECT_EQ(sqlite(db, "SELECT version FROM schema_version ORDER BY version"),
                  (std::vector<std::string>{"1", "2", "3", "4"}))
            << db;
        // WAL mode is recorded in the database file itself, so the separate sqlite3 process sees
        // what the program set.
        EXPECT_EQ(sqlite(db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"}) << db;
        // The sqlite3 program joins the columns of a row with '|', so this one string stands for a
        // dim of 384 and the table name vec_episodes.
        EXPECT_EQ(sqlite(db, "SELECT dim, table_name FROM vec_episodes_registry"),
                  std::vector<std::string>{"384|vec_episodes"})
            << db;
    }
    EXPECT_EQ(sqlite(*own, "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE "
                           "'kg_%' ORDER BY name"),
              (std::vector<std::string>{"kg_edges", "kg_node_staleness", "kg_nodes"}));
    // The first turn's recall asked to read episodes, and the policy allowed it.
    EXPECT_THAT(sqlite(f.memory("audit.db"),
                       "SELECT token_kind, partition, op, decision, reason FROM audit_log"),
                ::testing::Contains("main_agent|episodic|read|allow|policy"));
    EXPECT_THAT(run.err, ::testing::HasSubstr("M3.2: memory.enabled ON — decay scheduler spawned"));
}

TEST(MemoryEndToEnd, WithTheGraphOffTheSessionDatabaseHasNoGraphTables) {
    Fixture f;
    f.server.enqueue(text_answer("Noted."));
    // The same one-shot run as above with one variable added; the graph tables are what should
    // differ.
    auto run = testing::run_cli(f.args({"--no-color", "hello"}), f.options({{"QUORVEL_KG", "off"}}));
    ASSERT_EQ(run.code, 0) << run.err;
    // Both session databases are looked at, boot.db as well as the run's own. The query has no
    // type filter, so a leftover index with such a name would be counted too.
    for (const auto& db : {f.memory("sessions/boot.db"), *f.own_session_db()})
        EXPECT_EQ(sqlite(db, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'kg_%'"),
                  std::vector<std::string>{"0"})
            << db;
}

TEST(MemoryEndToEnd, AStoreThatCannotOpenFallsBackAndTheRunAnswers) {
    Fixture f;
    // A regular file stands where the memory base should be a directory, so nothing can be created
    // beneath it and opening the store has to fail.
    const auto file = f.work.write("not-a-directory", "x");
    f.server.enqueue(text_answer("Still here."));
    auto options = f.options();
    // Replaces the whole list instead of passing an extra pair, which would leave QORVA_MEMORY_DIR
    // in it twice with different values.
    options.env = {{"QORVA_MEMORY_DIR", file.string()}};
    auto run = testing::run_cli(f.args({"--no-color", "hello"}), options);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_THAT(run.out, ::testing::HasSubstr("Still here."));
    EXPECT_THAT(run.err, ::testing::HasSubstr("Memory::open failed under skills_lifecycle / "
                                              "memory.enabled; falling back to NullMemory (no "
                                              "decay scheduler)"));
    // Without a store there is nothing to decay, so the line that the first test expects must be
    // absent here.
    EXPECT_THAT(run.err, ::testing::Not(::testing::HasSubstr("decay scheduler spawned")));
}

TEST(MemoryEndToEnd, TheDecayTaskArchivesOldEpisodesWhileASessionIsOpen) {
    Fixture f;
    // With an interval of one second a decay pass comes due while the test is waiting for it.
    std::ofstream(f.home.root() / "quorvel" / "config.toml") << "[memory]\ndecay_interval_secs = 1\n";
    // Creates the project database with its full schema before the program runs, so that the
    // inserts below find the episodes table. The returned handle is not kept.
    ASSERT_TRUE(qorva_memory::db::open_tier_db(f.project_db()));
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // The last digits repeat the age in days, 31 and 7. They also fix the order of the later
    // query: sorted by id, the recent episode comes first.
    const std::string old_id = "0190f3a4-1b2c-7d3e-8f40-000000000031";
    const std::string recent_id = "0190f3a4-1b2c-7d3e-8f40-000000000007";
    // Timestamps are whole seconds counted back from now: 31 days is 2678400 seconds and 7 days is
    // 604800. The older episode is to be archived, the younger one only to lose score.
    for (const auto& [id, days] : {std::pair{old_id, 31}, std::pair{recent_id, 7}}) {
        (void)sqlite(f.project_db(),
                     fmt::format("INSERT INTO episodes (id, tier, ts, episode_type, summary, "
                                 "source, source_product) VALUES ('{}', 'project', {}, 'note', "
                                 "'seeded', 'main-agent', 'qorva-agent')",
                                 id, now - days * 86400));
    }

    // Spawned by hand because run_cli would wait for the program to end, while this test has to
    // watch the changelog as the session runs.
    auto builder = testing::cli_builder(f.args({"--no-tui", "--no-color"}), f.options());
    builder.stdin_pipe();
    auto child = builder.spawn();
    ASSERT_TRUE(child) << child.error().display();
    // The session stays open (its input is not closed) until the pass has archived the episode.
    const auto changelog = f.memory("changelog/project.changelog.jsonl");
    bool archived = false;
    // Up to 3000 rounds with 10 ms of sleep give the pass about 30 seconds, and the loop ends as
    // soon as the record appears.
    for (int i = 0; i < 3000 && !archived; ++i) {
        // The program may be in the middle of writing a line, so the text is only searched here.
        // Parsing it as JSON waits until the process has ended.
        for (const auto& line : lines_of(changelog))
            archived = archived || line.find("decay_archive") != std::string::npos;
        if (!archived) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The process is collected before archived is asserted, so a pass that never came is reported
    // with the program's own error output.
    auto output = child->wait(qorva_runtime::CancelToken::never());
    ASSERT_TRUE(output);
    EXPECT_EQ(output->status.code(), 0) << output->err.bytes;
    ASSERT_TRUE(archived) << output->err.bytes;

    EXPECT_EQ(sqlite(f.project_db(), "SELECT id, status FROM episodes ORDER BY id"),
              (std::vector<std::string>{recent_id + "|active", old_id + "|archived"}));
    // 0.3679 is e^-1 to four places, which an exponential decay with a time constant of 7 days
    // reaches at an age of 7 days. On that curve the rounded figure holds for about 48 seconds
    // after seeding, enough for the wait above.
    EXPECT_EQ(sqlite(f.project_db(), fmt::format("SELECT printf('%.4f', decay_score) FROM "
                                                 "episodes WHERE id = '{}'",
                                                 recent_id)),
              std::vector<std::string>{"0.3679"});
    std::vector<nlohmann::json> archives;
    for (const auto& line : lines_of(changelog)) {
        auto record = nlohmann::json::parse(line);
        if (record.at("op") == "decay_archive") archives.push_back(record);
    }
    // Stops the test here, since front() on an empty list would be undefined.
    ASSERT_FALSE(archives.empty());
    // The first archive record has sequence number 1, so nothing was logged for the project tier
    // before it. The check on the last line shows that no other kind of record came after.
    EXPECT_EQ(archives.front().at("seq"), 1);
    EXPECT_EQ(archives.front().at("target_id"), old_id);
    EXPECT_EQ(nlohmann::json::parse(lines_of(changelog).back()).at("op"), "decay_archive");
}

// --- learning across sessions ----------------------------------------------------------------

/// The run's own session id: the session database that is not boot.db.
std::string session_id_of(const Fixture& f) {
    const auto db = f.own_session_db();
    // The file is named after the session, so the name without ".db" is the id. The result is
    // empty when there is no such database.
    return db ? db->stem().string() : std::string();
}

TEST(MemoryEndToEnd, ASessionsFactsGraphAndUserModelAreRecalledByTheNext) {
    Fixture f;
    f.work.write("project/notes.txt", "Alice flies.\n");
    // The first turn takes two answers: a call of the Read tool on the notes file, then the
    // closing text. That makes two requests, so the later session's first request is number 2
    // counted from zero.
    f.server.enqueue(tool_answer("c1", "Read", nlohmann::json{{"file_path", (f.project / "notes.txt").string()}}));
    f.server.enqueue(text_answer("Noted."));
    auto first = testing::run_cli(f.args({"--no-color", "--auto-approve", "Alice is a pilot."}), f.options());
    ASSERT_EQ(first.code, 0) << first.err;
    ASSERT_EQ(f.server.requests().size(), 2u);

    // The stored embedding is 1536 bytes long, which is 384 dimensions at 4 bytes each and matches
    // the registry checked in the first test. There is exactly one row: the text of the file that
    // was read added no fact.
    EXPECT_EQ(sqlite(f.project_db(), "SELECT subject, predicate, object, length(embedding), tier "
                                     "FROM facts"),
              std::vector<std::string>{"Alice|is|pilot|1536|project"});
    bool insert_line = false;
    for (const auto& line : lines_of(f.memory("changelog/project.changelog.jsonl"))) {
        const auto record = nlohmann::json::parse(line);
        // The order of the conditions matters: the payload is read only for a semantic insert,
        // because at() throws on a record that lacks the key.
        insert_line = insert_line || (record.at("partition") == "semantic" && record.at("op") == "insert" &&
                                      record.at("payload").at("subject") == "Alice");
    }
    EXPECT_TRUE(insert_line);
    const auto own = f.own_session_db();
    ASSERT_TRUE(own);
    // The fact is in the project database, but its edge is in the session's own. Joining both ends
    // to their nodes turns the ids into names, and the single row shows that no second edge was
    // made.
    EXPECT_EQ(sqlite(*own, "SELECT s.name, d.name, e.kind FROM kg_edges e JOIN kg_nodes s ON s.id = "
                           "e.src JOIN kg_nodes d ON d.id = e.dst"),
              std::vector<std::string>{"Alice|pilot|is"});

    auto shown = testing::run_cli({"--memory-show", session_id_of(f)}, f.options());
    ASSERT_EQ(shown.code, 0) << shown.err;
    EXPECT_THAT(shown.out, ::testing::StartsWith("Session: " + session_id_of(f) + "\n\nProcedures (project tier): "));
    EXPECT_THAT(shown.out, ::testing::HasSubstr("User model: 4 entries\n"));
    // The list holds the one tool that the scripted answer called.
    EXPECT_THAT(shown.out, ::testing::HasSubstr("  - preferences.tool_order = [\"Read\"]\n"));

    // A new session about Alice: its first request carries the recalled fact.
    f.server.enqueue(text_answer("She is a pilot."));
    // A new process with the same base and project. The question names Alice but not her job, so
    // "pilot" can only come from the store.
    auto second = testing::run_cli(f.args({"--no-color", "What does Alice do?"}), f.options());
    ASSERT_EQ(second.code, 0) << second.err;
    // Has to stop the test on a mismatch, because the request at index 2 is read next.
    ASSERT_EQ(f.server.requests().size(), 3u);
    EXPECT_THAT(testing::user_texts(f.server.requests()[2]),
                ::testing::HasSubstr("Recalled from your durable cross-session memory"));
    EXPECT_THAT(testing::user_texts(f.server.requests()[2]), ::testing::HasSubstr("\n- Alice is pilot\n"));
}

TEST(MemoryEndToEnd, TheSwitchesKeepFactsAndTheGraphOut) {
    // The two switches are independent. With memorizing off the facts table stays empty, yet the
    // same sentence still gives one graph edge.
    Fixture f;
    f.server.enqueue(text_answer("Noted."));
    auto run = testing::run_cli(f.args({"--no-color", "Alice is a pilot."}),
                                f.options({{"QUORVEL_AUTO_MEMORIZE", "off"}}));
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_TRUE(sqlite(f.project_db(), "SELECT * FROM facts").empty());
    EXPECT_EQ(sqlite(*f.own_session_db(), "SELECT COUNT(*) FROM kg_edges"), std::vector<std::string>{"1"});

    // The opposite case needs a store of its own: with the graph off the fact is still saved, and
    // the session database has no graph tables at all.
    Fixture g;
    g.server.enqueue(text_answer("Noted."));
    run = testing::run_cli(g.args({"--no-color", "Alice is a pilot."}), g.options({{"QUORVEL_KG", "off"}}));
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(sqlite(g.project_db(), "SELECT COUNT(*) FROM facts"), std::vector<std::string>{"1"});
    EXPECT_EQ(sqlite(*g.own_session_db(), "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'kg_%'"),
              std::vector<std::string>{"0"});
}

TEST(MemoryEndToEnd, TheDreamCycleStagesProceduresThatTheCommandLinePromotes) {
    Fixture f;
    std::ofstream(f.home.root() / "quorvel" / "config.toml") << "[memory]\ndream_cycle_throttle_secs = 0\n";
    ASSERT_TRUE(qorva_memory::db::open_tier_db(f.project_db()));
    // Three episodes of one type, from three sessions, each with Read followed by Edit. They give
    // a pattern from 3 episodes and a sequence with support 3; its confidence is 1.000 because the
    // Edit follows the Read in all three.
    for (int i = 1; i <= 3; ++i) {
        (void)sqlite(f.project_db(),
                     fmt::format("INSERT INTO episodes (id, tier, ts, episode_type, summary, "
                                 "atomic_facts, source, source_product, session_id) VALUES "
                                 "('e{}', 'project', strftime('%s','now'), 'bugfix', 'fixed it', "
                                 "'[\"tool:Read a.txt\",\"tool:Edit a.txt\"]', 'main-agent', "
                                 "'qorva-agent', 's{}')",
                                 i, i));
    }
    f.server.enqueue(text_answer("Done."));
    auto run = testing::run_cli(f.args({"--no-color", "hello"}), f.options());
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(sqlite(f.project_db(), "SELECT name, description, status FROM procedures ORDER BY name"),
              (std::vector<std::string>{
                  "pattern:bugfix|auto-crystallized from 3 episodes of type bugfix|staged",
                  "seq:Read→Edit|auto-mined by PrefixSpan: support=3 confidence=1.000|staged"}));
    auto shown = testing::run_cli({"--memory-show", "cli"}, f.options());
    EXPECT_THAT(shown.out, ::testing::HasSubstr("  - seq:Read→Edit [staged]  uses=0/0\n"));

    // The program chose the id, so it is read back from the database. Exactly one row is required
    // before ids[0] is used.
    const auto ids = sqlite(f.project_db(), "SELECT id FROM procedures WHERE name LIKE 'seq:%'");
    ASSERT_EQ(ids.size(), 1u);
    auto promoted = testing::run_cli({"--skills-promote", ids[0]}, f.options());
    EXPECT_EQ(promoted.code, 0) << promoted.err;
    EXPECT_EQ(promoted.out, "promoted procedure 'seq:Read→Edit' (id=" + ids[0] +
                                "): staged → active\n");
    // The first promotion was stored by a process that has since ended, so this one finds the
    // procedure already active and has to be refused.
    auto again = testing::run_cli({"--skills-promote", ids[0]}, f.options());
    EXPECT_NE(again.code, 0);
    EXPECT_THAT(again.err, ::testing::HasSubstr("cannot promote procedure 'seq:Read→Edit' (id=" +
                                                ids[0] + "): active → active is not a valid transition"));
    auto archived = testing::run_cli({"--skills-archive", ids[0]}, f.options());
    EXPECT_EQ(archived.out, "archived procedure 'seq:Read→Edit' (id=" + ids[0] +
                                "): active → archived\n");

    // The line mode's /memory show reads the same store.
    auto options = f.options();
    // The input holds this single command and then ends, which also ends the session. The listing
    // is looked for in the error output, unlike that of --memory-show.
    options.stdin_bytes = "/memory show\n";
    auto slash = testing::run_cli(f.args({"--no-tui", "--no-color"}), options);
    EXPECT_EQ(slash.code, 0) << slash.err;
    // Archiving keeps the row: the archived sequence still counts beside the staged pattern, which
    // makes 2.
    EXPECT_THAT(slash.err, ::testing::HasSubstr("  Procedural [project]: 2 entries\n"));
    EXPECT_THAT(slash.err, ::testing::HasSubstr("    - seq:Read→Edit [archived] uses=0/0\n"));
    EXPECT_THAT(slash.err, ::testing::HasSubstr("  Core (user_model): 4 entries\n"));
}

TEST(MemoryEndToEnd, APromotionOfANonUuidFailsBeforeAnyFileIsOpened) {
    Fixture f;
    auto run = testing::run_cli({"--skills-promote", "not-a-uuid"}, f.options());
    EXPECT_NE(run.code, 0);
    EXPECT_THAT(run.err, ::testing::HasSubstr("invalid procedure id 'not-a-uuid': not a valid UUID"));
    // The id is checked before the store is touched, so neither the memory base nor the project's
    // own directory may exist afterwards.
    EXPECT_FALSE(fs::exists(f.base));
    EXPECT_FALSE(fs::exists(f.project / ".quorvel-core"));
}

} // namespace
} // namespace qorva_cli
