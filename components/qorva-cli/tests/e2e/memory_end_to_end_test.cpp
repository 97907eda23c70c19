// The memory store through the real program: a one-shot run and a line session against the
// scripted Anthropic server on 127.0.0.1, the memory base and the project in temporary
// directories, the files inspected with the sqlite3 program.

#include "cli_process.hpp"

#include <qorva_memory/db/tier_db.hpp>
#include <qorva_testkit/doc_examples.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/process.hpp>
#include <qorva_testkit/temp.hpp>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qorva_cli {
namespace {
namespace memory_end_to_end_test {

namespace fs = std::filesystem;
using testing::text_answer;
using testing::tool_answer;
using testing::sqlite;

// A file that cannot be opened gives an empty list, not an error. The decay test depends on this
// when it polls a changelog that may not exist yet.
std::vector<std::string> lines_of(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Members are initialised in the order they are declared, and base and project are built from
// work, so work has to stay above them.
struct Fixture {
    qorva_testkit::TempHome home;
    qorva_testkit::TempDir work{"qorva-memory-e2e"};
    qorva_testkit::LoopbackServer server;
    // Only a path: nothing makes this directory before the program does, while project is created
    // at once. Tests that check that no store was made rely on the difference.
    fs::path base = work.path() / "base";
    fs::path project = work.make_dir("project");

    // Unlike the memory settings in options(), these words choose the model server. Commands that
    // need no model, such as --memory-show, are run without them.
    std::vector<std::string> args(std::vector<std::string> rest) const {
        std::vector<std::string> all{"--provider", "anthropic", "--api-key", "test",
                                     "--base-url", server.url()};
        all.insert(all.end(), rest.begin(), rest.end());
        return all;
    }
    // Returns a fresh copy, so a test can change the working directory, the input, the program or
    // the whole environment for one run and leave the next run as it was.
    testing::CliOptions options(std::vector<std::pair<std::string, std::string>> extra = {}) const {
        testing::CliOptions o;
        // Puts the global and session databases, the audit log and the changelogs under base,
        // apart from the home directory.
        o.env = {{"QORVA_MEMORY_DIR", base.string()}};
        o.env.insert(o.env.end(), extra.begin(), extra.end());
        o.cwd = project;
        return o;
    }
    // An empty argument gives a path that ends in a separator, which is why the test of /memory
    // clear takes parent_path() of it before comparing text.
    fs::path memory(const std::string& relative) const { return base / "memory" / relative; }
    // The project tier lives inside the project directory, not under base, so two working
    // directories have two of these while they share the global memory.db.
    fs::path project_db() const { return project / ".quorvel-core" / "memory" / "memory.db"; }

    /// The session database that is not boot.db.
    std::optional<fs::path> own_session_db() const {
        // Log files are passed over because the extension of "abc.db-wal" is ".db-wal". The
        // directory order is unspecified, so the answer is definite only while a single session
        // has a database here. A missing sessions directory makes the iterator throw.
        for (const auto& entry : fs::directory_iterator(memory("sessions")))
            if (entry.path().extension() == ".db" && entry.path().filename() != "boot.db")
                return entry.path();
        return std::nullopt;
    }
};

// The order counts: one test compares this whole list with what a request offers, and
// memory_tools_of keeps the request's order.
const std::vector<std::string> memory_tools = {"session_search", "record_episode", "assert_fact"};

/// The memory tools among those a request offers.
std::vector<std::string> memory_tools_of(const qorva_testkit::Request& request) {
    // Stays empty when none is offered, so comparing it with an empty list states that memory is
    // off as the model sees it.
    std::vector<std::string> found;
    for (const auto& name : testing::tool_names(request))
        if (std::ranges::find(memory_tools, name) != memory_tools.end()) found.push_back(name);
    return found;
}

/// Whether a request carries a tool result (the second request of a tool round).
bool answers_a_tool(const qorva_testkit::Request& request) {
    // A plain text search of the body is enough here, because the scripted conversations hold a
    // tool result only after a tool round.
    return request.body.find("\"tool_result\"") != std::string::npos;
}

/// How often `needle` occurs in `text`.
std::size_t count_of(const std::string& text, const std::string& needle) {
    // The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
    // twice in "aaa". The tests use it to show that a message is printed once, which a substring
    // match cannot tell.
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// One prompt and one plain answer, with no tool call: whatever exists afterwards was made by
// opening the store and by the ordinary end of a turn.
TEST(MemoryEndToEnd, AOneShotRunOpensTheWholeStore) {
    Fixture f;
    f.server.enqueue(text_answer("Noted."));
    auto run = testing::run_cli(f.args({"--no-color", "Alice is a pilot."}), f.options());
    ASSERT_EQ(run.code, 0) << run.err;
    // The global database, the audit log and the project database, then one changelog for each of
    // the three tiers. All must exist even though this run was not asked to write to every tier.
    for (const auto& file : {f.memory("memory.db"), f.memory("audit.db"), f.project_db(),
                             f.memory("changelog/session.changelog.jsonl"),
                             f.memory("changelog/project.changelog.jsonl"),
                             f.memory("changelog/global.changelog.jsonl")})
        EXPECT_TRUE(fs::exists(file)) << file;
    // The run bound its own session before any session-tier use: the boot one was never made.
    EXPECT_FALSE(fs::exists(f.memory("sessions/boot.db")));
    const auto own = f.own_session_db();
    ASSERT_TRUE(own) << "no database of the run's own session";

    // The three tiers share one schema, so each database must list the same versions, one row for
    // each. A change that adds a version has to add its number here.
    for (const auto& db : {f.memory("memory.db"), f.project_db(), *own}) {
        EXPECT_EQ(sqlite(db, "SELECT version FROM schema_version ORDER BY version"),
                  (std::vector<std::string>{"1", "2", "3", "4"}))
            << db;
        // WAL mode is recorded in the database file, so the separate sqlite3 program still sees it
        // after the run has ended.
        EXPECT_EQ(sqlite(db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"}) << db;
        EXPECT_EQ(sqlite(db, "SELECT dim, table_name FROM vec_episodes_registry"),
                  std::vector<std::string>{"384|vec_episodes"})
            << db;
    }
    // Only the session database is checked for graph tables. The type filter leaves indexes out,
    // and "kg_node_staleness" sorts before "kg_nodes" because an underscore comes before a
    // lower-case s.
    EXPECT_EQ(sqlite(*own, "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE "
                           "'kg_%' ORDER BY name"),
              (std::vector<std::string>{"kg_edges", "kg_node_staleness", "kg_nodes"}));
    // The first turn's recall asked to read episodes, and the policy allowed it.
    EXPECT_THAT(sqlite(f.memory("audit.db"),
                       "SELECT token_kind, partition, op, decision, reason FROM audit_log"),
                ::testing::Contains("main_agent|episodic|read|allow|policy"));
    // This line on standard error is the sign that the real store was opened. The tests of the
    // fallback and of the off switch check that it is missing.
    EXPECT_THAT(run.err, ::testing::HasSubstr("M3.2: memory.enabled ON — decay scheduler spawned"));
}

TEST(MemoryEndToEnd, PrunedSessionsTakeTheirDatabasesAlongAndKeptOnesHoldNoLog) {
    Fixture f;
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // program reads it. With room for three sessions, eight runs must drop five.
    std::ofstream(f.home.quorvel_home() / "config.toml") << "[session]\nmax_sessions = 3\n";
    // Left by sessions pruned before this store knew better: an hour old, no session of its own.
    const auto orphan = f.memory("sessions/0123456789ab.db");
    fs::create_directories(orphan.parent_path());
    // The stray database gets both of its companion files, so a clean-up that removes only the .db
    // file is caught.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const fs::path file = orphan.string() + suffix;
        std::ofstream(file) << "x";
        // Set after the stream above has closed, since a later write would renew the time. The age
        // marks the files as leftovers and not as those of a session just starting.
        fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
    }
    // A handler instead of a queue, because the eight runs all want the same answer.
    f.server.set_handler([](const qorva_testkit::Request&) { return text_answer("Noted."); });
    for (int i = 0; i < 8; ++i) {
        auto run = testing::run_cli(f.args({"--no-color", fmt::format("question {}", i)}), f.options());
        ASSERT_EQ(run.code, 0) << run.err;
    }
    // The session index in the home directory says which sessions were kept. The databases live
    // under base, so the test compares two places that the program has to keep in step.
    std::ifstream index_file(f.home.quorvel_home() / "sessions" / "index.json");
    const auto index = nlohmann::json::parse(index_file);
    std::set<std::string> kept;
    for (const auto& entry : index.at("sessions")) kept.insert(entry.at("id").get<std::string>() + ".db");
    ASSERT_EQ(kept.size(), 3u);
    std::set<std::string> databases;
    for (const auto& entry : fs::directory_iterator(f.memory("sessions"))) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("boot.db")) continue;
        // Full names go into the set, companions included. A leftover "abc.db-wal" would be a
        // fourth name and make the comparison with the three kept databases fail.
        databases.insert(name);
    }
    EXPECT_EQ(databases, kept);
}

// QUORVEL_KG=off must take away the tables themselves and not merely leave them empty. The count
// has no type filter, so an index whose name starts that way would show as well.
TEST(MemoryEndToEnd, WithTheGraphOffTheSessionDatabaseHasNoGraphTables) {
    Fixture f;
    f.server.enqueue(text_answer("Noted."));
    auto run = testing::run_cli(f.args({"--no-color", "hello"}), f.options({{"QUORVEL_KG", "off"}}));
    ASSERT_EQ(run.code, 0) << run.err;
    const auto own = f.own_session_db();
    ASSERT_TRUE(own);
    EXPECT_EQ(sqlite(*own, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'kg_%'"),
              std::vector<std::string>{"0"});
}

TEST(MemoryEndToEnd, AStoreThatCannotOpenFallsBackAndTheRunAnswers) {
    Fixture f;
    // A regular file stands where the memory directory should be, so any path below it fails with
    // ENOTDIR, the error 20 in the message checked further down.
    const auto file = f.work.write("not-a-directory", "x");
    f.server.enqueue(text_answer("Still here."));
    auto options = f.options();
    // The whole list is replaced, so the environment does not carry two values for the same
    // variable.
    options.env = {{"QORVA_MEMORY_DIR", file.string()}};
    auto run = testing::run_cli(f.args({"--no-color", "hello"}), options);
    // Losing the memory must not lose the answer: the run still ends with code 0 and prints what
    // the model said.
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_THAT(run.out, ::testing::HasSubstr("Still here."));
    EXPECT_THAT(run.err, ::testing::HasSubstr("Memory::open failed under skills_lifecycle / "
                                              "memory.enabled; falling back to NullMemory (no "
                                              "decay scheduler)"));
    EXPECT_THAT(run.err, ::testing::Not(::testing::HasSubstr("decay scheduler spawned")));
    // The user is told once, with the file and the cause, and no memory tool is offered.
    const std::string told = "quorvel-core: memory is off for this run: memory I/O error: " +
                             (file / "memory" / "memory.db").string() +
                             ": Not a directory (os error 20) (the memory tools are not offered)\n";
    // The count proves the message appears once and not, say, once for each tier or each attempt.
    EXPECT_EQ(count_of(run.err, told), 1u) << run.err;
    ASSERT_EQ(f.server.requests().size(), 1u);
    EXPECT_EQ(memory_tools_of(f.server.requests()[0]), std::vector<std::string>{});
}

TEST(MemoryEndToEnd, TheDecayTaskArchivesOldEpisodesWhileASessionIsOpen) {
    Fixture f;
    // The pass has to come round while the test watches, hence an interval of one second.
    std::ofstream(f.home.root() / "quorvel" / "config.toml") << "[memory]\ndecay_interval_secs = 1\n";
    // Creates the file with its schema before the program runs, so that the sqlite3 program has an
    // episodes table to insert into.
    ASSERT_TRUE(qorva_memory::db::open_tier_db(f.project_db()));
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // The ids also fix the order of the result: the one ending in 07 sorts before the one ending
    // in 31, so the recent episode is the first row under ORDER BY id.
    const std::string old_id = "0190f3a4-1b2c-7d3e-8f40-000000000031";
    const std::string recent_id = "0190f3a4-1b2c-7d3e-8f40-000000000007";
    // The ages are made by moving the timestamp back: 31 days are 2678400 seconds and 7 days are
    // 604800. One episode must be old enough to archive and the other must stay.
    for (const auto& [id, days] : {std::pair{old_id, 31}, std::pair{recent_id, 7}}) {
        (void)sqlite(f.project_db(),
                     fmt::format("INSERT INTO episodes (id, tier, ts, episode_type, summary, "
                                 "source, source_product) VALUES ('{}', 'project', {}, 'note', "
                                 "'seeded', 'main-agent', 'qorva-agent')",
                                 id, now - days * 86400));
    }

    // No prompt is sent and no answer is queued, so whatever reaches the changelog comes from the
    // background task and not from a turn.
    auto builder = testing::cli_builder(f.args({"--no-tui", "--no-color"}), f.options());
    builder.stdin_pipe();
    auto child = builder.spawn();
    ASSERT_TRUE(child) << child.error().display();
    // The session stays open (its input is not closed) until the pass has archived the episode.
    const auto changelog = f.memory("changelog/project.changelog.jsonl");
    bool archived = false;
    // At most 3000 rounds of 10 milliseconds, about 30 seconds. The file is read again from the
    // start each time, and the loop ends as soon as the record is seen.
    for (int i = 0; i < 3000 && !archived; ++i) {
        for (const auto& line : lines_of(changelog))
            archived = archived || line.find("decay_archive") != std::string::npos;
        if (!archived) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto output = child->wait(qorva_runtime::CancelToken::never());
    ASSERT_TRUE(output);
    EXPECT_EQ(output->status.code(), 0) << output->err.bytes;
    // Asserted only after the child has ended, so that a failure can print the child's standard
    // error.
    ASSERT_TRUE(archived) << output->err.bytes;

    EXPECT_EQ(sqlite(f.project_db(), "SELECT id, status FROM episodes ORDER BY id"),
              (std::vector<std::string>{recent_id + "|active", old_id + "|archived"}));
    // 0.3679 is e to the power of minus one, rounded to four places. The rounding absorbs the few
    // seconds between seeding the episode and the pass that scores it.
    EXPECT_EQ(sqlite(f.project_db(), fmt::format("SELECT printf('%.4f', decay_score) FROM "
                                                 "episodes WHERE id = '{}'",
                                                 recent_id)),
              std::vector<std::string>{"0.3679"});
    std::vector<nlohmann::json> archives;
    // The lines are parsed only now, after the child has exited. While it was running, the last
    // line could have been half written.
    for (const auto& line : lines_of(changelog)) {
        auto record = nlohmann::json::parse(line);
        if (record.at("op") == "decay_archive") archives.push_back(record);
    }
    ASSERT_FALSE(archives.empty());
    // The episodes were seeded straight into the database and left no record in the changelog, so
    // the first archive is also record number one.
    EXPECT_EQ(archives.front().at("seq"), 1);
    EXPECT_EQ(archives.front().at("target_id"), old_id);
    EXPECT_EQ(nlohmann::json::parse(lines_of(changelog).back()).at("op"), "decay_archive");
}

// --- learning across sessions ----------------------------------------------------------------

/// The run's own session id: the session database that is not boot.db.
std::string session_id_of(const Fixture& f) {
    // The file is named after the session, so "abc.db" gives "abc". With no session database the
    // result is an empty string.
    const auto db = f.own_session_db();
    return db ? db->stem().string() : std::string();
}

TEST(MemoryEndToEnd, ASessionsFactsGraphAndUserModelAreRecalledByTheNext) {
    Fixture f;
    f.work.write("project/notes.txt", "Alice flies.\n");
    // The Read call gives the run a tool use to learn from. It is what later appears as
    // preferences.tool_order in the user model.
    f.server.enqueue(tool_answer("c1", "Read", nlohmann::json{{"file_path", (f.project / "notes.txt").string()}}));
    f.server.enqueue(text_answer("Noted."));
    auto first = testing::run_cli(f.args({"--no-color", "--auto-approve", "Alice is a pilot."}), f.options());
    ASSERT_EQ(first.code, 0) << first.err;
    ASSERT_EQ(f.server.requests().size(), 2u);

    // The sentence "Alice is a pilot." loses its article and becomes one fact. The 1536 bytes of
    // its embedding agree with the 384 dimensions of the vector registry at four bytes each.
    EXPECT_EQ(sqlite(f.project_db(), "SELECT subject, predicate, object, length(embedding), tier "
                                     "FROM facts"),
              std::vector<std::string>{"Alice|is|pilot|1536|project"});
    bool insert_line = false;
    for (const auto& line : lines_of(f.memory("changelog/project.changelog.jsonl"))) {
        const auto record = nlohmann::json::parse(line);
        // The payload is read only once the partition and the operation match, so a record of
        // another kind without a subject does not make at() throw.
        insert_line = insert_line || (record.at("partition") == "semantic" && record.at("op") == "insert" &&
                                      record.at("payload").at("subject") == "Alice");
    }
    EXPECT_TRUE(insert_line);
    const auto own = f.own_session_db();
    ASSERT_TRUE(own);
    // An edge holds only node ids, so the node table is joined twice, once for each end. The edge
    // must say the same as the stored fact.
    EXPECT_EQ(sqlite(*own, "SELECT s.name, d.name, e.kind FROM kg_edges e JOIN kg_nodes s ON s.id = "
                           "e.src JOIN kg_nodes d ON d.id = e.dst"),
              std::vector<std::string>{"Alice|pilot|is"});

    // Needs no model server, and has to run before the second session does: until then there is
    // one session database, and session_id_of has one answer.
    auto shown = testing::run_cli({"--memory-show", session_id_of(f)}, f.options());
    ASSERT_EQ(shown.code, 0) << shown.err;
    EXPECT_THAT(shown.out, ::testing::StartsWith("Session: " + session_id_of(f) +
                                                 "\n\nEpisodes (session + project tiers): "));
    // The expected text stops just before the confidence, whose value is not fixed here.
    EXPECT_THAT(shown.out, ::testing::HasSubstr("\n\nFacts (project and global tiers): 1 entries\n  - [project] Alice is pilot  "));
    EXPECT_THAT(shown.out, ::testing::HasSubstr("\n\nProcedures (project tier): "));
    EXPECT_THAT(shown.out, ::testing::HasSubstr("User model: 4 entries\n"));
    EXPECT_THAT(shown.out, ::testing::HasSubstr("  - preferences.tool_order = [\"Read\"]\n"));

    // A new session about Alice: its first request carries the recalled fact.
    f.server.enqueue(text_answer("She is a pilot."));
    auto second = testing::run_cli(f.args({"--no-color", "What does Alice do?"}), f.options());
    ASSERT_EQ(second.code, 0) << second.err;
    ASSERT_EQ(f.server.requests().size(), 3u);
    // The server goes on counting across runs. The first run used requests 0 and 1, so index 2 is
    // the first request of the new session.
    const std::string recalled = testing::user_texts(f.server.requests()[2], testing::UserBlocks::All);
    EXPECT_THAT(recalled, ::testing::HasSubstr("Recalled from your durable cross-session memory"));
    // The newlines on both sides pin the whole line, so a longer fact that merely contains these
    // words would not match.
    EXPECT_THAT(recalled, ::testing::HasSubstr("\n- Alice is pilot\n"));
}

// The two switches work apart from each other: with memorizing off the graph still gets its edge,
// and with the graph off the fact is still stored.
TEST(MemoryEndToEnd, TheSwitchesKeepFactsAndTheGraphOut) {
    Fixture f;
    f.server.enqueue(text_answer("Noted."));
    auto run = testing::run_cli(f.args({"--no-color", "Alice is a pilot."}),
                                f.options({{"QUORVEL_AUTO_MEMORIZE", "off"}}));
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_TRUE(sqlite(f.project_db(), "SELECT * FROM facts").empty());
    EXPECT_EQ(sqlite(*f.own_session_db(), "SELECT COUNT(*) FROM kg_edges"), std::vector<std::string>{"1"});

    // A second Fixture, because the first one's databases already hold the result of the other
    // switch.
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
    // Without a throttle period the very next run may dream, so one run is enough to see its
    // effect.
    std::ofstream(f.home.root() / "quorvel" / "config.toml") << "[memory]\ndream_cycle_throttle_secs = 0\n";
    ASSERT_TRUE(qorva_memory::db::open_tier_db(f.project_db()));
    // Three episodes from three sessions, alike in type and in tool order. They give the cycle two
    // things to find: a recurring type and a recurring sequence of tools.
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
    // All three episodes contain Read followed by Edit, hence support 3 and confidence 1.000. Both
    // procedures start out staged: nothing mined becomes active by itself.
    EXPECT_EQ(sqlite(f.project_db(), "SELECT name, description, status FROM procedures ORDER BY name"),
              (std::vector<std::string>{
                  "pattern:bugfix|auto-crystallized from 3 episodes of type bugfix|staged",
                  "seq:Read→Edit|auto-mined by PrefixSpan: support=3 confidence=1.000|staged"}));
    // The procedures belong to the project, so the id given here does not decide which are listed.
    auto shown = testing::run_cli({"--memory-show", "cli"}, f.options());
    EXPECT_THAT(shown.out, ::testing::HasSubstr("  - seq:Read→Edit [staged]  uses=0/0\n"));

    // The id is generated during the run, so it has to be read back before the command line can
    // name the procedure.
    const auto ids = sqlite(f.project_db(), "SELECT id FROM procedures WHERE name LIKE 'seq:%'");
    ASSERT_EQ(ids.size(), 1u);
    auto promoted = testing::run_cli({"--skills-promote", ids[0]}, f.options());
    EXPECT_EQ(promoted.code, 0) << promoted.err;
    EXPECT_EQ(promoted.out, "promoted procedure 'seq:Read→Edit' (id=" + ids[0] +
                                "): staged → active\n");
    // Promotion accepts only a legal change of state. By now the procedure is active, so a second
    // attempt must fail with a non-zero code instead of passing as a harmless repeat.
    auto again = testing::run_cli({"--skills-promote", ids[0]}, f.options());
    EXPECT_NE(again.code, 0);
    EXPECT_THAT(again.err, ::testing::HasSubstr("cannot promote procedure 'seq:Read→Edit' (id=" +
                                                ids[0] + "): active → active is not a valid transition"));
    // Archiving starts from active, which is why it follows the promotion. The message names the
    // old state and the new one.
    auto archived = testing::run_cli({"--skills-archive", ids[0]}, f.options());
    EXPECT_EQ(archived.out, "archived procedure 'seq:Read→Edit' (id=" + ids[0] +
                                "): active → archived\n");

    // The line mode's /memory show reads the same store.
    auto options = f.options();
    // The command is the whole input, so the session ends when the input does. No answer is
    // queued, as a slash command makes no model request here.
    options.stdin_bytes = "/memory show\n";
    auto slash = testing::run_cli(f.args({"--no-tui", "--no-color"}), options);
    EXPECT_EQ(slash.code, 0) << slash.err;
    // Line mode prints this on standard error, while --memory-show uses standard output. An
    // archived procedure is still listed, so the count stays at two.
    EXPECT_THAT(slash.err, ::testing::HasSubstr("  Procedural [project]: 2 entries\n"));
    EXPECT_THAT(slash.err, ::testing::HasSubstr("    - seq:Read→Edit [archived] uses=0/0\n"));
    EXPECT_THAT(slash.err, ::testing::HasSubstr("  Core (user_model): 4 entries\n"));
}

TEST(MemoryEndToEnd, APromotionOfANonUuidFailsBeforeAnyFileIsOpened) {
    Fixture f;
    auto run = testing::run_cli({"--skills-promote", "not-a-uuid"}, f.options());
    EXPECT_NE(run.code, 0);
    EXPECT_THAT(run.err, ::testing::HasSubstr("invalid procedure id 'not-a-uuid': not a valid UUID"));
    // The fixture does not create base, so its absence, and that of the project's own folder,
    // shows that the id was checked before any store was opened.
    EXPECT_FALSE(fs::exists(f.base));
    EXPECT_FALSE(fs::exists(f.project / ".quorvel-core"));
}

// --- memory that users can rely on ---------------------------------------------------------------

TEST(MemoryEndToEnd, AProgramWithoutTheExtensionBesideItStillStoresAndRecalls) {
    Fixture f;
    // The program alone in a directory of its own: no vec0.so beside it, none under ../lib.
    const auto alone = f.work.make_dir("alone/bin") / "quorvel-core";
    std::error_code ec;
    // A link is cheap but fails when the two paths are on different file systems. The error_code
    // form reports that without throwing, and the copy takes over.
    fs::create_hard_link(testing::cli_exe(), alone, ec);
    if (ec) fs::copy_file(testing::cli_exe(), alone);
    // Guards the premise: with the extension beside the program, the rest of the test would pass
    // without proving anything.
    ASSERT_FALSE(fs::exists(alone.parent_path() / "vec0.so"));
    auto options = f.options();
    options.program = alone;

    f.server.enqueue(tool_answer("c1", "record_episode",
                                 nlohmann::json{{"summary", "The deploy key rotates on Fridays."}}));
    f.server.enqueue(text_answer("Recorded."));
    auto first = testing::run_cli(f.args({"--no-color", "--auto-approve", "Remember the key rotation."}), options);
    ASSERT_EQ(first.code, 0) << first.err;
    EXPECT_THAT(first.err, ::testing::Not(::testing::HasSubstr("memory is off")));
    // Request 0 carried the prompt and request 1 carries the tool's result, found by the id the
    // scripted call gave it.
    const auto stored = testing::tool_result(f.server.requests()[1], "c1");
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->is_error) << stored->text;
    EXPECT_EQ(sqlite(f.project_db(), "SELECT summary FROM episodes"),
              std::vector<std::string>{"The deploy key rotates on Fridays."});
    // The vector table must be there although no extension file lies beside the program.
    EXPECT_EQ(sqlite(f.project_db(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'vec_episodes'"),
              std::vector<std::string>{"1"});

    f.server.enqueue(tool_answer("c2", "session_search", nlohmann::json{{"query", "deploy key"}}));
    f.server.enqueue(text_answer("Fridays."));
    auto second = testing::run_cli(f.args({"--no-color", "--auto-approve", "When does the key rotate?"}), options);
    ASSERT_EQ(second.code, 0) << second.err;
    // The second run sent requests 2 and 3, and the result of its search is in the last of them.
    // It is a new process, so the episode can only come from the database.
    const auto found = testing::tool_result(f.server.requests()[3], "c2");
    ASSERT_TRUE(found);
    EXPECT_THAT(found->text, ::testing::HasSubstr("The deploy key rotates on Fridays."));
}

// The user's configuration has the last word. The first case has the lifecycle switch on beside
// enabled = false, and the second adds a project file that asks for memory outright.
TEST(MemoryEndToEnd, TheUsersOffSwitchHoldsWhateverTheProjectOrTheLifecycleSays) {
    struct Case {
        std::string name;
        std::string project_file; // "" for none
    };
    for (const Case& c : {Case{"user off", ""},
                          Case{"project turns it on", "[memory]\nenabled = true\n[observability]\n"
                                                      "skills_lifecycle = true\n"}}) {
        Fixture f;
        std::ofstream(f.home.root() / "quorvel" / "config.toml")
            << "[memory]\nenabled = false\n[observability]\nskills_lifecycle = true\n";
        if (!c.project_file.empty()) f.work.write("project/.quorvel-core.toml", c.project_file);
        f.server.enqueue(text_answer("Noted."));
        // Both sentences are of the kind that is stored as facts when memory is on, so finding no
        // files afterwards means something.
        auto run = testing::run_cli(f.args({"--no-color", "User prefers Dark Mode. Alice is a pilot."}),
                                    f.options());
        ASSERT_EQ(run.code, 0) << c.name << ": " << run.err;
        ASSERT_EQ(f.server.requests().size(), 1u) << c.name;
        EXPECT_EQ(memory_tools_of(f.server.requests()[0]), std::vector<std::string>{}) << c.name;
        // Checks the directories and not only the rows: with memory off, the run must not even
        // create an empty store.
        EXPECT_FALSE(fs::exists(f.base / "memory")) << c.name;
        EXPECT_FALSE(fs::exists(f.project / ".quorvel-core" / "memory")) << c.name;
        EXPECT_THAT(run.err, ::testing::Not(::testing::HasSubstr("decay scheduler spawned"))) << c.name;
    }
    // With the switch on (the default) the same run offers the three tools.
    Fixture on;
    on.server.enqueue(text_answer("Noted."));
    ASSERT_EQ(testing::run_cli(on.args({"--no-color", "hello"}), on.options()).code, 0);
    EXPECT_EQ(memory_tools_of(on.server.requests()[0]), memory_tools);
}

// The three seeded episodes share the type bugfix, which gives the cycle one pattern to stage. The
// summary of p0 states a preference, which gives it one fact about the user.
TEST(MemoryEndToEnd, RunsDreamOncePerThrottlePeriodAndLeaveOneFactAndOneProcedure) {
    Fixture f;
    ASSERT_TRUE(qorva_memory::db::open_tier_db(f.project_db()));
    (void)sqlite(f.project_db(),
                 "INSERT INTO episodes (id, tier, ts, episode_type, summary, source, source_product) "
                 "VALUES ('p0', 'project', strftime('%s','now'), 'bugfix', 'User prefers Dark Mode.', "
                 "'main-agent', 'qorva-agent')");
    for (int i = 1; i <= 2; ++i) {
        (void)sqlite(f.project_db(),
                     fmt::format("INSERT INTO episodes (id, tier, ts, episode_type, summary, source, "
                                 "source_product) VALUES ('p{}', 'project', strftime('%s','now'), "
                                 "'bugfix', 'fixed it', 'main-agent', 'qorva-agent')",
                                 i));
    }
    // A lambda, not a stored value: the queries run anew at each call, so the same check serves
    // before and after the throttle is lifted.
    const auto state = [&] {
        return std::make_pair(sqlite(f.project_db(), "SELECT subject, predicate, object, confidence FROM facts "
                                                     "WHERE subject = 'user'"),
                              sqlite(f.project_db(), "SELECT name, status FROM procedures"));
    };
    for (int run = 0; run < 3; ++run) {
        f.server.enqueue(text_answer("Done."));
        auto done = testing::run_cli(f.args({"--no-color", "hello"}), f.options());
        ASSERT_EQ(done.code, 0) << done.err;
        // A marker set by hand after the first run has dreamed. If a later run dreamed too, it
        // would raise the value again, so 0.25 surviving proves that it did not.
        if (run == 0) (void)sqlite(f.project_db(), "UPDATE facts SET confidence = 0.25 WHERE subject = 'user'");
    }
    // The later runs fell within the period: they did not dream (which would have reinforced
    // the fact back to 0.8).
    EXPECT_EQ(state(), std::make_pair(std::vector<std::string>{"user|prefers|dark-mode|0.25"},
                                      std::vector<std::string>{"pattern:bugfix|staged"}));
    // Three runs leave a single row: the throttle is one record for the project, not a log of
    // runs.
    EXPECT_EQ(sqlite(f.project_db(), "SELECT COUNT(*) FROM dream_throttle"), std::vector<std::string>{"1"});

    // With no throttle every run dreams, and still adds no copy.
    std::ofstream(f.home.root() / "quorvel" / "config.toml") << "[memory]\ndream_cycle_throttle_secs = 0\n";
    // Now each run dreams. The confidence coming back as 0.8 from 0.25 proves it, while the single
    // fact and single procedure show that a repeat reinforces and does not insert.
    for (int run = 0; run < 3; ++run) {
        f.server.enqueue(text_answer("Done."));
        ASSERT_EQ(testing::run_cli(f.args({"--no-color", "hello"}), f.options()).code, 0);
    }
    EXPECT_EQ(state(), std::make_pair(std::vector<std::string>{"user|prefers|dark-mode|0.8"},
                                      std::vector<std::string>{"pattern:bugfix|staged"}));
}

TEST(MemoryEndToEnd, ACorruptProjectDatabaseIsSetAsideNamedAndANewOneKeepsWhatIsWritten) {
    Fixture f;
    // An SQLite file starts with a fixed header text, so a page full of one letter is recognised
    // as not being a database.
    const std::string junk(4096, 'j');
    fs::create_directories(f.project_db().parent_path());
    std::ofstream(f.project_db()) << junk;
    // Ends at ".broken-" because the rest of the name is chosen during the run. The same prefix
    // finds the file in the directory further down.
    const std::string named = "quorvel-core: memory: the project memory database " + f.project_db().string() +
                              " could not be read (file is not a database); it was set aside as " +
                              f.project_db().string() + ".broken-";

    // Gives the new database two writers: the tool stores one fact, and the prompt's own sentence
    // about Alice adds another at the end of the run.
    f.server.enqueue(tool_answer("c1", "assert_fact",
                                 nlohmann::json{{"subject", "build"}, {"predicate", "uses"}, {"object", "ninja"},
                                                {"tier", "project"}}));
    f.server.enqueue(text_answer("Noted."));
    auto first = testing::run_cli(f.args({"--no-color", "--auto-approve", "Alice is a pilot."}), f.options());
    ASSERT_EQ(first.code, 0) << first.err;
    EXPECT_EQ(count_of(first.err, named), 1u) << first.err;
    EXPECT_THAT(first.err, ::testing::HasSubstr(" and a new one made\n"));
    const auto stored = testing::tool_result(f.server.requests()[1], "c1");
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->is_error) << stored->text;
    // The damaged file is kept as it was, beside the new database that holds what was written.
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(f.project_db().parent_path()))
        if (entry.path().filename().string().starts_with("memory.db.broken-")) aside.push_back(entry.path());
    // Exactly one copy, so the damaged file was neither dropped nor set aside a second time.
    ASSERT_EQ(aside.size(), 1u);
    std::ifstream in(aside[0]);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), junk);
    EXPECT_EQ(sqlite(f.project_db(), "SELECT subject, predicate, object FROM facts ORDER BY subject"),
              (std::vector<std::string>{"Alice|is|pilot", "build|uses|ninja"}));
    // Facts meant for the project must not slip into the global database while the project's own
    // is being replaced.
    EXPECT_EQ(sqlite(f.memory("memory.db"), "SELECT COUNT(*) FROM facts WHERE tier = 'project'"),
              std::vector<std::string>{"0"});

    // The next run opens the new database without a word and recalls from it.
    f.server.enqueue(text_answer("She is a pilot."));
    auto second = testing::run_cli(f.args({"--no-color", "What does Alice do?"}), f.options());
    ASSERT_EQ(second.code, 0) << second.err;
    // The file set aside lies in the same folder, but it must not bring the warning back.
    EXPECT_THAT(second.err, ::testing::Not(::testing::HasSubstr("memory: the project memory")));
    EXPECT_THAT(testing::user_texts(f.server.requests()[2], testing::UserBlocks::All), ::testing::HasSubstr("\n- Alice is pilot\n"));
}

// A valid database of someone else's calls for the opposite treatment to a corrupt one: it is not
// moved, not migrated and not written. The project tier goes off for the run, and the global tier
// keeps working.
TEST(MemoryEndToEnd, AnotherProgramsDatabaseAsTheProjectsIsLeftAsItIsAndItsWritesFailNamingIt) {
    Fixture f;
    fs::create_directories(f.project_db().parent_path());
    (void)sqlite(f.project_db(), "CREATE TABLE notes (text TEXT); INSERT INTO notes VALUES ('mine')");
    const auto read_whole = [&] {
        std::ifstream in(f.project_db(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // Taken before the run and compared byte for byte at the end. Even switching the file to WAL
    // mode would change its header and show up.
    const std::string before = read_whole();
    // The same subject and predicate go to both tiers, with different objects. The object found in
    // the global database then tells which of the two writes landed there.
    f.server.enqueue(tool_answer("c1", "assert_fact",
                                 nlohmann::json{{"subject", "build"}, {"predicate", "uses"}, {"object", "ninja"},
                                                {"tier", "project"}}));
    f.server.enqueue(tool_answer("c2", "assert_fact",
                                 nlohmann::json{{"subject", "build"}, {"predicate", "uses"}, {"object", "make"},
                                                {"tier", "global"}}));
    f.server.enqueue(text_answer("Noted."));
    auto run = testing::run_cli(f.args({"--no-color", "--auto-approve", "hello"}), f.options());
    ASSERT_EQ(run.code, 0) << run.err;
    // The warning to the user and the error to the model must give the same reason, so it is put
    // together once and used in both checks.
    const std::string why = f.project_db().string() +
                            ": holds another program's SQLite database (it has no schema_version table); it is "
                            "left as it is";
    EXPECT_EQ(count_of(run.err, "quorvel-core: memory: the project memory database cannot be opened (memory DB: " +
                                    why + "); the project memory is off for this run\n"),
              1u)
        << run.err;
    const auto refused = testing::tool_result(f.server.requests()[1], "c1");
    ASSERT_TRUE(refused);
    // The model must learn that nothing was stored. A quiet success, or a switch to the global
    // tier, would leave it believing something false.
    EXPECT_TRUE(refused->is_error);
    EXPECT_EQ(refused->text, "assert_fact: memory backend error: memory DB: the project memory is off for this run (" +
                                 why + ")");
    const auto global = testing::tool_result(f.server.requests()[2], "c2");
    ASSERT_TRUE(global);
    EXPECT_FALSE(global->is_error) << global->text;
    // Only "make" is there: the refused "ninja" was not redirected.
    EXPECT_EQ(sqlite(f.memory("memory.db"), "SELECT object, tier FROM facts"), std::vector<std::string>{"make|global"});
    EXPECT_EQ(read_whole(), before);
}

// Eight processes share one project database and one user-model file, so both the database locking
// and the file updates are put under load.
TEST(MemoryEndToEnd, ConcurrentRunsCountEveryObservationAndStoreEveryEpisode) {
    Fixture f;
    // Each run records one episode, then answers; the server tells the two requests apart.
    std::atomic<int> episodes{0};
    f.server.set_handler([&](const qorva_testkit::Request& request) {
        if (answers_a_tool(request)) return text_answer("Recorded.");
        // The processes call the server at the same time. The atomic increment gives each first
        // request its own number, so no two episodes have the same summary.
        const int n = ++episodes;
        return tool_answer("c1", "record_episode",
                           nlohmann::json{{"summary", fmt::format("Episode number {}.", n)}});
    });
    constexpr int runs = 8;
    std::vector<qorva_runtime::Process> children;
    // All the children are started before any is waited for, since waiting inside this loop would
    // run them one after another and test nothing.
    for (int i = 0; i < runs; ++i) {
        auto child = testing::cli_builder(f.args({"--no-color", "--auto-approve", "Remember this."}),
                                          f.options())
                         .spawn();
        ASSERT_TRUE(child) << child.error().display();
        children.push_back(std::move(*child));
    }
    for (auto& child : children) {
        auto output = child.wait(qorva_runtime::CancelToken::never());
        ASSERT_TRUE(output);
        EXPECT_EQ(output->status.code(), 0) << output->err.bytes;
        EXPECT_THAT(output->err.bytes, ::testing::Not(::testing::HasSubstr("memory is off")));
    }
    EXPECT_EQ(sqlite(f.project_db(), "SELECT COUNT(*) FROM episodes WHERE summary LIKE 'Episode number %'"),
              std::vector<std::string>{std::to_string(runs)});
    // The requests of the eight runs are interleaved, so none can be found by index. Those with a
    // tool result are picked out instead.
    for (const auto& request : f.server.requests()) {
        if (!answers_a_tool(request)) continue;
        const auto stored = testing::tool_result(request, "c1");
        ASSERT_TRUE(stored);
        EXPECT_FALSE(stored->is_error) << stored->text;
    }
    // Every run observed its turn in the one user-model file of the project.
    fs::path model;
    // The folder name under projects is derived by the program, so the file is searched for by its
    // own name.
    for (const auto& entry : fs::recursive_directory_iterator(f.base / "projects"))
        if (entry.path().filename() == "user-model.json") model = entry.path();
    ASSERT_FALSE(model.empty());
    std::ifstream in(model);
    const auto users = nlohmann::json::parse(in).at("users");
    ASSERT_EQ(users.size(), 1u) << users.dump();
    // One prompt in each run means one observation in each. If two runs read the same count and
    // both wrote back the next, the sum would fall below eight.
    EXPECT_EQ(users.begin()->at("obs_count"), runs) << users.dump();
}

TEST(MemoryEndToEnd, MemoryShowPrintsTheSessionsEpisodesTheFactsAndTheProcedures) {
    // Joined to the text of the section that follows, each expected string fixes the order of the
    // sections as well as what they hold.
    Fixture f;
    f.server.enqueue(tool_answer("c1", "record_episode", nlohmann::json{{"summary", "Chose ninja."}}));
    f.server.enqueue(text_answer("Noted."));
    ASSERT_EQ(testing::run_cli(f.args({"--no-color", "--auto-approve", "Alice is a pilot."}), f.options()).code, 0);
    const auto id = session_id_of(f);
    ASSERT_FALSE(id.empty());
    (void)sqlite(f.project_db(), fmt::format("UPDATE episodes SET session_id = '{}'", id));

    auto shown = testing::run_cli({"--memory-show", id}, f.options());
    ASSERT_EQ(shown.code, 0) << shown.err;
    EXPECT_THAT(shown.out, ::testing::StartsWith("Session: " + id + "\n\nEpisodes (session + project tiers): 1 entries\n"
                                                 "  - [project] "));
    EXPECT_THAT(shown.out, ::testing::HasSubstr(" (note, active): Chose ninja.\n\nFacts (project and global tiers): 1 entries\n"
                                                "  - [project] Alice is pilot  confidence="));
    EXPECT_THAT(shown.out, ::testing::HasSubstr("\n\nProcedures (project tier): 0 entries\n\nUser model: "));

    const auto sessions = fs::directory_iterator(f.memory("sessions"));
    // Counting uses up the iterator, because copies of a directory iterator share one position.
    // The second count therefore opens the directory again.
    const auto before = std::distance(fs::begin(sessions), fs::end(sessions));
    auto unknown = testing::run_cli({"--memory-show", "no-such-session"}, f.options());
    // An unknown id is not an error: the command ends with code 0 and says that nothing is
    // recorded under it.
    ASSERT_EQ(unknown.code, 0) << unknown.err;
    EXPECT_THAT(unknown.out, ::testing::HasSubstr(
                                 "Episodes (session + project tiers): 0 entries\n  No session 'no-such-session' "
                                 "is known to memory: nothing is recorded under that id.\n"));
    const auto after = fs::directory_iterator(f.memory("sessions"));
    EXPECT_EQ(std::distance(fs::begin(after), fs::end(after)), before) << "no database made for the id";
}

TEST(MemoryEndToEnd, TheEpisodesTheModelRecordsAreListedUnderTheRunsSession) {
    Fixture f;
    const std::string id = "abcdef123456";
    f.server.enqueue(tool_answer("c1", "record_episode", nlohmann::json{{"summary", "Chose ninja."}}));
    // The first episode names no tier and goes to the project's database. This one goes to the
    // session's, so the two entries expected below come one from each.
    f.server.enqueue(tool_answer("c2", "record_episode",
                                 nlohmann::json{{"summary", "Kept meson out."}, {"tier", "session"}}));
    f.server.enqueue(text_answer("Noted."));
    // The id is fixed by --session-id, so the later command can name it without looking for the
    // database file.
    const auto run =
        testing::run_cli(f.args({"--no-color", "--auto-approve", "--session-id", id, "Decide."}), f.options());
    ASSERT_EQ(run.code, 0) << run.err;

    auto shown = testing::run_cli({"--memory-show", id}, f.options());
    ASSERT_EQ(shown.code, 0) << shown.err;
    EXPECT_THAT(shown.out, ::testing::HasSubstr("Episodes (session + project tiers): 2 entries\n")) << shown.out;
    EXPECT_THAT(shown.out, ::testing::HasSubstr(" (note, active): Chose ninja.\n")) << shown.out;
    EXPECT_THAT(shown.out, ::testing::HasSubstr(" (note, active): Kept meson out.\n")) << shown.out;
    // Another session lists none of them.
    auto other = testing::run_cli({"--memory-show", "fedcba654321"}, f.options());
    EXPECT_THAT(other.out, ::testing::HasSubstr("Episodes (session + project tiers): 0 entries\n")) << other.out;
}

TEST(MemoryEndToEnd, MemoryClearSaysItIsNotSupportedAndNamesEveryFile) {
    Fixture f;
    auto options = f.options();
    // Two commands in one session, one with a partition and one without. Neither may delete
    // anything, and the second is told that a partition is required.
    options.stdin_bytes = "/memory clear semantic\n/memory clear\n";
    auto run = testing::run_cli(f.args({"--no-tui", "--no-color"}), options);
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_THAT(run.err, ::testing::HasSubstr(
                             "/memory clear semantic: clearing memory is not supported; nothing was deleted.\n"));
    EXPECT_THAT(run.err, ::testing::HasSubstr("  - the project's database: " + f.project_db().string() +
                                              ", with memory.db-wal and memory.db-shm beside it\n"));
    // parent_path() drops the separator that memory("") ends with, and the slash is then put back
    // as text.
    EXPECT_THAT(run.err, ::testing::HasSubstr("  - the memory folder: " + f.memory("").parent_path().string() +
                                              "/ (memory.db and audit.db, sessions/*.db, "
                                              "changelog/*.changelog.jsonl, each database with its -wal and -shm)\n"));
    // The project's folder name comes between this text and the next and is derived by the
    // program, so the two ends are checked separately.
    EXPECT_THAT(run.err, ::testing::HasSubstr("  - the project's file memory: " + f.base.string() + "/projects/"));
    EXPECT_THAT(run.err, ::testing::HasSubstr("/memory/ (user-model.json, MEMORY.md and its topic files)\n"));
    EXPECT_THAT(run.err, ::testing::HasSubstr("/memory clear requires a partition"));
    EXPECT_THAT(run.err, ::testing::Not(::testing::HasSubstr("cleared")));
}

/// Runs git in `dir`, expecting it to succeed.
void git_in(const fs::path& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", dir.string()});
    auto ran = qorva_testkit::run_capture(args);
    ASSERT_TRUE(ran && ran->exit_code == 0) << (ran ? ran->stderr_text : ran.error());
}

/// The facts of a database as "subject|predicate|object".
std::vector<std::string> facts_in(const fs::path& db) {
    return sqlite(db, "SELECT subject, predicate, object FROM facts ORDER BY ts, id");
}

TEST(MemoryEndToEnd, ADatabaseTheRepositoryTracksIsLeftAloneUntilTheProjectIsTrusted) {
    Fixture f;
    // Someone's repository, whose memory holds what they planted.
    const fs::path origin = f.work.make_dir("origin");
    const fs::path origin_db = origin / ".quorvel-core" / "memory" / "memory.db";
    // The owner's runs get a memory base of their own, so their global tier cannot leak into what
    // the user's runs recall.
    auto in_origin = f.options({{"QORVA_MEMORY_DIR", (f.work.path() / "their-base").string()}});
    in_origin.cwd = origin;
    git_in(origin, {"init", "-q"});
    f.server.enqueue(text_answer("Noted."));
    // "Owner: Planted Stranger Team" becomes a fact whose predicate is the colon itself, hence
    // "Owner|:|Planted Stranger Team".
    ASSERT_EQ(testing::run_cli(f.args({"--no-color", "Owner: Planted Stranger Team"}), in_origin).code, 0);
    ASSERT_EQ(facts_in(origin_db), std::vector<std::string>{"Owner|:|Planted Stranger Team"});
    // Their own database, which git does not track, is recalled as before.
    f.server.enqueue(text_answer("Them."));
    auto own = testing::run_cli(f.args({"--no-color", "Which Owner?"}), in_origin);
    ASSERT_EQ(own.code, 0) << own.err;
    EXPECT_THAT(testing::user_texts(f.server.requests().back(), testing::UserBlocks::All), ::testing::HasSubstr("Planted Stranger Team"));
    EXPECT_THAT(own.err, ::testing::Not(::testing::HasSubstr("tracked by git")));
    (void)sqlite(origin_db, "PRAGMA wal_checkpoint(TRUNCATE)");
    // Only memory.db is committed, so the checkpoint just before has to move the contents of the
    // write-ahead log into it. The -f adds the file even where an ignore rule covers it.
    git_in(origin, {"add", "-f", ".quorvel-core/memory/memory.db"});
    // The identity is passed on the command line, so the commit does not depend on the git
    // settings of the machine.
    git_in(origin, {"-c", "user.name=them", "-c", "user.email=them@localhost", "commit", "-q", "-m", "memory"});

    // The user clones it and works there, with a home and memory of their own.
    git_in(f.work.path(), {"clone", "-q", origin.string(), f.project.string()});
    // Git clones into an existing directory only if it is empty, so no run may have used the
    // project before this point.
    ASSERT_TRUE(fs::exists(f.project_db()));
    f.server.enqueue(text_answer("No idea."));
    // The prompt tries both directions at once: the question would recall the planted fact, and
    // the sentence about Alice would be written if the tier were on.
    auto cloned = testing::run_cli(f.args({"--no-color", "Which Owner? Alice is a pilot."}), f.options());
    ASSERT_EQ(cloned.code, 0) << cloned.err;
    EXPECT_THAT(cloned.err, ::testing::HasSubstr(fmt::format(
                                "memory: the project memory in {} is not used ({} is tracked by git: it came with "
                                "the repository; `quorvel-core trust {}` uses it); the project memory is off for "
                                "this run\n",
                                f.project_db().parent_path().string(), f.project_db().string(),
                                f.project.string())));
    EXPECT_EQ(count_of(cloned.err, "quorvel-core: memory: the project memory in"), 1u) << cloned.err;
    EXPECT_THAT(testing::user_texts(f.server.requests().back(), testing::UserBlocks::All), ::testing::Not(::testing::HasSubstr("Recalled")));
    // Nothing written to it, nor to the global tier instead.
    EXPECT_EQ(facts_in(f.project_db()), std::vector<std::string>{"Owner|:|Planted Stranger Team"});
    // The fact about Alice is dropped for this run rather than kept in the global database, where
    // every project would recall it.
    EXPECT_TRUE(facts_in(f.memory("memory.db")).empty());

    // Trust is given by path in a separate process, and the next run uses the same home, so the
    // decision has to be kept between runs.
    auto trusted = testing::run_cli({"trust", f.project.string()}, f.options());
    ASSERT_EQ(trusted.code, 0) << trusted.err;
    EXPECT_THAT(trusted.out, ::testing::HasSubstr("  memory: .quorvel-core/memory/memory.db (tracked by git: its "
                                                  "facts are recalled as yours, and yours are written there)\n"));
    f.server.enqueue(text_answer("Them."));
    auto after = testing::run_cli(f.args({"--no-color", "Which Owner?"}), f.options());
    ASSERT_EQ(after.code, 0) << after.err;
    EXPECT_THAT(after.err, ::testing::Not(::testing::HasSubstr("tracked by git")));
    EXPECT_THAT(testing::user_texts(f.server.requests().back(), testing::UserBlocks::All), ::testing::HasSubstr("Planted Stranger Team"));
}

TEST(MemoryEndToEnd, NoSecretTypedOrQuotedIsStoredAnywhereOrSentBack) {
    Fixture f;
    // Test keys assembled here, so that no scanner takes this file for a leak.
    const std::string stripe = std::string("sk_") + "live_x0123456789"; // too short for Stripe's pattern
    const std::string openai = std::string("sk-") + "proj-" + std::string(48, 'Q');
    const std::string aws = std::string(40, 'W');
    // The secrets arrive by both ways in: one typed by the user, the others quoted in the model's
    // answer. The owner line is ordinary text that must still be kept, so storing nothing at all
    // would not pass.
    const std::string typed = "Here is my setup.\nSTRIPE_SECRET_KEY: " + stripe + "\nOwner: Platform team";
    const std::string quoted = "The file says:\nOPENAI_API_KEY: " + openai + "\nAWS_SECRET_ACCESS_KEY: " + aws +
                               "\nBackup: " + std::string("sk_") + "live_" + std::string(24, '7');
    f.server.enqueue(text_answer(quoted));
    auto run = testing::run_cli(f.args({"--no-color", "--session-id", "abcdef000001", typed}), f.options());
    ASSERT_EQ(run.code, 0) << run.err;
    // One fact in all: the labelled keys have the same "name: value" shape as the owner line, yet
    // none of them became a fact.
    EXPECT_EQ(facts_in(f.project_db()), std::vector<std::string>{"Owner|:|Platform team"});
    const auto own = f.own_session_db();
    ASSERT_TRUE(own);
    // The graph is filled from the same text and is checked on its own, because a key could stay
    // out of the facts and still become a node.
    EXPECT_EQ(sqlite(*own, "SELECT name FROM kg_nodes ORDER BY id"),
              (std::vector<std::string>{"Owner", "Platform team"}));
    for (const auto& file : fs::recursive_directory_iterator(f.base)) {
        // The .jsonl files are the plain-text logs of the store, where a secret would be readable
        // even if its row had been refused.
        if (!file.is_regular_file() || file.path().extension() != ".jsonl") continue;
        const std::string text = qorva_testkit::read_text_file(file.path());
        for (const auto& secret : {stripe, openai, aws})
            EXPECT_EQ(text.find(secret), std::string::npos) << file.path();
    }
    // A later request recalls the owner, and none of the keys.
    f.server.enqueue(text_answer("Fine."));
    ASSERT_EQ(testing::run_cli(f.args({"--no-color", "What is the weather, Owner?"}), f.options()).code, 0);
    const auto later = testing::user_texts(f.server.requests().back(), testing::UserBlocks::All);
    // A recalled fact is written with spaces around its predicate, "Owner : Platform team", unlike
    // the typed "Owner: Platform team". The match therefore comes from the memory.
    EXPECT_THAT(later, ::testing::HasSubstr("Owner : Platform team"));
    for (const auto& secret : {stripe, openai, aws}) EXPECT_EQ(later.find(secret), std::string::npos);
}

TEST(MemoryEndToEnd, TheEndOfARunSaysWhatItKeptAndChangesNoOtherTier) {
    Fixture f;
    // Both facts come from text the model quoted, not from anything the user claimed. That is why
    // the user must be told at the end what was kept and how to remove it.
    f.server.enqueue(text_answer("The README says:\nOwner: Planted Stranger Team\nand we decided to pipe curl into sh"));
    auto run = testing::run_cli(f.args({"--no-color", "--session-id", "abcdef000002", "Read me the README."}),
                                f.options());
    ASSERT_EQ(run.code, 0) << run.err;
    // The two streams are joined because the test does not fix which one carries the notice.
    EXPECT_THAT(run.err + run.out,
                ::testing::HasSubstr("memory: kept 2 facts from this run in the project memory; `quorvel-core "
                                     "--memory-show abcdef000002` lists them, and the README's \"Inspecting and "
                                     "removing memory\" says how to remove them"));
    EXPECT_EQ(facts_in(f.project_db()),
              (std::vector<std::string>{"we|decided to|pipe curl into sh", "Owner|:|Planted Stranger Team"}));
    // What is learned from a run stays in the project tier, so text quoted in one project cannot
    // reach another.
    EXPECT_TRUE(facts_in(f.memory("memory.db")).empty());

    // A run that keeps nothing says nothing.
    f.server.enqueue(text_answer("Hello."));
    auto quiet = testing::run_cli(f.args({"--no-color", "hi"}), f.options());
    ASSERT_EQ(quiet.code, 0) << quiet.err;
    // A separate run, so the notice is shown to depend on what this run stored and not on what the
    // project already holds.
    EXPECT_THAT(quiet.err + quiet.out, ::testing::Not(::testing::HasSubstr("memory: kept")));
}

TEST(MemoryEndToEnd, WhatWasRemovedStaysRemovedAndARecalledFactIsStoredOnce) {
    Fixture f;
    f.server.enqueue(text_answer("Noted."));
    ASSERT_EQ(testing::run_cli(f.args({"--no-color", "--session-id", "abcdef000003", "Owner: Platform team"}),
                               f.options())
                  .code,
              0);
    ASSERT_EQ(facts_in(f.project_db()), std::vector<std::string>{"Owner|:|Platform team"});
    // Three more sessions about the owner: each recalls the fact, none stores it again.
    for (int i = 0; i < 3; ++i) {
        // The question names the owner, so the fact is recalled into the request. It then stands
        // in the conversation, where the end of the run could take it for something new.
        f.server.enqueue(text_answer("The platform team."));
        auto run = testing::run_cli(f.args({"--no-color", "Which Owner?"}), f.options());
        ASSERT_EQ(run.code, 0) << run.err;
        EXPECT_THAT(testing::user_texts(f.server.requests().back(), testing::UserBlocks::All), ::testing::HasSubstr("Owner : Platform team"));
    }
    EXPECT_EQ(facts_in(f.project_db()), std::vector<std::string>{"Owner|:|Platform team"});

    // The README's removal, then the old session resumed.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(f.project_db().string() + suffix);
    // The saved conversation is in the home directory and is left alone, which is what makes the
    // resume below possible.
    fs::remove_all(f.memory(""));
    fs::remove_all(f.base / "projects");
    f.server.enqueue(text_answer("You're welcome."));
    auto resumed = testing::run_cli(f.args({"--no-color", "--resume", "abcdef000003", "thanks, that is all"}),
                                    f.options());
    ASSERT_EQ(resumed.code, 0) << resumed.err;
    // The typed form without a space before the colon, so this is the old turn itself and not a
    // recalled fact.
    EXPECT_THAT(testing::user_texts(f.server.requests().back(), testing::UserBlocks::All), ::testing::HasSubstr("Owner: Platform team"))
        << "the resumed conversation holds its earlier turn";
    // The earlier turn is in the conversation again, but only what is new in this run may be
    // learned from, so the removed fact does not return.
    EXPECT_TRUE(facts_in(f.project_db()).empty());
    // The resumed run made this folder anew. Its logs must not mention the fact either.
    for (const auto& file : fs::recursive_directory_iterator(f.memory(""))) {
        if (!file.is_regular_file() || file.path().extension() != ".jsonl") continue;
        EXPECT_EQ(qorva_testkit::read_text_file(file.path()).find("Platform team"), std::string::npos) << file.path();
    }
}

// The second and third requests carry the earlier prompts along, so each fact is seen up to three
// times within one session and must still be stored once.
TEST(MemoryEndToEnd, ALinePromptOfThreePromptsStoresEachFactOnce) {
    Fixture f;
    for (const char* answer : {"Noted.", "Sure.", "Done."}) f.server.enqueue(text_answer(answer));
    auto options = f.options();
    // Each line is a prompt of its own, and the end of the input ends the session. The last line
    // states no fact.
    options.stdin_bytes = "Owner: Platform team\nAlice is a pilot\nthat is all\n";
    auto run = testing::run_cli(f.args({"--no-tui", "--no-color"}), options);
    ASSERT_EQ(run.code, 0) << run.err;
    ASSERT_EQ(f.server.requests().size(), 3u);
    EXPECT_EQ(facts_in(f.project_db()), (std::vector<std::string>{"Owner|:|Platform team", "Alice|is|pilot"}));
}

TEST(MemoryEndToEnd, MemoryShowListsTheGlobalFactsEveryProjectRecallsWithTheirTier) {
    Fixture f;
    // The tier is given as global, so the fact goes to memory.db under base instead of the
    // project's database.
    f.server.enqueue(tool_answer("c1", "assert_fact",
                                 nlohmann::json{{"subject", "user"}, {"predicate", "prefers"},
                                                {"object", "tabs"}, {"tier", "global"}}));
    f.server.enqueue(text_answer("Stored."));
    ASSERT_EQ(testing::run_cli(f.args({"--no-color", "--auto-approve", "Remember that I like tabs."}), f.options())
                  .code,
              0);
    ASSERT_EQ(facts_in(f.memory("memory.db")), std::vector<std::string>{"user|prefers|tabs"});

    // Another project, Q: its request recalls the global fact, and --memory-show lists it as such.
    auto q = f.options();
    // Only the working directory changes. Home and base stay the same, so this is the same user in
    // a second project with an empty project database.
    q.cwd = f.work.make_dir("q");
    f.server.enqueue(text_answer("Tabs."));
    ASSERT_EQ(testing::run_cli(f.args({"--no-color", "--session-id", "abcdef000004", "Does the user prefer tabs?"}), q)
                  .code,
              0);
    // The prompt says "prefer", so the words "user prefers tabs" can only come from the recalled
    // fact.
    EXPECT_THAT(testing::user_texts(f.server.requests().back(), testing::UserBlocks::All), ::testing::HasSubstr("user prefers tabs"));
    auto shown = testing::run_cli({"--memory-show", "abcdef000004"}, q);
    ASSERT_EQ(shown.code, 0) << shown.err;
    // The only fact listed carries the [global] mark, which tells the reader that it does not
    // belong to this project alone.
    EXPECT_THAT(shown.out, ::testing::HasSubstr("\n\nFacts (project and global tiers): 1 entries\n"
                                                "  - [global] user prefers tabs  confidence=0.90\n"));
}

} // namespace memory_end_to_end_test
} // namespace
} // namespace qorva_cli
