/*
 * Routes memory calls to a working partition and four stored ones that share the same tier
 * databases and change log. In the usual call a wrapper takes the time, the body asks the access
 * policy, the partition does the work, and the outcome goes to an observer slot. The second half
 * builds such a router from a project root and a session key: it works out the paths, decides
 * whether the project tier may be used, and opens the databases, the audit log and the change log.
 * The project tier can be off alone, but a failure to open one of those three fails the whole
 * opening.
 */
#include <qorva_memory/router/router.hpp>

#include "store_time.hpp"

#include <qorva_memory/db/sqlite.hpp>
#include <qorva_memory/db/tier_db.hpp>

#include <qorva_memory/compact/compact.hpp>
#include <qorva_memory/consolidate/dream.hpp>
#include <qorva_memory/fact_extractor/fact_extractor.hpp>
#include <qorva_memory/paths/paths.hpp>
#include <qorva_memory/retrieve/search.hpp>

#include <qorva_base/fs.hpp>
#include <qorva_base/owned_path.hpp>
#include <qorva_memory/notice.hpp>
#include <qorva_config/project_state.hpp>
#include <qorva_config/project_trust.hpp>
#include <qorva_runtime/git_index.hpp>

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <utility>

namespace qorva_memory {

namespace {

// Whole milliseconds, rounded down, so 1.9 ms gives 1. An end before the start gives 0: the cast
// to unsigned would otherwise turn -5 ms into 18446744073709551611.
std::uint64_t elapsed_ms(qorva_base::SteadyTime start, qorva_base::SteadyTime end) {
    if (end < start) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
}

// Fills in the hashed embedder when the parts carry none, so the code below can dereference the
// embedder without a null check. An embedder that was given is kept.
RouterParts with_embedder(RouterParts parts) {
    if (!parts.embedder) parts.embedder = std::make_shared<const HashedEmbedder>();
    return parts;
}

} // namespace

// The stored partitions take their databases, embedder and change log from m_parts, not from the
// moved-from argument, so m_parts has to be declared before them in the class: members are
// initialized in declaration order. A null observer slot is replaced by a fresh one, so reports
// need no null check. The clock and the environment are kept as pointers and must outlive the
// router. The policy and the databases get no default here, and the methods dereference them
// unchecked, so the parts must supply both.
PartitionRouter::PartitionRouter(RouterParts parts, std::string session_key,
                                 std::shared_ptr<MemoryObserverSlot> observers,
                                 const qorva_base::Clock& clock,
                                 const qorva_base::Environment& env)
    : m_parts(with_embedder(std::move(parts))),
      m_observers(observers ? std::move(observers) : std::make_shared<MemoryObserverSlot>()),
      m_clock(&clock), m_env(&env),
      m_working(std::make_shared<WorkingPartition>(std::move(session_key))),
      m_episodic(std::make_shared<const EpisodicPartition>(m_parts.databases, m_parts.embedder,
                                                           m_parts.cdc, clock)),
      m_semantic(std::make_shared<const SemanticPartition>(m_parts.databases, m_parts.embedder,
                                                           m_parts.cdc, clock, env)),
      m_procedural(
          std::make_shared<const ProceduralPartition>(m_parts.databases, m_parts.cdc, clock)),
      m_core(std::make_shared<const CorePartition>(m_parts.databases, m_parts.cdc, clock)) {}

std::string PartitionRouter::session_key() const {
    return m_working->session_key();
}

// Runs the body once and reports how long it took and whether its result holds a value. The access
// checks sit inside the bodies, so a refused call is timed and reported too, as a failure. The
// result type is taken from the body, which is why bodies that return both std::unexpected and a
// value spell out their MemoryResult. An exception from the body skips the report.
template <class F>
auto PartitionRouter::reported(std::string_view op, std::string_view partition,
                               std::string_view tier, F&& body) const -> decltype(body()) {
    const auto start = m_clock->now_steady();
    auto result = body();
    m_observers->report(op, partition, tier, elapsed_ms(start, m_clock->now_steady()),
                        result.has_value());
    return result;
}

// The check comes before the insert, so a caller refused by the policy leaves the episodic
// partition untouched and gets the policy's error back.
MemoryResult<qorva_base::Uuid> PartitionRouter::record_episode(Episode episode,
                                                               CallerToken caller) const {
    // Copied out because the episode is moved into the partition below; the label and the check
    // thus do not depend on when that move happens.
    const MemoryTier tier = episode.tier;
    return reported("record_episode", "episodic", tier_name(tier),
                    [&]() -> MemoryResult<qorva_base::Uuid> {
                        if (auto ok = m_parts.policy->check_memory_write(
                                caller, MemoryPartition::Episodic, tier);
                            !ok)
                            return std::unexpected(ok.error());
                        return m_episodic->insert(std::move(episode));
                    });
}

// Works as record_episode does, against the semantic partition. Nothing at this level looks for a
// fact that is already stored; that is left to write_fact.
MemoryResult<qorva_base::Uuid> PartitionRouter::assert_fact(Fact fact, CallerToken caller) const {
    const MemoryTier tier = fact.tier;
    return reported("assert_fact", "semantic", tier_name(tier),
                    [&]() -> MemoryResult<qorva_base::Uuid> {
                        if (auto ok = m_parts.policy->check_memory_write(
                                caller, MemoryPartition::Semantic, tier);
                            !ok)
                            return std::unexpected(ok.error());
                        return m_semantic->write_fact(std::move(fact));
                    });
}

// The router itself only checks and inserts: what becomes of a procedure that is already stored is
// up to the partition's insert.
MemoryResult<qorva_base::Uuid> PartitionRouter::upsert_procedure(Procedure procedure,
                                                                 CallerToken caller) const {
    const MemoryTier tier = procedure.tier;
    return reported("upsert_procedure", "procedural", tier_name(tier),
                    [&]() -> MemoryResult<qorva_base::Uuid> {
                        if (auto ok = m_parts.policy->check_memory_write(
                                caller, MemoryPartition::Procedural, tier);
                            !ok)
                            return std::unexpected(ok.error());
                        return m_procedural->insert(std::move(procedure));
                    });
}

// Returns what the partition's query gives for the tier, neither filtered nor ranked;
// select_procedures is the variant that does both.
MemoryResult<std::vector<Procedure>> PartitionRouter::list_procedures(MemoryTier tier,
                                                                      CallerToken caller) const {
    return reported("list_procedures", "procedural", tier_name(tier),
                    [&]() -> MemoryResult<std::vector<Procedure>> {
                        if (auto ok = m_parts.policy->check_memory_read(
                                caller, MemoryPartition::Procedural, tier);
                            !ok)
                            return std::unexpected(ok.error());
                        return m_procedural->query(tier);
                    });
}

// The user model takes no tier: the check and the report are both fixed to the global one. The
// caller goes on to the partition as well, beyond its use in the check.
MemoryResult<void> PartitionRouter::update_user_model(std::string key, nlohmann::json value,
                                                      CallerToken caller) const {
    return reported("update_user_model", "core", "global", [&]() -> MemoryResult<void> {
        if (auto ok = m_parts.policy->check_memory_write(caller, MemoryPartition::Core,
                                                         MemoryTier::Global);
            !ok)
            return std::unexpected(ok.error());
        return m_core->update(key, value, caller);
    });
}

// Finds episodes for the query and, if the caller may also read facts, appends facts of the same
// tier. The first check decides whether the search runs at all; the second, on the semantic
// partition, decides only whether facts are added, so its refusal still returns the episodes. The
// facts follow the episodes without a common sort, and query.limit is given to the fact scan in
// full, not reduced by the number of episodes already found.
MemoryResult<std::vector<SearchHit>> PartitionRouter::search(SearchQuery query,
                                                             CallerToken caller) const {
    // A query that names no partition is checked and reported as an episodic one.
    const MemoryPartition partition = query.partition.value_or(MemoryPartition::Episodic);
    return reported(
        "search", partition_name(partition), tier_name(query.tier),
        [&]() -> MemoryResult<std::vector<SearchHit>> {
            // Both checks' rows are written together, in one commit, once the search is done.
            std::optional<AuditLog::Batch> audit_rows;
            // Without an audit log there is nothing to batch and the optional stays empty. Being
            // declared ahead of both checks, the batch lives until the lambda returns, on the
            // early returns too.
            if (const auto& audit = m_parts.policy->audit()) audit_rows.emplace(*audit);
            // check → episodes → (when facts may be read) the tier's current facts.
            if (auto ok = m_parts.policy->check_memory_read(caller, partition, query.tier); !ok)
                return std::unexpected(ok.error());
            // The embedder is deterministic: the episode search's vector of the text is the
            // one the facts are ranked by.
            std::vector<float> vector;
            // Also fills vector, which scan_fact_vectors reads below, so the episode search has to
            // come first.
            auto hits = search_episodes(*m_parts.databases, *m_parts.embedder, query, vector);
            if (!hits) return hits;
            if (!m_parts.policy->check_memory_read(caller, MemoryPartition::Semantic, query.tier))
                return hits;
            // A tier whose database cannot be had for reading adds no facts and is not an error
            // here. A scan that fails on an open one is: it fails the whole search, and the
            // episodes already found are dropped.
            const auto tier_db = db::conn_to_read(*m_parts.databases, query.tier);
            if (!tier_db) return hits;
            auto facts = scan_fact_vectors(*tier_db, vector, query.tier, query.limit);
            if (!facts) return std::unexpected(facts.error());
            for (auto& fact : *facts) hits->push_back(std::move(fact));
            return hits;
        });
}

// Looks the episode up by id alone, so the tier is not known when the call starts. That is why the
// timing is written out and not left to reported, which takes its tier label before the body runs:
// here the label is handed to the lookup and read only afterwards, and "-" is what gets reported
// if the lookup leaves it alone. The policy is handed over too, as no check is made at this level.
MemoryResult<Episode> PartitionRouter::get_episode(const qorva_base::Uuid& id,
                                                   CallerToken caller) const {
    const auto start = m_clock->now_steady();
    std::string tier_label = "-";
    auto result = m_episodic->get(*m_parts.policy, id, caller, tier_label);
    m_observers->report("get_episode", "episodic", tier_label,
                        elapsed_ms(start, m_clock->now_steady()), result.has_value());
    return result;
}

MemoryResult<std::vector<UserModelEntry>> PartitionRouter::user_model(CallerToken caller) const {
    return reported("user_model", "core", "global",
                    [&]() -> MemoryResult<std::vector<UserModelEntry>> {
                        if (auto ok = m_parts.policy->check_memory_read(
                                caller, MemoryPartition::Core, MemoryTier::Global);
                            !ok)
                            return std::unexpected(ok.error());
                        return m_core->entries();
                    });
}

// The cycle receives the router itself and works through it. Partition and tier are reported as
// "-", since the call names neither. The throttle is not consulted here: claim_dream_run is a
// separate call that has to come first where it is wanted.
MemoryResult<DreamReport> PartitionRouter::dream_now() const {
    return reported("dream_now", "-", "-", [&] { return dream_cycle(*this); });
}

// Decides whether a dream run is due, for all processes that share the project database, and
// records the time when it says yes. The time is stored with the grant and not at the end of a
// run, so a run that fails later has still used up its interval. A result of false is a normal
// answer, not an error.
MemoryResult<bool> PartitionRouter::claim_dream_run(std::chrono::seconds min_interval) const {
    const auto project = db::conn_for_tier(*m_parts.databases, MemoryTier::Project);
    if (!project) return std::unexpected(project.error());
    // The guard is held until the function returns, so other code that takes this lock cannot slip
    // a statement into the open transaction.
    auto lock = (*project)->lock();
    sqlite3* conn = lock.get();
    // IMMEDIATE takes SQLite's write lock before the read. With a plain BEGIN, two processes could
    // both read the same old last_run before either one writes. If this statement fails no
    // transaction is open, so the error is returned without a ROLLBACK.
    if (auto begun = db::exec(conn, "BEGIN IMMEDIATE"); !begun)
        return std::unexpected(MemoryError::db(begun.error()));
    // Every error after BEGIN goes through here, because a transaction left open would stay on the
    // connection and make the next BEGIN fail. The result of the ROLLBACK is ignored, so that the
    // caller hears of the first cause.
    auto fail = [&](const DbError& error) -> MemoryResult<bool> {
        (void)db::exec(conn, "ROLLBACK");
        return std::unexpected(MemoryError::db(error));
    };
    // The CHECK holds the table to a single row with id 1. The upsert below relies on that id to
    // overwrite the last time and not pile up a history.
    if (auto made = db::exec(conn, "CREATE TABLE IF NOT EXISTS dream_throttle (id INTEGER PRIMARY "
                                   "KEY CHECK (id = 1), last_run INTEGER NOT NULL)");
        !made)
        return fail(made.error());
    // Stays empty when the table has no row yet, which counts as never run. The inner block ends
    // the read statement's life before the write and the COMMIT.
    std::optional<std::int64_t> last;
    {
        auto read = db::Statement::prepare(conn, "SELECT last_run FROM dream_throttle WHERE id = 1");
        if (!read) return fail(read.error());
        auto row = read->step();
        if (!row) return fail(row.error());
        if (*row) last = read->column_int64(0);
    }
    const std::int64_t now = unix_now(*m_clock);
    // With a last run at 1000 and an interval of 600, a claim at 1500 is refused (500 is less than
    // 600) and one at 1600 is granted. A last run that lies in the future, say 1000 when the clock
    // now says 900, is granted too and overwritten with 900; otherwise a clock that was set back
    // would block runs until it had caught up.
    const bool granted = !last || *last > now || now - *last >= min_interval.count();
    if (granted) {
        auto write = db::Statement::prepare(
            conn, "INSERT INTO dream_throttle (id, last_run) VALUES (1, ?1) ON CONFLICT(id) DO "
                  "UPDATE SET last_run = excluded.last_run");
        if (!write) return fail(write.error());
        write->bind_int64(1, now);
        if (auto done = write->run(); !done) return fail(done.error());
    }
    // Reached on a refusal as well, where it ends the transaction and keeps the table if it was
    // just created.
    if (auto committed = db::exec(conn, "COMMIT"); !committed) return fail(committed.error());
    return granted;
}

MemoryResult<CompactionReport> PartitionRouter::compact(std::uint64_t token_budget) const {
    return reported("compact", "-", "-", [&] { return compact_working(*this, token_budget); });
}

// The procedure is addressed by its skill name alone, with no tier. An outcome other than Success
// is passed on as false.
MemoryResult<void> PartitionRouter::record_procedure_outcome(std::string skill_name,
                                                             ProcedureOutcome outcome) const {
    return m_procedural->record_outcome(skill_name, outcome == ProcedureOutcome::Success);
}

// Reads the tier's procedures, drops those with fewer than min_uses uses and hands the rest to the
// ranking together with the limit. Filtering first keeps the little-used ones from taking places
// under that limit. With min_uses 3, use counts of 1, 3 and 8 leave the last two; with 0 nothing
// is dropped.
MemoryResult<std::vector<Procedure>> PartitionRouter::select_procedures(MemoryTier tier,
                                                                        std::size_t limit,
                                                                        std::uint64_t min_uses,
                                                                        CallerToken caller) const {
    if (auto ok = m_parts.policy->check_memory_read(caller, MemoryPartition::Procedural, tier); !ok)
        return std::unexpected(ok.error());
    auto procedures = m_procedural->query(tier);
    if (!procedures) return procedures;
    std::erase_if(*procedures, [&](const Procedure& p) {
        // Unsigned comparison: a negative count is a very large one.
        return static_cast<std::uint64_t>(p.use_count) < min_uses;
    });
    // The generator is local to the call, so threads that use the same router share no generator
    // object here.
    auto rng = seeded_generator();
    return thompson_rank(std::move(*procedures), limit, rng);
}

// Works on the session database, whose lock is held for the whole ingest. When session() gives
// none, the answer is an access-denied error that names the session tier, and the text is not
// looked at.
MemoryResult<std::uint64_t> PartitionRouter::ingest_kg(std::string text) const {
    auto session = m_parts.databases->session();
    if (!session) {
        return std::unexpected(MemoryError::access_denied(
            "kg", "session", "no session tier configured for KG ingest"));
    }
    auto lock = session->lock();
    return ingest_facts_into_kg(lock.get(), text, *m_env);
}

// Moves the router to another session. The order matters: the path is resolved and the databases
// are rebound first, and the key changes only when both have worked, so a failure leaves the
// working partition under its old key. The method can be const because what it changes sits behind
// pointers.
MemoryResult<void> PartitionRouter::rebind_session(std::string session_key) const {
    auto path = session_memory_db_path(session_key, *m_env);
    if (!path) {
        return std::unexpected(
            MemoryError::path_validation("no session memory DB path resolvable"));
    }
    if (auto bound = db::rebind_session(*m_parts.databases, *path, *m_env); !bound) return bound;
    m_working->set_session_key(std::move(session_key));
    return {};
}

namespace {

/// The files of the store for a project, all but the session database.
struct StoreFiles {
    std::filesystem::path project;
    // Empty when the environment gives no base folder for it, as with the paths below. The project
    // path is not optional because it is built from the project root alone.
    std::optional<std::filesystem::path> global;
    std::optional<std::filesystem::path> audit;
    std::optional<std::filesystem::path> session_log;
    std::optional<std::filesystem::path> project_log;
    std::optional<std::filesystem::path> global_log;
};

// Shared by open_store and memory_store_exists, so that the existence test looks at the very files
// an opening would use.
StoreFiles store_files(const std::filesystem::path& project_root, const qorva_base::Environment& env) {
    return StoreFiles{.project = project_memory_db_path(project_root),
                      .global = global_memory_db_path(env),
                      .audit = audit_db_path(env),
                      .session_log = changelog_path("session", env),
                      .project_log = changelog_path("project", env),
                      .global_log = changelog_path("global", env)};
}

/// The first folder from `root` down to `folder` that is not a folder: the one making them
/// stopped at (`folder` itself when all are there).
std::filesystem::path first_missing_folder(const std::filesystem::path& root, const std::filesystem::path& folder) {
    // With root /p and folder /p/a/b the walk tests /p/a and then /p/a/b; if /p/a is a plain file,
    // /p/a is returned. An error during the test counts as not being a folder.
    std::filesystem::path current = root;
    std::error_code ec;
    for (const auto& part : folder.lexically_relative(root)) {
        current /= part;
        if (!std::filesystem::is_directory(current, ec)) return current;
    }
    return folder;
}

// Opens the parts of a store and ties them together. A missing global path ends it before anything
// is opened. The project tier is judged by a chain in which the first match wins: ownership,
// tracking by git, read-only access, making the folder. The first two therefore apply to read-only
// sessions too. Trouble in that chain does not end the opening: it only fills project_off, which
// open_tier_dbs receives.
MemoryResult<TracedMemory> open_store(const std::filesystem::path& project_root,
                                      std::string_view session_key,
                                      const std::optional<std::filesystem::path>& session_path,
                                      const qorva_base::Environment& env, db::ProjectAccess project_access) {
    const StoreFiles files = store_files(project_root, env);
    const auto& global_path = files.global;
    if (!global_path) {
        return std::unexpected(
            MemoryError::path_validation("no global memory base dir resolvable"));
    }
    const auto& audit_path = files.audit;
    // The audit database opens after the tier databases, on this thread: a new one only makes
    // its table, in less time than starting a thread takes while the program loads a library.
    using AuditOpening = std::future<decltype(AuditLog::open(*audit_path))>;
    // A deferred future runs its function inside get(), so if the tier databases fail to open, the
    // audit database is not touched at all. Without an audit path the future is empty and get() on
    // it would be undefined, so the path has to be tested before that call.
    auto audit_opening = audit_path ? std::async(std::launch::deferred,
                                                 [file = *audit_path] { return AuditLog::open(file); })
                                    : AuditOpening{};
    // A project folder that another user owns or may write is not used: he could swap in a
    // database of his own and read what the user records there. One that cannot be made (a
    // project the user may not write) has no database either. Either way the project tier is off
    // for the run, alone: its writes fail naming the folder, and the other tiers work.
    const std::filesystem::path folder = files.project.parent_path();
    // Filled by at most one branch of the chain below; empty means that nothing speaks against the
    // project tier.
    std::optional<MemoryError> project_off;
    if (auto safe = qorva_base::check_owned_path(files.project); !safe) {
        tell_user_once(fmt::format("memory: the project memory in {} is not used ({}); the project memory "
                                   "is off for this run",
                                   folder.string(), safe.error().display()));
        project_off = db::tier_off_error("project", MemoryError::io(folder.string() + ": " + safe.error().display()));
    } else if (auto tracked = repository_tracked_project_database(project_root);
               tracked && !qorva_config::project_folder_accepted(project_root, env)) {
        // A database the repository tracks came with the clone, from whoever committed it: its
        // facts would be recalled as the user's own, and the user's would be written into a
        // file that may be pushed. It waits for the user's word, as the project's files do.
        const std::string root = qorva_config::project_folder_key(project_root).string();
        tell_user_once(fmt::format("memory: the project memory in {} is not used ({} is tracked by git: it came "
                                   "with the repository; `quorvel-core trust {}` uses it); the project memory "
                                   "is off for this run",
                                   folder.string(), tracked->string(), root));
        project_off = db::tier_off_error(
            "project", MemoryError::io(tracked->string() + ": tracked by git and not trusted (`quorvel-core trust " +
                                       root + "`)"));
    } else if (project_access == db::ProjectAccess::ReadOnly) {
        // A read-only session makes nothing in the workspace: no folder, no .gitignore.
    } else if (auto made = qorva_config::ensure_project_state_dir(project_root, folder.filename().string()); !made) {
        // The project database's folder is made here, so that it carries its .gitignore.
        const std::filesystem::path missing = first_missing_folder(project_root, folder);
        // The cause names the folder at which the creation stopped, found by walking the path
        // again, so the user can see which one is in the way.
        const std::string cause = missing.string() + ": " + qorva_base::io_error_display(made.error());
        tell_user_once(fmt::format("memory: the project memory folder cannot be made ({}); the project "
                                   "memory is off for this run",
                                   cause));
        project_off = db::tier_off_error("project", MemoryError::io(cause));
    }
    auto databases =
        db::open_tier_dbs(session_path, files.project, *global_path, env, std::move(project_off), project_access);
    if (!databases) return std::unexpected(databases.error());
    if (!audit_path) return std::unexpected(MemoryError::path_validation("no audit base dir resolvable"));
    auto audit = audit_opening.get();
    if (!audit) return std::unexpected(audit.error());
    auto policy = std::make_shared<const AccessPolicy>(std::move(*audit));
    auto cdc = CdcWriter::open(files.session_log, files.project_log, files.global_log);
    if (!cdc) return std::unexpected(cdc.error());
    // The router and the returned object hold the same slot, so an observer placed in it through
    // either one receives the router's reports.
    auto observers = std::make_shared<MemoryObserverSlot>();
    // The router keeps the address of env, so the caller's environment must outlive the returned
    // memory.
    auto router = std::make_shared<const PartitionRouter>(
        RouterParts{std::move(policy), std::move(*databases), std::move(*cdc),
                    std::make_shared<const HashedEmbedder>(), project_root},
        std::string(session_key), observers, qorva_base::system_clock(), env);
    return TracedMemory(std::move(router), std::move(observers));
}

} // namespace

// Gives the path of the project database if it exists and stands in the git index, else nothing.
// The file test comes first, which spares a project without a database the search for a
// repository. symlink_status looks at the link itself, so a tracked link counts even when its
// target is gone.
std::optional<std::filesystem::path> repository_tracked_project_database(const std::filesystem::path& project_root) {
    std::filesystem::path database = project_memory_db_path(project_root);
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(database, ec))) return std::nullopt;
    const auto repository = qorva_config::find_repository_root(project_root);
    if (!repository || !qorva_runtime::git_index_holds(*repository, database)) return std::nullopt;
    return database;
}

// True only if the project, global and audit databases and all three change logs are there
// already. A path that cannot be resolved counts as absent, so the answer is then false.
bool memory_store_exists(const std::filesystem::path& project_root, const qorva_base::Environment& env) {
    const StoreFiles files = store_files(project_root, env);
    // The session database is not among them: it opens at its first use (`TierDbSet`).
    const std::optional<std::filesystem::path> databases[] = {files.project, files.global, files.audit};
    for (const auto& database : databases) {
        if (!database || db::holds_no_database(*database)) return false;
    }
    std::error_code ec;
    for (const auto* log : {&files.session_log, &files.project_log, &files.global_log}) {
        if (!*log || !std::filesystem::is_regular_file(**log, ec)) return false;
    }
    return true;
}

// A session path that cannot be resolved does not end the opening at this level: it reaches
// open_store as an empty optional, just as in the unbound variant.
MemoryResult<TracedMemory> open_partitioned_memory(const std::filesystem::path& project_root,
                                                   std::string_view session_key,
                                                   const qorva_base::Environment& env,
                                                   db::ProjectAccess project_access) {
    // paths → tier databases → audit log → policy → embedder → change log → router.
    return open_store(project_root, session_key, session_memory_db_path(session_key, env), env, project_access);
}

// Opens the store without a path for a session database. The key still names the working
// partition; rebind_session can later set a database path and a new key together.
MemoryResult<TracedMemory> open_partitioned_memory_unbound(const std::filesystem::path& project_root,
                                                           std::string_view session_key,
                                                           const qorva_base::Environment& env) {
    return open_store(project_root, session_key, std::nullopt, env, db::ProjectAccess::ReadWrite);
}

// Null when the traced memory wraps something other than a PartitionRouter, so the result has to
// be tested.
std::shared_ptr<const PartitionRouter> partition_router_of(const TracedMemory& memory) {
    return std::dynamic_pointer_cast<const PartitionRouter>(memory.router());
}

// Starts an audit batch on the log of the memory's router, which may be given bare or inside a
// TracedMemory. A null memory, another kind of memory, a router without a policy and a policy
// without a log are all accepted and leave the batch empty.
AuditRowsHeld::AuditRowsHeld(const Memory* memory) {
    // Keeps the unwrapped router alive while the raw pointer below is in use.
    std::shared_ptr<const PartitionRouter> shared;
    const PartitionRouter* router = dynamic_cast<const PartitionRouter*>(memory);
    if (const auto* traced = dynamic_cast<const TracedMemory*>(memory)) {
        shared = partition_router_of(*traced);
        router = shared.get();
    }
    if (!router || !router->policy()) return;
    // Set before the batch, which is built on the log it points to.
    m_log = router->policy()->audit();
    if (m_log) m_batch.emplace(*m_log);
}

} // namespace qorva_memory
