#pragma once
// The memory interface the engine, tools, slash commands and bootstrap are built against, the
// observer through which routed operations are reported, and the two implementations as their
// callers see them: `TracedMemory` (the tiered store's facade) and `NullMemory` (stores nothing).
//
//     std::shared_ptr<const qorva_memory::Memory> memory = std::make_shared<NullMemory>();
//     auto id = memory->record_episode(episode, CallerToken::main_agent());
//
// Operations block until done and may run on any thread, several at once: implementations are
// shared between threads behind a std::shared_ptr and are only read through it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <qorva_base/ids.hpp>
#include <qorva_memory/records.hpp>
#include <qorva_memory/types.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_memory {

template <class T> using MemoryResult = std::expected<T, MemoryError>;

/// How a skill's use ended, for `record_procedure_outcome`.
enum class ProcedureOutcome { Success, Failure };

class Memory {
public:
    virtual ~Memory() = default;

    /// Stores a P2 episode in its tier; its id.
    [[nodiscard]] virtual MemoryResult<qorva_base::Uuid>
    record_episode(Episode episode, CallerToken caller) const = 0;
    /// Stores a P3 fact in its tier; its id, or the id of an existing fact that wins.
    [[nodiscard]] virtual MemoryResult<qorva_base::Uuid> assert_fact(Fact fact,
                                                                     CallerToken caller) const = 0;
    /// Inserts or replaces a P4 procedure in its tier; its id.
    [[nodiscard]] virtual MemoryResult<qorva_base::Uuid>
    upsert_procedure(Procedure procedure, CallerToken caller) const = 0;
    /// All procedures of the tier, newest first.
    [[nodiscard]] virtual MemoryResult<std::vector<Procedure>>
    list_procedures(MemoryTier tier, CallerToken caller) const = 0;
    /// Sets one P5 entry in the global tier (system caller only).
    [[nodiscard]] virtual MemoryResult<void>
    update_user_model(std::string key, nlohmann::json value, CallerToken caller) const = 0;
    /// Hybrid retrieval; the order is the ranking.
    [[nodiscard]] virtual MemoryResult<std::vector<SearchHit>> search(SearchQuery query,
                                                                      CallerToken caller) const = 0;
    /// One episode by id, looked up tier by tier.
    [[nodiscard]] virtual MemoryResult<Episode> get_episode(const qorva_base::Uuid& id,
                                                            CallerToken caller) const = 0;
    /// All P5 entries, ordered by key.
    [[nodiscard]] virtual MemoryResult<std::vector<UserModelEntry>>
    user_model(CallerToken caller) const = 0;
    /// One consolidation cycle now; callers apply their own rate limit first.
    [[nodiscard]] virtual MemoryResult<DreamReport> dream_now() const = 0;
    /// Folds the oldest working items into one episode until the partition fits the budget.
    [[nodiscard]] virtual MemoryResult<CompactionReport>
    compact(std::uint64_t token_budget) const = 0;
    /// Counts one use of a skill's procedure, creating the procedure on first use.
    [[nodiscard]] virtual MemoryResult<void>
    record_procedure_outcome(std::string skill_name, ProcedureOutcome outcome) const = 0;
    /// Procedures of the tier used at least `min_uses` times, ranked by one Thompson draw each,
    /// at most `limit`.
    [[nodiscard]] virtual MemoryResult<std::vector<Procedure>>
    select_procedures(MemoryTier tier, std::size_t limit, std::uint64_t min_uses,
                      CallerToken caller) const = 0;
    /// Runs the fact extractor over `text` into the session's knowledge graph; edges written.
    [[nodiscard]] virtual MemoryResult<std::uint64_t> ingest_kg(std::string text) const = 0;
    /// Records removed. The default removes nothing and reports 0.
    [[nodiscard]] virtual MemoryResult<std::uint64_t>
    clear_partition(MemoryPartition partition, MemoryTier tier, CallerToken caller) const;
    /// Binds the session tier to the database of `session_key`. The default does nothing.
    [[nodiscard]] virtual MemoryResult<void> rebind_session(std::string session_key) const;
    /// Whether a consolidation may run now: true (and now recorded as the last run) when none
    /// ran within `min_interval`, for every process that shares the store. The default grants
    /// every request; a store that forwards to another must forward this too.
    [[nodiscard]] virtual MemoryResult<bool> claim_dream_run(std::chrono::seconds min_interval) const;
};

/// Told once about each reported operation when it finishes, on whatever thread finished it.
/// Must be thread-safe and must not fail.
class MemoryOpObserver {
public:
    virtual ~MemoryOpObserver() = default;
    virtual void on_op(std::string_view op, std::string_view partition, std::string_view tier,
                       std::uint64_t latency_ms, bool success) = 0;
};

/// The observer slot shared by the facade and the router it forwards to: the router reports
/// through it, the facade installs the observer. Thread-safe.
class MemoryObserverSlot {
public:
    /// Installs `observer` (null: none), releasing the one held before.
    void set(std::shared_ptr<MemoryOpObserver> observer);
    [[nodiscard]] std::shared_ptr<MemoryOpObserver> get() const;
    /// Hands the report to the installed observer; does nothing when there is none.
    void report(std::string_view op, std::string_view partition, std::string_view tier,
                std::uint64_t latency_ms, bool success) const;

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<MemoryOpObserver> m_observer;
};

/// The tiered store as its callers see it: forwards every operation to the router unchanged
/// (no logging, timing or error mapping of its own) and owns the slot the router reports to.
/// `clear_partition` keeps the interface default.
class TracedMemory final : public Memory {
public:
    /// `router` reports through `observers`; the slot starts as the router left it.
    TracedMemory(std::shared_ptr<const Memory> router,
                 std::shared_ptr<MemoryObserverSlot> observers);

    /// Installs `observer` in place of the one `facade` held and returns the facade. Meant for
    /// the time before the facade is shared.
    [[nodiscard]] static TracedMemory with_observer(TracedMemory facade,
                                                    std::shared_ptr<MemoryOpObserver> observer);

    /// A share of the router, for background tasks (decay, consolidation).
    [[nodiscard]] const std::shared_ptr<const Memory>& router() const { return m_router; }
    [[nodiscard]] std::shared_ptr<MemoryOpObserver> observer() const { return m_observers->get(); }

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
    MemoryResult<bool> claim_dream_run(std::chrono::seconds min_interval) const override;

private:
    std::shared_ptr<const Memory> m_router;
    std::shared_ptr<MemoryObserverSlot> m_observers;
};

/// The reason of the null memory's refusal of every write.
inline constexpr std::string_view null_memory_write_reason = "memory is not open; nothing was stored";

/// Stores nothing: every write (episode, fact, procedure, user-model entry, procedure outcome)
/// fails with AccessDenied (partition "null", tier "null", `null_memory_write_reason`), so no
/// caller reports a store that did not happen; reads answer at once with an empty or neutral
/// result. Never checks the caller, reports to no observer and touches no file.
class NullMemory final : public Memory {
public:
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
    /// Always AccessDenied: partition "null", tier "null", reason "NullMemory has no episodes".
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
    /// Never: there is nothing to consolidate.
    MemoryResult<bool> claim_dream_run(std::chrono::seconds min_interval) const override;
};

} // namespace qorva_memory
