#pragma once
// The tiered store: `open_partitioned_memory` opens the tier databases, the audit log and the
// change log and returns them as a `TracedMemory` over a `PartitionRouter`, which carries out
// every memory operation in one frame: access check (audited), partition code on the tier's
// database, change-log record, report to the operation observer.
//
//     auto memory = qorva_memory::open_partitioned_memory(workspace_root, "boot");
//     if (!memory) return fall_back_to_null_memory(memory.error());
//     auto facade = TracedMemory::with_observer(std::move(*memory), observer);
//     auto router = qorva_memory::partition_router_of(facade);   // for decay and the graph step
//
// The router holds shared handles only: a copy of the `shared_ptr` is the clone that background
// work (decay, consolidation) keeps. It has no lock of its own; each resource serialises itself
// (a connection mutex per tier database, the session slot's read-write lock, the audit log's and
// the change log's mutexes), and no operation holds two of them at once.

#include <filesystem>
#include <memory>
#include <optional>
#include <qorva_base/clock.hpp>
#include <qorva_base/env.hpp>
#include <qorva_memory/cdc/cdc.hpp>
#include <qorva_memory/db/tier_db.hpp>
#include <qorva_memory/embed/hashed.hpp>
#include <qorva_memory/memory.hpp>
#include <qorva_memory/partition/core.hpp>
#include <qorva_memory/partition/episodic.hpp>
#include <qorva_memory/partition/procedural.hpp>
#include <qorva_memory/partition/semantic.hpp>
#include <qorva_memory/partition/working.hpp>
#include <qorva_memory/policy/access_policy.hpp>
#include <string>
#include <string_view>

namespace qorva_memory {

/// What the router is built from.
struct RouterParts {
    std::shared_ptr<const AccessPolicy> policy;
    std::shared_ptr<const db::TierDbSet> databases;
    std::shared_ptr<const CdcWriter> cdc;
    /// Null: the hashed embedder.
    std::shared_ptr<const Embedder> embedder = nullptr;
    /// The project the store was opened for, also when its tier is off this run: where its
    /// files are (`/memory clear` names them).
    std::optional<std::filesystem::path> project_root{};
};

class PartitionRouter final : public Memory {
public:
    /// `observers` is the slot the facade installs observers in (a fresh empty one when null).
    PartitionRouter(RouterParts parts, std::string session_key,
                    std::shared_ptr<MemoryObserverSlot> observers,
                    const qorva_base::Clock& clock = qorva_base::system_clock(),
                    const qorva_base::Environment& env = qorva_base::process_environment());

    [[nodiscard]] const std::shared_ptr<const AccessPolicy>& policy() const { return m_parts.policy; }
    [[nodiscard]] const std::optional<std::filesystem::path>& project_root() const { return m_parts.project_root; }
    [[nodiscard]] const std::shared_ptr<const db::TierDbSet>& databases() const {
        return m_parts.databases;
    }
    [[nodiscard]] const std::shared_ptr<const CdcWriter>& cdc() const { return m_parts.cdc; }
    [[nodiscard]] const std::shared_ptr<MemoryObserverSlot>& observers() const { return m_observers; }
    [[nodiscard]] const qorva_base::Clock& clock() const { return *m_clock; }
    [[nodiscard]] const qorva_base::Environment& environment() const { return *m_env; }
    [[nodiscard]] const std::shared_ptr<const Embedder>& embedder() const { return m_parts.embedder; }
    [[nodiscard]] const std::shared_ptr<WorkingPartition>& working() const { return m_working; }
    [[nodiscard]] const std::shared_ptr<const EpisodicPartition>& episodic() const { return m_episodic; }
    [[nodiscard]] const std::shared_ptr<const SemanticPartition>& semantic() const { return m_semantic; }
    [[nodiscard]] const std::shared_ptr<const ProceduralPartition>& procedural() const {
        return m_procedural;
    }
    [[nodiscard]] const std::shared_ptr<const CorePartition>& core() const { return m_core; }
    /// The session key the working partition is bound to.
    [[nodiscard]] std::string session_key() const;

    MemoryResult<qorva_base::Uuid> record_episode(Episode episode,
                                                  CallerToken caller) const override;
    MemoryResult<qorva_base::Uuid> assert_fact(Fact fact, CallerToken caller) const override;
    MemoryResult<qorva_base::Uuid> upsert_procedure(Procedure procedure,
                                                    CallerToken caller) const override;
    MemoryResult<std::vector<Procedure>> list_procedures(MemoryTier tier,
                                                         CallerToken caller) const override;
    MemoryResult<void> update_user_model(std::string key, nlohmann::json value,
                                         CallerToken caller) const override;
    MemoryResult<std::vector<SearchHit>> search(SearchQuery query,
                                                CallerToken caller) const override;
    MemoryResult<Episode> get_episode(const qorva_base::Uuid& id,
                                      CallerToken caller) const override;
    MemoryResult<std::vector<UserModelEntry>> user_model(CallerToken caller) const override;
    MemoryResult<DreamReport> dream_now() const override;
    MemoryResult<CompactionReport> compact(std::uint64_t token_budget) const override;
    MemoryResult<void> record_procedure_outcome(std::string skill_name,
                                                ProcedureOutcome outcome) const override;
    MemoryResult<std::vector<Procedure>> select_procedures(MemoryTier tier, std::size_t limit,
                                                           std::uint64_t min_uses,
                                                           CallerToken caller) const override;
    MemoryResult<std::uint64_t> ingest_kg(std::string text) const override;
    MemoryResult<void> rebind_session(std::string session_key) const override;
    /// The time of the last granted run is kept in the project database (the global one without
    /// a project), so one-shot runs of a project dream once per interval between them; the check
    /// and the update are one immediate transaction. A clock that moved back before the stored
    /// time grants (and records the new time).
    MemoryResult<bool> claim_dream_run(std::chrono::seconds min_interval) const override;

private:
    /// Runs `body` and reports its outcome with the elapsed whole milliseconds.
    template <class F>
    auto reported(std::string_view op, std::string_view partition, std::string_view tier,
                  F&& body) const -> decltype(body());

    RouterParts m_parts;
    std::shared_ptr<MemoryObserverSlot> m_observers;
    const qorva_base::Clock* m_clock;
    const qorva_base::Environment* m_env;
    std::shared_ptr<WorkingPartition> m_working;
    std::shared_ptr<const EpisodicPartition> m_episodic;
    std::shared_ptr<const SemanticPartition> m_semantic;
    std::shared_ptr<const ProceduralPartition> m_procedural;
    std::shared_ptr<const CorePartition> m_core;
};

/// The project database of `project_root` when it is there and the index of the repository
/// holding the project (`qorva_config::find_repository_root`) records it: it came with the
/// repository, not from the user's sessions. Such a database is used only once the user trusts
/// the project (`qorva_config::project_folder_accepted`); until then the store opens with the
/// project tier off, one line saying so. Read from the index file, without running git.
[[nodiscard]] std::optional<std::filesystem::path>
repository_tracked_project_database(const std::filesystem::path& project_root);

/// Whether every file `open_partitioned_memory` opens for `project_root` is there already (the
/// databases non-empty), so that opening the store makes no new file. A session's database is
/// not one of them, whichever session it is: it is opened, and made, at its first use.
[[nodiscard]] bool memory_store_exists(const std::filesystem::path& project_root,
                                       const qorva_base::Environment& env = qorva_base::process_environment());

/// Opens the store for `project_root` with the session database of `session_key` (see the file
/// comment) as the default of the session slot: it is opened, and created, only when the slot
/// is used before a rebind binds another. Errors: `PathValidation` "no global memory base dir resolvable" or "no audit base
/// dir resolvable", and those of the databases, the audit log and the change log unchanged;
/// nothing stays open after a failure (directories and files already made stay). With
/// `ProjectAccess::ReadOnly` (a read-only session) nothing is made in the project: its records
/// are read from a snapshot of its database when there is one, and its writes are refused
/// (`db::project_read_only_error`).
[[nodiscard]] MemoryResult<TracedMemory>
open_partitioned_memory(const std::filesystem::path& project_root, std::string_view session_key,
                        const qorva_base::Environment& env = qorva_base::process_environment(),
                        db::ProjectAccess project_access = db::ProjectAccess::ReadWrite);

/// The same store without a session database (session-tier records go to the global one until
/// a rebind), for readers that must not create one; `session_key` names the working partition.
[[nodiscard]] MemoryResult<TracedMemory>
open_partitioned_memory_unbound(const std::filesystem::path& project_root, std::string_view session_key,
                                const qorva_base::Environment& env = qorva_base::process_environment());

/// The router behind `memory`, or null when it forwards to something else.
[[nodiscard]] std::shared_ptr<const PartitionRouter> partition_router_of(const TracedMemory& memory);

/// While one lives, the audit rows this thread records on the store behind `memory` wait in
/// memory and are written in one transaction when it ends (`AuditLog::Batch`): a sequence of
/// memory operations costs one commit instead of one per check. It holds nothing back for a
/// memory that is not the store (null, a fake, a store without an audit log).
class AuditRowsHeld {
public:
    explicit AuditRowsHeld(const Memory* memory);
    AuditRowsHeld(const AuditRowsHeld&) = delete;
    AuditRowsHeld& operator=(const AuditRowsHeld&) = delete;

private:
    std::shared_ptr<const AuditLog> m_log; ///< outlives the batch, which writes to it as it ends
    std::optional<AuditLog::Batch> m_batch;
};

} // namespace qorva_memory
