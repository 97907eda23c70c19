/*
 * Tests the memory library's names, parsers and error texts, and two implementations of its Memory
 * interface. NullMemory is checked directly: it refuses the writes that would claim to have stored
 * something and answers most reads with empty values. TracedMemory is checked over a
 * RecordingRouter that logs each call and reports it to a MemoryObserverSlot, which passes the
 * report on to the observer set through the facade. The facade and the router have to share that
 * one slot for a report to arrive. run_all drives the whole interface, so that results, logged
 * calls and observer events can be compared.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <qorva_memory/memory.hpp>
#include <qorva_memory/records.hpp>
#include <qorva_memory/types.hpp>
#include <set>
#include <thread>

namespace qorva_memory {
namespace {
namespace memory_test {

using qorva_base::Uuid;

TEST(MemoryTier, NamesAndParsing) {
    struct Case {
        std::string text;
        std::expected<MemoryTier, std::string> parsed;
    };
    // Matching is exact, with no case folding or trimming. The error repeats the input as given,
    // which is why the text for " global" has two spaces after the colon.
    const std::vector<Case> cases = {
        {"session", MemoryTier::Session},
        {"project", MemoryTier::Project},
        {"global", MemoryTier::Global},
        {"Session", std::unexpected("unknown tier: Session")},
        {" global", std::unexpected("unknown tier:  global")},
        {"global ", std::unexpected("unknown tier: global ")},
        {"", std::unexpected("unknown tier: ")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_tier(c.text), c.parsed) << c.text;
    // Round trip: the written name of each tier must parse back to the same tier.
    for (auto tier : {MemoryTier::Session, MemoryTier::Project, MemoryTier::Global}) {
        EXPECT_EQ(parse_tier(tier_name(tier)), tier);
    }
}

TEST(MemoryPartition, WrittenAndShortForms) {
    struct Case {
        MemoryPartition partition;
        std::string_view name;
        std::string_view short_name;
    };
    // The short forms number the partitions P1 to P5 in this order, so both names of a partition
    // are pinned together.
    const std::vector<Case> cases = {
        {MemoryPartition::Working, "working", "P1"},
        {MemoryPartition::Episodic, "episodic", "P2"},
        {MemoryPartition::Semantic, "semantic", "P3"},
        {MemoryPartition::Procedural, "procedural", "P4"},
        {MemoryPartition::Core, "core", "P5"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(partition_name(c.partition), c.name);
        EXPECT_EQ(partition_short_name(c.partition), c.short_name);
    }
}

TEST(ProcedureStatus, NamesAndParsing) {
    EXPECT_EQ(parse_procedure_status("pinned"), ProcedureStatus::Pinned);
    EXPECT_EQ(parse_procedure_status("staged"), ProcedureStatus::Staged);
    // As with tiers, a capital letter is enough to make the text unknown, and the message quotes
    // it unchanged.
    EXPECT_EQ(parse_procedure_status("Active"),
              std::unexpected(std::string("unknown procedure status: Active")));
    EXPECT_EQ(procedure_status_name(ProcedureStatus::Archived), "archived");
    EXPECT_EQ(episode_status_name(EpisodeStatus::Archived), "archived");
    EXPECT_EQ(episode_status_name(EpisodeStatus::Active), "active");
}

TEST(CallerToken, KindNames) {
    EXPECT_EQ(CallerToken::system().kind_name(), "system");
    EXPECT_EQ(CallerToken::main_agent().kind_name(), "main_agent");
    const auto sub = CallerToken::sub_agent("scout");
    EXPECT_EQ(sub.kind_name(), "sub_agent");
    EXPECT_EQ(sub.agent_name(), "scout");
    // The agent name takes part in equality, so two sub-agents are different callers even though
    // their kind is the same.
    EXPECT_NE(sub, CallerToken::sub_agent("other"));
}

TEST(MemoryError, DisplayTexts) {
    using Kind = MemoryError::Kind;
    // Used for both the Db and the Migration case. Their texts show only the message; the code 5,
    // SQLite's SQLITE_BUSY, does not appear in them.
    const DbError locked{5, "database is locked"};
    struct Case {
        MemoryError error;
        Kind kind;
        std::string display;
    };
    // The order of the rows is part of the test: row i must hold the kind whose numeric value is
    // i. A new kind needs its row at the matching place, or the rows after it fail. Kinds built
    // through MemoryError::text get their prefix from the kind alone.
    const std::vector<Case> cases = {
        {MemoryError::io("No such file or directory (os error 2)"), Kind::Io,
         "memory I/O error: No such file or directory (os error 2)"},
        {MemoryError::frontmatter("/m/topic.md", "did not find expected key"), Kind::Frontmatter,
         "failed to parse frontmatter in /m/topic.md: did not find expected key"},
        {MemoryError::path_validation("escapes the memory directory"), Kind::PathValidation,
         "path validation failed: escapes the memory directory"},
        {MemoryError::db(locked), Kind::Db, "memory DB: database is locked"},
        {MemoryError::access_denied("kg", "session", "no session tier configured for KG ingest"),
         Kind::AccessDenied,
         "memory access denied: partition=kg tier=session reason=no session tier configured for "
         "KG ingest"},
        {MemoryError::embedding("empty text"), Kind::Embedding, "embedding error: empty text"},
        {MemoryError::migration(3, locked), Kind::Migration,
         "migration error at v3: database is locked"},
        {MemoryError::text(Kind::Consolidation, "x"), Kind::Consolidation,
         "memory consolidation: x"},
        {MemoryError::text(Kind::Compaction, "x"), Kind::Compaction, "memory compaction: x"},
        {MemoryError::text(Kind::LegacyImport, "x"), Kind::LegacyImport, "legacy import: x"},
        {MemoryError::text(Kind::Changelog, "x"), Kind::Changelog, "cdc changelog: x"},
        {MemoryError::text(Kind::AuditLog, "x"), Kind::AuditLog, "audit log: x"},
        {MemoryError::text(Kind::LineageCycle, "x"), Kind::LineageCycle, "lineage cycle: x"},
        {MemoryError::text(Kind::DescendantReadDenied, "x"), Kind::DescendantReadDenied,
         "descendant read denied: x"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].error.kind(), cases[i].kind);
        // Io is first and so must be 0, Db is the fourth row and must be 3. Reordering the
        // enumerators fails here even when the texts still match.
        EXPECT_EQ(static_cast<std::size_t>(cases[i].kind), i) << "discriminant order";
        EXPECT_EQ(cases[i].error.display(), cases[i].display);
    }
}

// ---- NullMemory ----

TEST(NullMemory, RefusesEveryWriteSoNoStoreIsReportedThatDidNotHappen) {
    const NullMemory memory;
    // The system caller is refused too, so the refusal does not depend on who is asking.
    const auto caller = CallerToken::system();
    const auto refused = MemoryError::access_denied("null", "null", std::string(null_memory_write_reason));
    // Generic because the writes return different value types, some an id and some nothing. It
    // reduces each result to its error; a write that succeeded becomes nullopt and then fails the
    // comparison.
    const auto error_of = [](const auto& result) -> std::optional<MemoryError> {
        if (result) return std::nullopt;
        return result.error();
    };
    const std::vector<std::optional<MemoryError>> writes{
        error_of(memory.record_episode(Episode{}, caller)),
        error_of(memory.assert_fact(Fact{}, caller)),
        error_of(memory.upsert_procedure(Procedure{}, caller)),
        error_of(memory.update_user_model("k", nlohmann::json{{"a", 1}}, caller)),
        error_of(memory.record_procedure_outcome("skill", ProcedureOutcome::Success)),
    };
    // One identical refusal for each of the five writes.
    EXPECT_EQ(writes, std::vector<std::optional<MemoryError>>(5, refused));
    EXPECT_EQ(refused.display(), "memory access denied: partition=null tier=null reason=memory is "
                                 "not open; nothing was stored");
}

TEST(NullMemory, AnswersEveryReadNeutrally) {
    const NullMemory memory;
    const auto caller = CallerToken::sub_agent("nobody"); // never checked
    // Comparing a result with a plain value also demands success: a result that holds an error is
    // never equal to one.
    EXPECT_EQ(memory.list_procedures(MemoryTier::Global, caller), std::vector<Procedure>{});
    EXPECT_EQ(memory.search(SearchQuery{.text = "x"}, caller), std::vector<SearchHit>{});
    EXPECT_EQ(memory.user_model(caller), std::vector<UserModelEntry>{});
    EXPECT_EQ(memory.dream_now(), DreamReport{});
    EXPECT_EQ(memory.compact(10), CompactionReport{});
    EXPECT_EQ(memory.select_procedures(MemoryTier::Project, 5, 0, caller),
              std::vector<Procedure>{});
    // These two also change data in a real store, but here they are not refused like the writes
    // above: a count of 0 already says that nothing was stored or removed.
    EXPECT_EQ(memory.ingest_kg("Alice knows Bob"), 0u);
    EXPECT_EQ(memory.clear_partition(MemoryPartition::Episodic, MemoryTier::Project, caller), 0u);
    EXPECT_TRUE(memory.rebind_session("s1").has_value());
}

TEST(NullMemory, GetEpisodeIsAlwaysDenied) {
    const NullMemory memory;
    // A default id and a fresh one get the same answer, so the denial does not depend on the id.
    // Unlike the list reads, this one has to return a single episode and reports an error instead
    // of an empty value.
    for (const auto& id : {Uuid(), Uuid::new_v7()}) {
        const auto got = memory.get_episode(id, CallerToken::system());
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(),
                  MemoryError::access_denied("null", "null", "NullMemory has no episodes"));
        EXPECT_EQ(
            got.error().display(),
            "memory access denied: partition=null tier=null reason=NullMemory has no episodes");
    }
}

// ---- TracedMemory over a recording router ----

// Stands in for the partition router: records each call's arguments as text, answers with
// values that tell the operations apart, and reports each operation through the shared slot.
class RecordingRouter final : public Memory {
public:
    // The slot must be the one the TracedMemory under test holds; with another slot the reports
    // would not reach the observer set on the facade.
    explicit RecordingRouter(std::shared_ptr<MemoryObserverSlot> slot) : m_slot(std::move(slot)) {}

    // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
    std::vector<std::string> calls() const {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

    // Answer to all three writes that return an id. It is new for each router, so tests read it
    // from here instead of expecting a constant.
    Uuid id = Uuid::new_v7();

    MemoryResult<Uuid> record_episode(Episode episode, CallerToken caller) const override {
        note("record_episode", fmt::format("{} {}", episode.summary, caller.kind_name()),
             "episodic");
        return id;
    }
    MemoryResult<Uuid> assert_fact(Fact fact, CallerToken caller) const override {
        note("assert_fact", fmt::format("{} {}", fact.subject, caller.kind_name()), "semantic");
        return id;
    }
    MemoryResult<Uuid> upsert_procedure(Procedure procedure, CallerToken caller) const override {
        note("upsert_procedure", fmt::format("{} {}", procedure.name, caller.kind_name()),
             "procedural");
        return id;
    }
    MemoryResult<std::vector<Procedure>> list_procedures(MemoryTier tier,
                                                         CallerToken caller) const override {
        note("list_procedures", fmt::format("{} {}", tier_name(tier), caller.kind_name()),
             "procedural");
        return std::vector<Procedure>{Procedure{.name = "listed"}};
    }
    MemoryResult<void> update_user_model(std::string key, nlohmann::json value,
                                         CallerToken caller) const override {
        note("update_user_model", fmt::format("{} {} {}", key, value.dump(), caller.kind_name()),
             "core");
        // Fails on purpose, so that a test can see an error come through the facade with its
        // partition, tier and reason intact.
        return std::unexpected(MemoryError::access_denied("core", "global", "P5 system-only"));
    }
    MemoryResult<std::vector<SearchHit>> search(SearchQuery query,
                                                CallerToken caller) const override {
        note("search", fmt::format("{} {} {}", query.text, query.limit, caller.kind_name()),
             "episodic");
        // Echoes the query text as the summary, which ties the answer to the request; the limit
        // can be seen only in the call log.
        return std::vector<SearchHit>{SearchHit{.id = "h", .summary = query.text, .score = 0.5}};
    }
    MemoryResult<Episode> get_episode(const Uuid& episode_id, CallerToken caller) const override {
        note("get_episode", fmt::format("{} {}", episode_id.to_string(), caller.kind_name()),
             "episodic");
        return Episode{.id = episode_id, .summary = "found"};
    }
    MemoryResult<std::vector<UserModelEntry>> user_model(CallerToken caller) const override {
        note("user_model", std::string(caller.kind_name()), "core");
        return std::vector<UserModelEntry>{UserModelEntry{"language.primary", "en", 9}};
    }
    MemoryResult<DreamReport> dream_now() const override {
        note("dream_now", "", "episodic");
        return DreamReport{.summaries_written = 2, .duration_ms = 40};
    }
    MemoryResult<CompactionReport> compact(std::uint64_t token_budget) const override {
        note("compact", std::to_string(token_budget), "working");
        // Returns the budget as tokens_after, so compact(12) must come back as 12.
        return CompactionReport{.tokens_before = 100, .tokens_after = token_budget};
    }
    MemoryResult<void> record_procedure_outcome(std::string skill_name,
                                                ProcedureOutcome outcome) const override {
        note("record_procedure_outcome",
             fmt::format("{} {}", skill_name, outcome == ProcedureOutcome::Success ? "ok" : "fail"),
             "procedural");
        return {};
    }
    MemoryResult<std::vector<Procedure>> select_procedures(MemoryTier tier, std::size_t limit,
                                                           std::uint64_t min_uses,
                                                           CallerToken caller) const override {
        // Logs the agent's name where most other operations log the caller's kind, which proves
        // that the name survives the forwarding as well.
        note("select_procedures",
             fmt::format("{} {} {} {}", tier_name(tier), limit, min_uses, caller.agent_name()),
             "procedural");
        return std::vector<Procedure>{Procedure{.name = "picked"}};
    }
    MemoryResult<std::uint64_t> ingest_kg(std::string text) const override {
        note("ingest_kg", text, "kg");
        return 4;
    }
    MemoryResult<std::uint64_t> clear_partition(MemoryPartition partition, MemoryTier tier,
                                                CallerToken) const override {
        note("clear_partition", fmt::format("{} {}", partition_name(partition), tier_name(tier)),
             "episodic");
        // A marker no test expects: TracedMemory answers 0 by itself, so 99 in a result would mean
        // that the call had been forwarded.
        return 99;
    }
    MemoryResult<void> rebind_session(std::string session_key) const override {
        note("rebind_session", session_key, "episodic");
        // The second deliberate failure, this time for an operation with no value and with a
        // database error.
        return std::unexpected(MemoryError::db(DbError{14, "unable to open database file"}));
    }

private:
    // Common path of every operation: first log the call, then report it. Tier, latency and
    // success are fixed, so the report says "project", 7 and true even for operations that go on
    // to return an error.
    void note(std::string_view op, const std::string& args, std::string_view partition) const {
        {
            // The inner scope releases the mutex before the report. The observer then runs without
            // it; one that called calls() from on_op would otherwise block on a mutex its own
            // thread holds.
            std::lock_guard lock(m_mutex);
            m_calls.push_back(fmt::format("{}({})", op, args));
        }
        m_slot->report(op, partition, "project", 7, true);
    }

    std::shared_ptr<MemoryObserverSlot> m_slot;
    // Mutable because the Memory operations are const and still have to record their calls.
    mutable std::mutex m_mutex;
    mutable std::vector<std::string> m_calls;
};

// Keeps each report as one line of "op partition tier latency success", for example "ingest_kg kg
// project 7 true". The lock is needed because the thread test delivers reports from four threads
// at once.
class RecordingObserver final : public MemoryOpObserver {
public:
    void on_op(std::string_view op, std::string_view partition, std::string_view tier,
               std::uint64_t latency_ms, bool success) override {
        std::lock_guard lock(m_mutex);
        m_events.push_back(fmt::format("{} {} {} {} {}", op, partition, tier, latency_ms, success));
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_events;
};

// Wires a facade to a RecordingRouter. The order of the members matters, since they are
// initialised from top to bottom: the router takes the slot, and the facade takes both. Tests may
// move memory out and still read the log through router.
struct Traced {
    std::shared_ptr<MemoryObserverSlot> slot = std::make_shared<MemoryObserverSlot>();
    std::shared_ptr<RecordingRouter> router = std::make_shared<RecordingRouter>(slot);
    TracedMemory memory{router, slot};
};

// Runs every operation once and returns what each answered, as text.
std::vector<std::string> run_all(const Memory& memory, const Uuid& id) {
    const auto sub = CallerToken::sub_agent("scout");
    const auto main = CallerToken::main_agent();
    // Position carries meaning: the tests compare by index, and the first three entries are the
    // ids, which differ from router to router.
    std::vector<std::string> out;
    out.push_back(memory.record_episode(Episode{.summary = "ep"}, main)->to_string());
    out.push_back(memory.assert_fact(Fact{.subject = "user"}, sub)->to_string());
    out.push_back(memory.upsert_procedure(Procedure{.name = "p"}, main)->to_string());
    out.push_back(memory.list_procedures(MemoryTier::Global, main)->at(0).name);
    // error() is valid only on a failed result, while the uses of -> and * need a successful one.
    // This function therefore suits a memory that succeeds and fails where RecordingRouter does;
    // NullMemory, with its refusals and empty lists, would not do.
    out.push_back(
        memory.update_user_model("k", nlohmann::json::array({1, 2}), sub).error().display());
    out.push_back(memory.search(SearchQuery{.text = "query", .limit = 3}, main)->at(0).summary);
    out.push_back(memory.get_episode(id, main)->summary);
    // dump() writes JSON, so the string comes out with its quotes, as "\"en\"".
    out.push_back(memory.user_model(CallerToken::system())->at(0).value.dump());
    out.push_back(std::to_string(memory.dream_now()->summaries_written));
    out.push_back(std::to_string(memory.compact(12)->tokens_after));
    out.push_back(
        memory.record_procedure_outcome("skill:lint", ProcedureOutcome::Failure).has_value()
            ? "ok"
            : "failed");
    out.push_back(memory.select_procedures(MemoryTier::Session, 5, 2, sub)->at(0).name);
    out.push_back(std::to_string(*memory.ingest_kg("Alice knows Bob")));
    out.push_back(std::to_string(
        *memory.clear_partition(MemoryPartition::Semantic, MemoryTier::Project, main)));
    out.push_back(memory.rebind_session("s-42").error().display());
    return out;
}

TEST(TracedMemory, ForwardsEveryOperationUnchangedAndKeepsTheClearDefault) {
    Traced traced;
    const auto id = traced.router->id;
    const auto results = run_all(traced.memory, id);

    // Fifteen results, one for each operation. The 0 near the end belongs to clear_partition; the
    // router would have answered 99.
    EXPECT_EQ(results, (std::vector<std::string>{
                           id.to_string(), id.to_string(), id.to_string(), "listed",
                           "memory access denied: partition=core tier=global reason=P5 system-only",
                           "query", "found", "\"en\"", "2", "12", "ok", "picked", "4", "0",
                           "memory DB: unable to open database file"}));
    // Fourteen calls, one fewer than the results, in the order run_all makes them.
    EXPECT_EQ(traced.router->calls(),
              (std::vector<std::string>{
                  "record_episode(ep main_agent)", "assert_fact(user sub_agent)",
                  "upsert_procedure(p main_agent)", "list_procedures(global main_agent)",
                  "update_user_model(k [1,2] sub_agent)", "search(query 3 main_agent)",
                  "get_episode(" + id.to_string() + " main_agent)", "user_model(system)",
                  "dream_now()", "compact(12)", "record_procedure_outcome(skill:lint fail)",
                  "select_procedures(session 5 2 scout)", "ingest_kg(Alice knows Bob)",
                  // clear_partition is not forwarded: the facade answers 0 itself
                  "rebind_session(s-42)"}));
}

TEST(TracedMemory, ObserverReceivesTheRoutersReports) {
    Traced traced;
    auto observer = std::make_shared<RecordingObserver>();
    // with_observer takes the old facade by move and returns the one to use from here on. The
    // router keeps reporting through the slot it was built with, so it needs no change.
    const TracedMemory memory = TracedMemory::with_observer(std::move(traced.memory), observer);
    EXPECT_EQ(memory.observer(), observer);

    ASSERT_TRUE(memory.ingest_kg("x").has_value());
    ASSERT_TRUE(memory.compact(1).has_value());
    // Exactly one event for each call, with the router's partition and its latency of 7: the
    // facade passes reports on and adds none of its own.
    EXPECT_EQ(observer->events(), (std::vector<std::string>{"ingest_kg kg project 7 true",
                                                            "compact working project 7 true"}));
}

TEST(TracedMemory, ReplacedObserverGetsNoFurtherCalls) {
    Traced traced;
    auto old_observer = std::make_shared<RecordingObserver>();
    auto new_observer = std::make_shared<RecordingObserver>();
    TracedMemory memory = TracedMemory::with_observer(std::move(traced.memory), old_observer);
    ASSERT_TRUE(memory.dream_now().has_value());

    // The facade is moved in and its successor assigned back to the same variable, so one router
    // sees both observers in turn.
    memory = TracedMemory::with_observer(std::move(memory), new_observer);
    ASSERT_TRUE(memory.dream_now().has_value());

    // One event each: the first dream_now went to the old observer, the second only to the new
    // one.
    EXPECT_EQ(old_observer->events(),
              std::vector<std::string>{"dream_now episodic project 7 true"});
    EXPECT_EQ(new_observer->events(),
              std::vector<std::string>{"dream_now episodic project 7 true"});
    EXPECT_EQ(memory.observer(), new_observer);
    // Only the local pointer is left, so neither the facade nor the slot still holds the replaced
    // observer.
    EXPECT_EQ(old_observer.use_count(), 1) << "the facade released the old observer";
}

TEST(TracedMemory, WithoutObserverRunsTheSame) {
    Traced plain;
    Traced observed;
    auto observer = std::make_shared<RecordingObserver>();
    const TracedMemory with = TracedMemory::with_observer(std::move(observed.memory), observer);

    // Each run gets its own router's id, so that get_episode is asked for an id that router would
    // also hand out.
    const auto plain_results = run_all(plain.memory, plain.router->id);
    auto observed_results = run_all(with, observed.router->id);
    // The ids differ per router; everything else must match.
    for (std::size_t i = 0; i < 3; ++i) {
        // Check the observed id against its own router first, then overwrite it with the plain
        // router's id, so that the whole vectors can be compared below.
        EXPECT_EQ(observed_results[i], observed.router->id.to_string());
        observed_results[i] = plain.router->id.to_string();
    }
    EXPECT_EQ(plain_results, observed_results);
    EXPECT_EQ(plain.memory.observer(), nullptr);
    EXPECT_EQ(observer->events().size(), 14u); // every forwarded operation was reported once
}

TEST(TracedMemory, SharedAcrossThreads) {
    Traced traced;
    auto observer = std::make_shared<RecordingObserver>();
    // Held as const and shared: the threads can call only the const operations, and each lambda
    // copies the pointer, which keeps the facade alive while its thread runs.
    const auto memory = std::make_shared<const TracedMemory>(
        TracedMemory::with_observer(std::move(traced.memory), observer));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([memory] {
            for (int i = 0; i < 50; ++i)
                (void)memory->ingest_kg("t");
        });
    }
    // Join before counting, or calls still in flight would be missing.
    for (auto& thread : threads)
        thread.join();
    // 4 threads × 50 calls = 200. Only the totals are compared, because the interleaving of the
    // threads changes from run to run.
    EXPECT_EQ(observer->events().size(), 200u);
    EXPECT_EQ(traced.router->calls().size(), 200u);
}

} // namespace memory_test
} // namespace
} // namespace qorva_memory
