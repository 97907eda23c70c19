/*
 * Exercises the memory store built over a global, a project and a session database, partly through
 * open_partitioned_memory and partly through a router that TestStore puts together by hand. The
 * first tests look at the files that opening makes and at what still works when the project tier
 * is off, read-only or cannot be created. The later ones drive the router and compare its results
 * with what an observer was told, with the rows in the audit log and with the session file in use.
 * An Inspector reads the databases over a connection of its own, so those checks see what is on
 * disk and not what the store says about itself.
 */
#include <qorva_memory/router/router.hpp>

#include "store_support.hpp"

#include <qorva_memory/kg/schema.hpp>

#include <qorva_memory/notice.hpp>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace qorva_memory {
namespace {

using testing::Inspector;
using testing::RecordingObserver;
using testing::TestStore;

TEST(OpenPartitionedMemory, MakesEveryFileOfTheStore) {
    qorva_testkit::TempDir dir;
    // The map stands in for the process environment, so the base directory lands under the
    // temporary one and the memory of the user running the tests is left alone.
    const qorva_base::MapEnvironment env{{"QORVA_MEMORY_DIR", (dir.path() / "base").string()}};
    auto memory = open_partitioned_memory(dir.path() / "proj", "boot", env);
    ASSERT_TRUE(memory) << memory.error().display();
    // Two databases sit under the base, one under the project, and each tier has a change log. The
    // session database is missing from this list on purpose and is checked further down.
    for (const char* file : {"base/memory/memory.db", "base/memory/audit.db", "proj/.quorvel-core/memory/memory.db",
                             "base/memory/changelog/session.changelog.jsonl",
                             "base/memory/changelog/project.changelog.jsonl",
                             "base/memory/changelog/global.changelog.jsonl"})
        EXPECT_TRUE(std::filesystem::exists(dir.path() / file)) << file;
    auto router = partition_router_of(*memory);
    ASSERT_TRUE(router);
    EXPECT_EQ(router->session_key(), "boot");
    EXPECT_EQ(router->databases()->project()->path(), dir.path() / "proj/.quorvel-core/memory/memory.db");
    // The session's database is made at its first use, which a rebind may come before.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "base/memory/sessions/boot.db"));
    // Asking for the session tier's connection already counts as its first use and makes the file,
    // so the check that it is absent has to stand before this line.
    EXPECT_EQ((*conn_for_tier(*router->databases(), MemoryTier::Session))->path(),
              dir.path() / "base/memory/sessions/boot.db");
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "base/memory/sessions/boot.db"));
    // A traced memory around something other than the partitioned store yields no router, so
    // callers have to test the result before they use it.
    EXPECT_FALSE(partition_router_of(TracedMemory(std::make_shared<NullMemory>(), nullptr)));
}

TEST(OpenPartitionedMemory, TheStoreExistsOnceEveryFileOfItIsThere) {
    qorva_testkit::TempDir dir;
    const qorva_base::MapEnvironment env{{"QORVA_MEMORY_DIR", (dir.path() / "base").string()}};
    const auto project = dir.path() / "proj";
    // Asked before anything was opened, so both the base and the project directory are still
    // missing here.
    EXPECT_FALSE(memory_store_exists(project, env));
    ASSERT_TRUE(open_partitioned_memory(project, "boot", env));
    // No session's database is made by opening, whichever session it is.
    EXPECT_TRUE(memory_store_exists(project, env));
    // Another project's, and any file of the store missing or empty: opening would make it.
    EXPECT_FALSE(memory_store_exists(dir.path() / "elsewhere", env));
    // The store opened above was a temporary of its ASSERT_TRUE and is already destroyed, so files
    // are deleted and truncated here with no store object alive. Opening again below puts the
    // missing change log back.
    std::filesystem::remove(dir.path() / "base/memory/changelog/global.changelog.jsonl");
    EXPECT_FALSE(memory_store_exists(project, env));
    ASSERT_TRUE(open_partitioned_memory(project, "boot", env));
    EXPECT_TRUE(memory_store_exists(project, env));
    // The file stays in place with zero bytes, so a check for mere existence would still say yes.
    // This shows that an empty file counts as a missing one.
    std::filesystem::resize_file(dir.path() / "base/memory/audit.db", 0);
    EXPECT_FALSE(memory_store_exists(project, env));
}

TEST(OpenPartitionedMemory, ABaseThatIsAFileFailsAndLeavesNothingOpen) {
    qorva_testkit::TempDir dir;
    // A regular file takes the place of the base directory, so no path below it can be resolved
    // and the system reports ENOTDIR, which is the 20 in the expected message.
    const auto file = dir.write("base", "not a directory");
    const qorva_base::MapEnvironment env{{"QORVA_MEMORY_DIR", file.string()}};
    auto memory = open_partitioned_memory(dir.path() / "proj", "boot", env);
    ASSERT_FALSE(memory);
    // The session tier is left out with a word to the user; the global database is the error.
    EXPECT_EQ(memory.error().display(), "memory I/O error: " + (file / "memory" / "memory.db").string() +
                                            ": Not a directory (os error 20)");
}

namespace router_test {

// Builds a complete episode with a fresh id on each call, so several can be stored in one test
// without clashing. The tier defaults to the project; passing Global gives the counterpart that
// has to keep working when the project tier does not.
Episode project_episode(std::string summary, MemoryTier tier = MemoryTier::Project) {
    Episode e;
    e.id = qorva_base::Uuid::new_v7();
    e.tier = tier;
    e.episode_type = "note";
    e.summary = std::move(summary);
    e.source = "main-agent";
    e.source_product = "qorva-agent";
    return e;
}

// Subject and predicate are fixed, so facts made here differ in their object, their tier and their
// id. A search for "walrus" finds such a fact through its object.
Fact project_fact(std::string object, MemoryTier tier = MemoryTier::Project) {
    Fact f;
    f.id = qorva_base::Uuid::new_v7();
    f.tier = tier;
    f.subject = "build";
    f.predicate = "uses";
    f.object = std::move(object);
    f.confidence = 0.9;
    return f;
}

} // namespace router_test

TEST(OpenPartitionedMemory, AProjectTierThatIsOffFailsItsWritesFindsNothingAndLeavesTheOthersWorking) {
    using namespace router_test;
    qorva_testkit::TempDir dir;
    const qorva_base::MapEnvironment env{{"QORVA_MEMORY_DIR", (dir.path() / "base").string()}};
    // Another program's database where the project's memory would be.
    const auto file = dir.path() / "proj/.quorvel-core/memory/memory.db";
    // sqlite3_open makes a missing file but not its parent directories, so these have to exist
    // first.
    std::filesystem::create_directories(file.parent_path());
    {
        sqlite3* conn = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &conn), SQLITE_OK);
        // One table under another name is enough to mark the file as foreign: it now has a schema,
        // but no schema_version table, which is the reason quoted in the expected error.
        EXPECT_TRUE(db::exec(conn, "CREATE TABLE notes (text TEXT)"));
        sqlite3_close(conn);
    }
    {
        // An earlier run without the project's database kept project records in the global one.
        auto earlier = open_partitioned_memory(dir.path() / "other", "boot", env);
        // Opening for a different project makes the global database with its tables. The insert
        // below depends on that, because Inspector does not create a missing file and needs the
        // episodes table to be there.
        ASSERT_TRUE(earlier) << earlier.error().display();
    }
    Inspector(dir.path() / "base/memory/memory.db")
        .exec("INSERT INTO episodes (id, tier, ts, episode_type, summary, source, source_product) VALUES "
              "('0190f3a4-1b2c-7d3e-8f40-000000000001', 'project', 1, 'note', 'walrus kept', 'm', 'p')");
    // Opening succeeds although the project's file is refused. The failure is kept for that tier
    // and comes back with each write to it.
    auto memory = open_partitioned_memory(dir.path() / "proj", "boot", env);
    ASSERT_TRUE(memory) << memory.error().display();
    // Both kinds of write have to give this same text, with the path and the reason, so the user
    // can tell which file is in the way.
    const std::string off = "memory DB: the project memory is off for this run (" + file.string() +
                            ": holds another program's SQLite database (it has no schema_version table); it "
                            "is left as it is)";
    const auto caller = CallerToken::main_agent();
    auto episode = memory->record_episode(project_episode("walrus seen"), caller);
    ASSERT_FALSE(episode);
    EXPECT_EQ(episode.error().display(), off);
    auto fact = memory->assert_fact(project_fact("ninja"), caller);
    ASSERT_FALSE(fact);
    EXPECT_EQ(fact.error().display(), off);
    // The global file holds a matching row marked as project, "walrus kept". An empty result
    // therefore shows that a search of the switched-off tier does not fall back to the global
    // database.
    auto found = memory->search(SearchQuery{.text = "walrus", .limit = 5, .tier = MemoryTier::Project}, caller);
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(found->size(), 0u);
    auto procedures = memory->list_procedures(MemoryTier::Project, caller);
    ASSERT_TRUE(procedures) << procedures.error().display();
    EXPECT_TRUE(procedures->empty());
    // The global tier works; the user's file is as it was, and nothing went into the global one
    // under the project's tier.
    ASSERT_TRUE(memory->record_episode(project_episode("walrus global", MemoryTier::Global), caller));
    ASSERT_TRUE(memory->assert_fact(project_fact("make", MemoryTier::Global), caller));
    auto global = memory->search(SearchQuery{.text = "walrus", .limit = 5, .tier = MemoryTier::Global}, caller);
    ASSERT_TRUE(global) << global.error().display();
    EXPECT_FALSE(global->empty());
    // Still the one row planted above: "walrus seen" was refused and not diverted, and "walrus
    // global" went in under its own tier.
    EXPECT_EQ(Inspector(dir.path() / "base/memory/memory.db")
                  .rows("SELECT summary FROM episodes WHERE tier = 'project'"),
              std::vector<std::string>{"walrus kept"});
    // The schema lists nothing but the foreign table, so opening added no tables of the store to
    // that file.
    EXPECT_EQ(Inspector(file).rows("SELECT name FROM sqlite_schema"), std::vector<std::string>{"notes"});
}

TEST(OpenPartitionedMemory, AProjectFolderThatCannotBeMadeTakesOnlyTheProjectTierAway) {
    using namespace router_test;
    if (::geteuid() == 0) GTEST_SKIP() << "a folder that cannot be written needs a user other than root";
    qorva_testkit::TempDir dir;
    const qorva_base::MapEnvironment env{{"QORVA_MEMORY_DIR", (dir.path() / "base").string()}};
    const auto project = dir.path() / "proj";
    std::filesystem::create_directories(project);
    // Mode 0500 lets the owner list and enter the folder but not create anything in it, so making
    // .quorvel-core fails with EACCES, the 13 in the message. Root is not held back by these bits,
    // hence the skip above.
    ASSERT_EQ(::chmod(project.c_str(), 0500), 0);
    auto memory = open_partitioned_memory(project, "boot", env);
    // The mode is restored before the assertion that may end the test. The write below still fails
    // although the folder is writable again, which shows that the tier is switched off at opening
    // and not tried anew on each write.
    ASSERT_EQ(::chmod(project.c_str(), 0700), 0);
    ASSERT_TRUE(memory) << memory.error().display();
    const std::string cause = (project / ".quorvel-core").string() + ": Permission denied (os error 13)";
    // The notice and the error of a later write quote the same cause. Contains is used so that
    // other notices in the list do not matter.
    EXPECT_THAT(told_texts(), ::testing::Contains("memory: the project memory folder cannot be made (" + cause +
                                                  "); the project memory is off for this run"));
    auto episode = memory->record_episode(project_episode("walrus"), CallerToken::main_agent());
    ASSERT_FALSE(episode);
    EXPECT_EQ(episode.error().display(), "memory DB: the project memory is off for this run (" + cause + ")");
    EXPECT_TRUE(memory->record_episode(project_episode("walrus", MemoryTier::Global), CallerToken::main_agent()));
}

namespace router_test {

/// Every file below `root` with its size and modification time, for telling that nothing
/// there was made or changed.
std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> files_below(const std::filesystem::path& root) {
    std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> out;
    std::error_code ec;
    // A root that does not exist gives an empty map, where the iterator below would throw.
    if (!std::filesystem::exists(root, ec)) return out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        struct stat info {};
        // lstat describes a symbolic link itself and not its target. An entry that cannot be
        // examined, for instance because it has just vanished, is left out.
        if (::lstat(entry.path().c_str(), &info) != 0) continue;
        // Directories are entries too, so an empty map means that not even an empty folder was
        // made. The time is joined into nanoseconds: 2 s and 5 ns become 2000000005, so two
        // changes within one second can still be told apart.
        out[entry.path().lexically_relative(root).string()] = {
            static_cast<std::uintmax_t>(info.st_size),
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
    }
    return out;
}

} // namespace router_test

TEST(OpenPartitionedMemory, AReadOnlySessionMakesNothingInTheProject) {
    using namespace router_test;
    qorva_testkit::TempDir dir;
    const qorva_base::MapEnvironment env{{"QORVA_MEMORY_DIR", (dir.path() / "base").string()}};
    const auto project = dir.make_dir("proj");
    // The project folder exists but holds no database, so this opening has nothing to read and
    // must not create what is missing.
    auto memory = open_partitioned_memory(project, "boot", env, db::ProjectAccess::ReadOnly);
    ASSERT_TRUE(memory) << memory.error().display();
    const auto caller = CallerToken::main_agent();
    const std::string refused = "memory DB: the project memory is read-only in this session ([default] read_only = true)";
    auto fact = memory->assert_fact(project_fact("ninja"), caller);
    ASSERT_FALSE(fact);
    EXPECT_EQ(fact.error().display(), refused);
    // Lets a caller tell this refusal from other database errors without comparing the message
    // text.
    EXPECT_TRUE(db::is_project_read_only(fact.error()));
    auto episode = memory->record_episode(project_episode("walrus"), caller);
    ASSERT_FALSE(episode);
    EXPECT_EQ(episode.error().display(), refused);
    // Reading is allowed in a read-only session. With no project database there is nothing to
    // find, which is an empty result and not an error.
    auto found = memory->search(SearchQuery{.text = "walrus", .limit = 5, .tier = MemoryTier::Project}, caller);
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_TRUE(found->empty());
    // The global tier works as before.
    EXPECT_TRUE(memory->assert_fact(project_fact("make", MemoryTier::Global), caller));
    EXPECT_TRUE(memory->record_episode(project_episode("walrus", MemoryTier::Global), caller));
    EXPECT_TRUE(files_below(project).empty());
}

TEST(OpenPartitionedMemory, AReadOnlySessionRecallsTheProjectsRecordsAndChangesNoFileBesideThem) {
    using namespace router_test;
    qorva_testkit::TempDir dir;
    const qorva_base::MapEnvironment env{{"QORVA_MEMORY_DIR", (dir.path() / "base").string()}};
    const auto project = dir.make_dir("proj");
    const SearchQuery walrus{.text = "walrus", .limit = 5, .tier = MemoryTier::Project};
    // The number of hits is taken from the writable run, so the later comparison does not rest on
    // how many hits one episode and one fact produce.
    std::size_t stored = 0;
    {
        // The block ends this run before the snapshot is taken; otherwise its own closing could
        // change the files and be blamed on the read-only session.
        auto earlier = open_partitioned_memory(project, "boot", env);
        ASSERT_TRUE(earlier) << earlier.error().display();
        ASSERT_TRUE(earlier->record_episode(project_episode("walrus kept"), CallerToken::main_agent()));
        ASSERT_TRUE(earlier->assert_fact(project_fact("walrus"), CallerToken::main_agent()));
        auto found = earlier->search(walrus, CallerToken::main_agent());
        ASSERT_TRUE(found) << found.error().display();
        stored = found->size();
        ASSERT_GT(stored, 0u);
    }
    // The earlier run left its records in the log beside the file, as every run does.
    const auto before = files_below(project);
    // Guards the comparison at the end: two empty maps would also be equal and prove nothing.
    ASSERT_TRUE(before.contains(".quorvel-core/memory/memory.db"));
    auto memory = open_partitioned_memory(project, "boot", env, db::ProjectAccess::ReadOnly);
    ASSERT_TRUE(memory) << memory.error().display();
    const auto caller = CallerToken::main_agent();
    auto found = memory->search(walrus, caller);
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(found->size(), stored);
    EXPECT_FALSE(memory->assert_fact(project_fact("make"), caller));
    // Closing belongs to what is tested. SQLite normally checkpoints and removes a write-ahead log
    // when the last connection closes, which would change the files, so the store has to be gone
    // before they are compared.
    memory = std::unexpected(MemoryError::io("closed")); // the store closes
    EXPECT_EQ(files_below(project), before);
}

TEST(PartitionRouter, TheFrameChecksAuditsAndReports) {
    TestStore store;
    auto observer = std::make_shared<RecordingObserver>();
    store.observers->set(observer);
    const Memory& memory = *store.router;

    auto listed = memory.list_procedures(MemoryTier::Global, CallerToken::main_agent());
    ASSERT_TRUE(listed) << listed.error().display();
    EXPECT_TRUE(listed->empty());
    // A refused call still leaves two traces: a "failed" report for the observer and a "deny" row
    // in the audit log.
    auto refused = memory.list_procedures(MemoryTier::Global, CallerToken::sub_agent("r"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), MemoryError::Kind::AccessDenied);
    // One search reads two partitions. The observer gets a single report, under episodic, while
    // the audit log gets one row for episodic and one for semantic.
    EXPECT_TRUE(memory.search(SearchQuery{.text = "x", .tier = MemoryTier::Project},
                              CallerToken::main_agent()));
    auto user_model = memory.user_model(CallerToken::main_agent());
    EXPECT_EQ(user_model.error().display(),
              "memory access denied: partition=core tier=global reason=no read scope");
    // These two calls concern no single partition or tier, so they are reported with "-" in both
    // places and add no row to the audit log.
    EXPECT_TRUE(memory.dream_now());
    EXPECT_TRUE(memory.compact(10));
    Episode episode;
    episode.tier = MemoryTier::Session;
    episode.id = qorva_base::Uuid::new_v7();
    EXPECT_TRUE(memory.record_episode(episode, CallerToken::main_agent()));

    // Seven calls give seven reports, in call order.
    EXPECT_EQ(observer->reports(),
              (std::vector<std::string>{"list_procedures|procedural|global|ok",
                                        "list_procedures|procedural|global|failed",
                                        "search|episodic|project|ok",
                                        "user_model|core|global|failed", "dream_now|-|-|ok",
                                        "compact|-|-|ok",
                                        "record_episode|episodic|session|ok"}));
    // Six rows for the same seven calls: dream_now and compact add none, and the search adds two.
    // The main agent has no name, hence NULL, while the sub-agent is recorded under "r".
    Inspector audit(store.audit->path());
    EXPECT_EQ(audit.rows("SELECT token_kind, agent_name, partition, tier, op, decision, reason "
                         "FROM audit_log ORDER BY id"),
              (std::vector<std::string>{
                  "main_agent|NULL|procedural|global|read|allow|policy",
                  "sub_agent|r|procedural|global|read|deny|no read scope",
                  "main_agent|NULL|episodic|project|read|allow|policy",
                  "main_agent|NULL|semantic|project|read|allow|policy",
                  "main_agent|NULL|core|global|read|deny|no read scope",
                  "main_agent|NULL|episodic|session|write|allow|policy"}));
}

TEST(AuditRowsHeld, TheStoresRowsWaitForTheEndOfTheScopeAndAFakeHoldsNothing) {
    qorva_testkit::TempDir dir;
    const qorva_base::MapEnvironment env{{"QORVA_MEMORY_DIR", (dir.path() / "base").string()}};
    auto memory = open_partitioned_memory(dir.path() / "proj", "boot", env);
    ASSERT_TRUE(memory) << memory.error().display();
    // Opens a fresh connection each time, so it counts the rows that have reached the file at that
    // moment.
    const auto count = [&] {
        return Inspector(dir.path() / "base/memory/audit.db").rows("SELECT count(*) FROM audit_log").at(0);
    };
    const std::string before = count();
    {
        // While this object lives, the rows of the calls below are held back, for the allowed call
        // as well as for the refused one.
        const AuditRowsHeld held(&*memory);
        ASSERT_TRUE(memory->list_procedures(MemoryTier::Global, CallerToken::main_agent()));
        ASSERT_FALSE(memory->list_procedures(MemoryTier::Global, CallerToken::sub_agent("r")));
        EXPECT_EQ(count(), before);
    }
    EXPECT_EQ(std::stoul(count()), std::stoul(before) + 2);
    // Nothing to hold for a memory that is not the store: its calls go on as before.
    const NullMemory fake;
    // Both objects are still alive during the next call, yet its row arrives at once: the total
    // goes from 2 to 3 above the start.
    const AuditRowsHeld nothing(&fake);
    const AuditRowsHeld none(nullptr);
    ASSERT_TRUE(memory->list_procedures(MemoryTier::Global, CallerToken::main_agent()));
    EXPECT_EQ(std::stoul(count()), std::stoul(before) + 3);
}

TEST(PartitionRouter, AFailingDreamIsReportedToo) {
    TestStore store;
    auto observer = std::make_shared<RecordingObserver>();
    store.observers->set(observer);
    // The table is taken away over a second connection, behind the router's back, so the dream
    // meets a real database error.
    Inspector(store.project_db()).exec("DROP TABLE episodes");
    EXPECT_FALSE(store.router->dream_now());
    EXPECT_EQ(observer->reports(), std::vector<std::string>{"dream_now|-|-|failed"});
}

TEST(PartitionRouter, UnreportedOperations) {
    TestStore store;
    auto observer = std::make_shared<RecordingObserver>();
    store.observers->set(observer);
    // Refused by the access check like the calls in the frame test, but this operation, the
    // outcome and the graph ingest below send the observer nothing, whether they fail or succeed.
    auto refused = store.router->select_procedures(MemoryTier::Project, 0, 0,
                                                   CallerToken::sub_agent("r"));
    EXPECT_EQ(refused.error().kind(), MemoryError::Kind::AccessDenied);
    EXPECT_TRUE(store.router->record_procedure_outcome("deploy", ProcedureOutcome::Success));
    EXPECT_EQ(store.router->ingest_kg("Alice is a pilot"), 1u);
    EXPECT_TRUE(observer->reports().empty());

    // Graph ingest writes to the session tier. Without one it fails with an error that names the
    // reason, and does not pass as zero items ingested.
    TestStore no_session(TestStore::Tiers::NoSession);
    auto ingested = no_session.router->ingest_kg("Alice is a pilot");
    ASSERT_FALSE(ingested);
    EXPECT_EQ(ingested.error().display(), "memory access denied: partition=kg tier=session "
                                          "reason=no session tier configured for KG ingest");
}

TEST(PartitionRouter, RebindSwapsTheSessionDatabaseOrKeepsTheOld) {
    qorva_testkit::TempDir dir;
    qorva_testkit::EnvScope env;
    // No environment is passed to the opening below, so the process's own is changed for the
    // length of the scope. QUORVEL_KG is cleared so that a value set in the developer's shell
    // cannot sway the test.
    env.set("QORVA_MEMORY_DIR", (dir.path() / "base").string()).unset("QUORVEL_KG");
    auto memory = open_partitioned_memory(dir.path() / "proj", "boot");
    ASSERT_TRUE(memory);
    // Fetched once and used across both rebinds: the router stays the same object while its
    // session key and database change.
    const auto router = partition_router_of(*memory);
    ASSERT_TRUE(memory->rebind_session("session one"));
    // The key keeps its space, while the file name has a hyphen in its place: "session one" is
    // stored in session-one.db.
    EXPECT_EQ(router->session_key(), "session one");
    EXPECT_EQ(router->databases()->session()->path(),
              dir.path() / "base/memory/sessions/session-one.db");
    Inspector session(dir.path() / "base/memory/sessions/session-one.db");
    // Nothing has been ingested yet, so the rebind itself must have made the graph tables in the
    // new database.
    EXPECT_EQ(session.rows("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'kg_%'"),
              std::vector<std::string>{"3"});
    // The return value is not the number of nodes: this sentence gives 1, yet two nodes, "Alice"
    // and "pilot", are stored.
    ASSERT_EQ(memory->ingest_kg("Alice is a pilot"), 1u);
    EXPECT_EQ(session.rows("SELECT name FROM kg_nodes ORDER BY id"),
              (std::vector<std::string>{"Alice", "pilot"}));

    // A file where the sessions directory should be: the rebind fails, the old one stays.
    std::filesystem::remove_all(dir.path() / "base/memory/sessions");
    {
        // The stream is a temporary, so the file is written and closed by the end of this
        // statement, before the rebind runs into it.
        std::ofstream(dir.path() / "base/memory/sessions") << "x";
    }
    auto failed = memory->rebind_session("two");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), MemoryError::Kind::Io);
    // Key and database are checked together, because a failed rebind that changed one of them
    // would file records under the wrong session.
    EXPECT_EQ(router->session_key(), "session one");
    EXPECT_EQ(router->databases()->session()->path(),
              dir.path() / "base/memory/sessions/session-one.db");
}

} // namespace
} // namespace qorva_memory
