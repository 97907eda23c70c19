#include <qorva_memory/router/router.hpp>

#include <qorva_memory/paths/paths.hpp>

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <utility>

namespace qorva_memory {

namespace {

/// A row whose partition code this build does not have yet: it answers after the access check,
/// never with an invented success.
MemoryError not_built(std::string_view op) {
    return MemoryError::text(MemoryError::Kind::Consolidation,
                             fmt::format("{}: not available in this build", op));
}

std::uint64_t elapsed_ms(qorva_base::SteadyTime start, qorva_base::SteadyTime end) {
    if (end < start) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
}

} // namespace

PartitionRouter::PartitionRouter(RouterParts parts, std::string session_key,
                                 std::shared_ptr<MemoryObserverSlot> observers,
                                 const qorva_base::Clock& clock,
                                 const qorva_base::Environment& env)
    : m_parts(std::move(parts)),
      m_observers(observers ? std::move(observers) : std::make_shared<MemoryObserverSlot>()),
      m_clock(&clock), m_env(&env), m_session_key(std::move(session_key)) {}

std::string PartitionRouter::session_key() const {
    std::shared_lock lock(m_session_key_mutex);
    return m_session_key;
}

template <class F>
auto PartitionRouter::reported(std::string_view op, std::string_view partition,
                               std::string_view tier, F&& body) const -> decltype(body()) {
    const auto start = m_clock->now_steady();
    auto result = body();
    m_observers->report(op, partition, tier, elapsed_ms(start, m_clock->now_steady()),
                        result.has_value());
    return result;
}

MemoryResult<qorva_base::Uuid> PartitionRouter::record_episode(Episode episode,
                                                               CallerToken caller) const {
    return reported("record_episode", "episodic", tier_name(episode.tier),
                    [&]() -> MemoryResult<qorva_base::Uuid> {
                        if (auto ok = m_parts.policy->check_memory_write(
                                caller, MemoryPartition::Episodic, episode.tier);
                            !ok)
                            return std::unexpected(ok.error());
                        return std::unexpected(not_built("record_episode"));
                    });
}

MemoryResult<qorva_base::Uuid> PartitionRouter::assert_fact(Fact fact, CallerToken caller) const {
    return reported("assert_fact", "semantic", tier_name(fact.tier),
                    [&]() -> MemoryResult<qorva_base::Uuid> {
                        if (auto ok = m_parts.policy->check_memory_write(
                                caller, MemoryPartition::Semantic, fact.tier);
                            !ok)
                            return std::unexpected(ok.error());
                        return std::unexpected(not_built("assert_fact"));
                    });
}

MemoryResult<qorva_base::Uuid> PartitionRouter::upsert_procedure(Procedure procedure,
                                                                 CallerToken caller) const {
    return reported("upsert_procedure", "procedural", tier_name(procedure.tier),
                    [&]() -> MemoryResult<qorva_base::Uuid> {
                        if (auto ok = m_parts.policy->check_memory_write(
                                caller, MemoryPartition::Procedural, procedure.tier);
                            !ok)
                            return std::unexpected(ok.error());
                        return std::unexpected(not_built("upsert_procedure"));
                    });
}

MemoryResult<std::vector<Procedure>> PartitionRouter::list_procedures(MemoryTier tier,
                                                                      CallerToken caller) const {
    return reported("list_procedures", "procedural", tier_name(tier),
                    [&]() -> MemoryResult<std::vector<Procedure>> {
                        if (auto ok = m_parts.policy->check_memory_read(
                                caller, MemoryPartition::Procedural, tier);
                            !ok)
                            return std::unexpected(ok.error());
                        return std::unexpected(not_built("list_procedures"));
                    });
}

MemoryResult<void> PartitionRouter::update_user_model(std::string, nlohmann::json,
                                                      CallerToken caller) const {
    return reported("update_user_model", "core", "global", [&]() -> MemoryResult<void> {
        if (auto ok = m_parts.policy->check_memory_write(caller, MemoryPartition::Core,
                                                         MemoryTier::Global);
            !ok)
            return std::unexpected(ok.error());
        return std::unexpected(not_built("update_user_model"));
    });
}

MemoryResult<std::vector<SearchHit>> PartitionRouter::search(SearchQuery query,
                                                             CallerToken caller) const {
    const MemoryPartition partition = query.partition.value_or(MemoryPartition::Episodic);
    return reported("search", partition_name(partition), tier_name(query.tier),
                    [&]() -> MemoryResult<std::vector<SearchHit>> {
                        if (auto ok = m_parts.policy->check_memory_read(caller, partition,
                                                                        query.tier);
                            !ok)
                            return std::unexpected(ok.error());
                        return std::unexpected(not_built("search"));
                    });
}

MemoryResult<Episode> PartitionRouter::get_episode(const qorva_base::Uuid&,
                                                   CallerToken caller) const {
    // The lookup starts with the project tier, so that is where a refusal is reported.
    return reported("get_episode", "episodic", "project", [&]() -> MemoryResult<Episode> {
        if (auto ok = m_parts.policy->check_memory_read(caller, MemoryPartition::Episodic,
                                                        MemoryTier::Project);
            !ok)
            return std::unexpected(ok.error());
        return std::unexpected(not_built("get_episode"));
    });
}

MemoryResult<std::vector<UserModelEntry>> PartitionRouter::user_model(CallerToken caller) const {
    return reported("user_model", "core", "global",
                    [&]() -> MemoryResult<std::vector<UserModelEntry>> {
                        if (auto ok = m_parts.policy->check_memory_read(
                                caller, MemoryPartition::Core, MemoryTier::Global);
                            !ok)
                            return std::unexpected(ok.error());
                        return std::unexpected(not_built("user_model"));
                    });
}

MemoryResult<DreamReport> PartitionRouter::dream_now() const {
    return reported("dream_now", "-", "-",
                    [&]() -> MemoryResult<DreamReport> { return std::unexpected(not_built("dream_now")); });
}

MemoryResult<CompactionReport> PartitionRouter::compact(std::uint64_t) const {
    return reported("compact", "-", "-", [&]() -> MemoryResult<CompactionReport> {
        return std::unexpected(not_built("compact"));
    });
}

MemoryResult<void> PartitionRouter::record_procedure_outcome(std::string, ProcedureOutcome) const {
    return std::unexpected(not_built("record_procedure_outcome"));
}

MemoryResult<std::vector<Procedure>> PartitionRouter::select_procedures(MemoryTier tier,
                                                                        std::size_t,
                                                                        std::uint64_t,
                                                                        CallerToken caller) const {
    if (auto ok = m_parts.policy->check_memory_read(caller, MemoryPartition::Procedural, tier); !ok)
        return std::unexpected(ok.error());
    return std::unexpected(not_built("select_procedures"));
}

MemoryResult<std::uint64_t> PartitionRouter::ingest_kg(std::string) const {
    auto session = m_parts.databases->session();
    if (!session) {
        return std::unexpected(MemoryError::access_denied(
            "kg", "session", "no session tier configured for KG ingest"));
    }
    return std::unexpected(not_built("ingest_kg"));
}

MemoryResult<void> PartitionRouter::rebind_session(std::string session_key) const {
    auto path = session_memory_db_path(session_key, *m_env);
    if (!path) {
        return std::unexpected(
            MemoryError::path_validation("no session memory DB path resolvable"));
    }
    if (auto bound = db::rebind_session(*m_parts.databases, *path, *m_env); !bound) return bound;
    std::unique_lock lock(m_session_key_mutex);
    m_session_key = std::move(session_key);
    return {};
}

MemoryResult<TracedMemory> open_partitioned_memory(const std::filesystem::path& project_root,
                                                   std::string_view session_key,
                                                   const qorva_base::Environment& env) {
    const auto session_path = session_memory_db_path(session_key, env);
    const auto project_path = project_memory_db_path(project_root);
    const auto global_path = global_memory_db_path(env);
    if (!global_path) {
        return std::unexpected(
            MemoryError::path_validation("no global memory base dir resolvable"));
    }
    auto databases = db::open_tier_dbs(session_path, project_path, *global_path);
    if (!databases) return std::unexpected(databases.error());
    const auto audit_path = audit_db_path(env);
    if (!audit_path) return std::unexpected(MemoryError::path_validation("no audit base dir resolvable"));
    auto audit = AuditLog::open(*audit_path);
    if (!audit) return std::unexpected(audit.error());
    auto policy = std::make_shared<const AccessPolicy>(std::move(*audit));
    auto cdc = CdcWriter::open(changelog_path("session", env), changelog_path("project", env),
                               changelog_path("global", env));
    if (!cdc) return std::unexpected(cdc.error());
    auto observers = std::make_shared<MemoryObserverSlot>();
    auto router = std::make_shared<const PartitionRouter>(
        RouterParts{std::move(policy), std::move(*databases), std::move(*cdc)},
        std::string(session_key), observers, qorva_base::system_clock(), env);
    return TracedMemory(std::move(router), std::move(observers));
}

std::shared_ptr<const PartitionRouter> partition_router_of(const TracedMemory& memory) {
    return std::dynamic_pointer_cast<const PartitionRouter>(memory.router());
}

} // namespace qorva_memory
