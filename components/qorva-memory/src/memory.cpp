/*
 * Supplies fallback bodies for a few Memory operations, a slot that holds one replaceable
 * observer, and two kinds of memory. TracedMemory passes its calls on to the router it wraps and
 * returns the router's result unchanged, errors included. NullMemory keeps nothing: its reads
 * succeed with empty results, and its record, assert, upsert and update calls are refused with an
 * error. The observer slot is shared state guarded by a mutex, which is held only while the
 * pointer is swapped or copied.
 */
#include <nlohmann/json.hpp>
#include <qorva_memory/memory.hpp>
#include <utility>

namespace qorva_memory {

using qorva_base::Uuid;

// Clears nothing and succeeds with 0, whatever partition, tier or caller is given.
MemoryResult<std::uint64_t> Memory::clear_partition(MemoryPartition, MemoryTier,
                                                    CallerToken) const {
    return 0;
}

// Succeeds without doing anything, so a caller can rebind without first asking whether the memory
// keeps a session.
MemoryResult<void> Memory::rebind_session(std::string) const {
    return {};
}

// Grants every claim and ignores the interval: nothing is remembered between calls, so two claims
// in a row both get true. An implementation that has to space its runs must keep that state
// itself.
MemoryResult<bool> Memory::claim_dream_run(std::chrono::seconds) const {
    return true;
}

// ---- observer slot ----

void MemoryObserverSlot::set(std::shared_ptr<MemoryOpObserver> observer) {
    std::shared_ptr<MemoryOpObserver> released;
    {
        std::lock_guard lock(m_mutex);
        // The old observer is moved out rather than overwritten, because overwriting could run its
        // destructor while the mutex is held. A destructor that called report would then lock the
        // same mutex again.
        released = std::exchange(m_observer, std::move(observer));
    }
    // `released` goes here, outside the lock, in case its destructor reports anything.
}

// Returns an owning copy, so the observer stays alive for the caller even if another thread
// replaces it straight afterwards. The result is null when no observer is set.
std::shared_ptr<MemoryOpObserver> MemoryObserverSlot::get() const {
    std::lock_guard lock(m_mutex);
    return m_observer;
}

// With no observer set, the report is dropped. The local shared pointer keeps the observer alive
// for the whole call, so on_op may still be running on an observer that set has already replaced.
void MemoryObserverSlot::report(std::string_view op, std::string_view partition,
                                std::string_view tier, std::uint64_t latency_ms,
                                bool success) const {
    // Called outside the lock so that a slow observer never holds up another report.
    if (const auto observer = get()) observer->on_op(op, partition, tier, latency_ms, success);
}

// ---- traced memory ----

TracedMemory::TracedMemory(std::shared_ptr<const Memory> router,
                           std::shared_ptr<MemoryObserverSlot> observers)
    : m_router(std::move(router)),
      m_observers(observers ? std::move(observers) : std::make_shared<MemoryObserverSlot>()) {}

// The observer goes into the slot that the facade points to, not into the facade itself. Whoever
// else holds the same slot sees the new observer too, and a null observer switches reporting off.
// The constructor makes a slot when it is given none, so the pointer can be used here without a
// check.
TracedMemory TracedMemory::with_observer(TracedMemory facade,
                                         std::shared_ptr<MemoryOpObserver> observer) {
    facade.m_observers->set(std::move(observer));
    return facade;
}

// Takes its arguments by value and moves them on, as the other forwarding methods do, so a caller
// that passes temporaries pays for no extra copy here. The router must not be null, since no
// forwarding method checks it.
MemoryResult<Uuid> TracedMemory::record_episode(Episode episode, CallerToken caller) const {
    return m_router->record_episode(std::move(episode), std::move(caller));
}

MemoryResult<Uuid> TracedMemory::assert_fact(Fact fact, CallerToken caller) const {
    return m_router->assert_fact(std::move(fact), std::move(caller));
}

MemoryResult<Uuid> TracedMemory::upsert_procedure(Procedure procedure, CallerToken caller) const {
    return m_router->upsert_procedure(std::move(procedure), std::move(caller));
}

MemoryResult<std::vector<Procedure>> TracedMemory::list_procedures(MemoryTier tier,
                                                                   CallerToken caller) const {
    return m_router->list_procedures(tier, std::move(caller));
}

MemoryResult<void> TracedMemory::update_user_model(std::string key, nlohmann::json value,
                                                   CallerToken caller) const {
    return m_router->update_user_model(std::move(key), std::move(value), std::move(caller));
}

MemoryResult<std::vector<SearchHit>> TracedMemory::search(SearchQuery query,
                                                          CallerToken caller) const {
    return m_router->search(std::move(query), std::move(caller));
}

MemoryResult<Episode> TracedMemory::get_episode(const Uuid& id, CallerToken caller) const {
    return m_router->get_episode(id, std::move(caller));
}

MemoryResult<std::vector<UserModelEntry>> TracedMemory::user_model(CallerToken caller) const {
    return m_router->user_model(std::move(caller));
}

MemoryResult<DreamReport> TracedMemory::dream_now() const {
    return m_router->dream_now();
}

MemoryResult<CompactionReport> TracedMemory::compact(std::uint64_t token_budget) const {
    return m_router->compact(token_budget);
}

MemoryResult<void> TracedMemory::record_procedure_outcome(std::string skill_name,
                                                          ProcedureOutcome outcome) const {
    return m_router->record_procedure_outcome(std::move(skill_name), outcome);
}

MemoryResult<std::vector<Procedure>> TracedMemory::select_procedures(MemoryTier tier,
                                                                     std::size_t limit,
                                                                     std::uint64_t min_uses,
                                                                     CallerToken caller) const {
    return m_router->select_procedures(tier, limit, min_uses, std::move(caller));
}

MemoryResult<std::uint64_t> TracedMemory::ingest_kg(std::string text) const {
    return m_router->ingest_kg(std::move(text));
}

MemoryResult<void> TracedMemory::rebind_session(std::string session_key) const {
    return m_router->rebind_session(std::move(session_key));
}

// The answer is the router's own, so whether the interval counts depends on the memory behind the
// facade.
MemoryResult<bool> TracedMemory::claim_dream_run(std::chrono::seconds min_interval) const {
    return m_router->claim_dream_run(min_interval);
}

// ---- null memory ----

namespace {

/// A write to the null memory: refused, so that nobody reports a store that did not happen.
MemoryError nothing_stored() {
    return MemoryError::access_denied("null", "null", std::string(null_memory_write_reason));
}

} // namespace

MemoryResult<Uuid> NullMemory::record_episode(Episode, CallerToken) const {
    return std::unexpected(nothing_stored());
}

MemoryResult<Uuid> NullMemory::assert_fact(Fact, CallerToken) const {
    return std::unexpected(nothing_stored());
}

MemoryResult<Uuid> NullMemory::upsert_procedure(Procedure, CallerToken) const {
    return std::unexpected(nothing_stored());
}

// An empty list counts as success, so code that reads procedures needs no special case for a
// memory that is switched off.
MemoryResult<std::vector<Procedure>> NullMemory::list_procedures(MemoryTier, CallerToken) const {
    return std::vector<Procedure>{};
}

MemoryResult<void> NullMemory::update_user_model(std::string, nlohmann::json, CallerToken) const {
    return std::unexpected(nothing_stored());
}

MemoryResult<std::vector<SearchHit>> NullMemory::search(SearchQuery, CallerToken) const {
    return std::vector<SearchHit>{};
}

// Unlike the list reads, this one has no empty value to return, so a lookup by id has to fail.
MemoryResult<Episode> NullMemory::get_episode(const Uuid&, CallerToken) const {
    return std::unexpected(
        MemoryError::access_denied("null", "null", "NullMemory has no episodes"));
}

MemoryResult<std::vector<UserModelEntry>> NullMemory::user_model(CallerToken) const {
    return std::vector<UserModelEntry>{};
}

// A default report is returned as a success, since there is nothing to work through.
MemoryResult<DreamReport> NullMemory::dream_now() const {
    return DreamReport{};
}

MemoryResult<CompactionReport> NullMemory::compact(std::uint64_t) const {
    return CompactionReport{};
}

MemoryResult<void> NullMemory::record_procedure_outcome(std::string, ProcedureOutcome) const {
    return std::unexpected(nothing_stored());
}

MemoryResult<std::vector<Procedure>>
NullMemory::select_procedures(MemoryTier, std::size_t, std::uint64_t, CallerToken) const {
    return std::vector<Procedure>{};
}

// Succeeds with 0 instead of refusing; the text is discarded.
MemoryResult<std::uint64_t> NullMemory::ingest_kg(std::string) const {
    return 0;
}

// Refuses every claim, the opposite of the base version, so a caller that waits for a granted
// claim never starts a run on a memory with nothing in it.
MemoryResult<bool> NullMemory::claim_dream_run(std::chrono::seconds) const {
    return false;
}

} // namespace qorva_memory
