/*
 * Stands in for the memory store by answering from a plain list. The four procedure operations
 * first note their call, then look into `failing`, and only then answer, so a call made to fail
 * still shows up in calls(). The remaining operations leave no line and return a fixed error or an
 * empty result. One mutex guards the noted calls and the methods' access to the list, but the two
 * public fields can be reached without it, so tests should fill them before other threads use the
 * object.
 */
#pragma once
// A memory for the skill tests: procedures kept in a list, every call noted as a line
// ("record_procedure_outcome lint success"), and chosen operations failing with an I/O error.

#include <qorva_memory/memory.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace qorva_skills::testing {

class ProcedureMemory final : public qorva_memory::Memory {
public:
    template <class T> using Result = qorva_memory::MemoryResult<T>;

    std::vector<qorva_memory::Procedure> procedures; ///< newest first, as the store lists them
    // Takes the method names as spelled, such as "select_procedures". Only the four noted
    // operations look here; any other name has no effect.
    std::set<std::string> failing;                   ///< operation names that fail

    [[nodiscard]] std::vector<std::string> calls() const {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    /// Waits until `count` calls were made (or 10 s passed); the calls so far.
    std::vector<std::string> wait_for_calls(std::size_t count) const {
        std::unique_lock lock(m_mutex);
        // Waiting releases the mutex, so other threads can note their calls meanwhile. On a
        // timeout fewer than `count` lines come back, so the caller still has to check what it
        // got.
        m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_calls.size() >= count; });
        return m_calls;
    }

    Result<qorva_base::Uuid> upsert_procedure(qorva_memory::Procedure p,
                                              qorva_memory::CallerToken) const override {
        // note() takes the mutex itself and std::mutex is not recursive, so it must run before
        // this method takes its own lock.
        note("upsert_procedure " + p.name + " " +
             std::string(qorva_memory::procedure_status_name(p.status)));
        if (failing.contains("upsert_procedure")) return std::unexpected(failure());
        std::lock_guard lock(m_mutex);
        // The interface makes this method const, while `procedures` is an ordinary field for tests
        // to fill. Writing through the cast is defined only as long as the object itself was not
        // declared const.
        auto& stored = const_cast<std::vector<qorva_memory::Procedure>&>(procedures);
        auto it = std::find_if(stored.begin(), stored.end(), [&](const auto& q) { return q.id == p.id; });
        // A known id is replaced where it stands; a new one goes to the front, which keeps the
        // list newest first.
        if (it != stored.end()) *it = p;
        else stored.insert(stored.begin(), p);
        return p.id;
    }
    Result<std::vector<qorva_memory::Procedure>> list_procedures(qorva_memory::MemoryTier tier,
                                                                 qorva_memory::CallerToken) const override {
        note("list_procedures " + std::string(qorva_memory::tier_name(tier)));
        if (failing.contains("list_procedures")) return std::unexpected(failure());
        std::lock_guard lock(m_mutex);
        // The tier appears only in the noted line; the whole list is copied out whichever tier is
        // asked for.
        return procedures;
    }
    Result<void> record_procedure_outcome(std::string skill,
                                          qorva_memory::ProcedureOutcome outcome) const override {
        // Only the line is kept: alpha and beta of the stored procedures do not change, so a test
        // that needs real counts has to use a real store.
        note("record_procedure_outcome " + skill + " " +
             (outcome == qorva_memory::ProcedureOutcome::Success ? "success" : "failure"));
        if (failing.contains("record_procedure_outcome")) return std::unexpected(failure());
        return {};
    }

    Result<qorva_base::Uuid> record_episode(qorva_memory::Episode, qorva_memory::CallerToken) const override {
        // Fails whatever `failing` holds, as do the other operations that these lines answer with
        // failure().
        return std::unexpected(failure());
    }
    Result<qorva_base::Uuid> assert_fact(qorva_memory::Fact, qorva_memory::CallerToken) const override {
        return std::unexpected(failure());
    }
    Result<void> update_user_model(std::string, nlohmann::json, qorva_memory::CallerToken) const override {
        return std::unexpected(failure());
    }
    Result<std::vector<qorva_memory::SearchHit>> search(qorva_memory::SearchQuery,
                                                        qorva_memory::CallerToken) const override {
        return std::vector<qorva_memory::SearchHit>{};
    }
    Result<qorva_memory::Episode> get_episode(const qorva_base::Uuid&, qorva_memory::CallerToken) const override {
        return std::unexpected(failure());
    }
    Result<std::vector<qorva_memory::UserModelEntry>> user_model(qorva_memory::CallerToken) const override {
        return std::vector<qorva_memory::UserModelEntry>{};
    }
    Result<qorva_memory::DreamReport> dream_now() const override { return qorva_memory::DreamReport{}; }
    Result<qorva_memory::CompactionReport> compact(std::uint64_t) const override {
        return qorva_memory::CompactionReport{};
    }
    Result<std::vector<qorva_memory::Procedure>> select_procedures(qorva_memory::MemoryTier, std::size_t,
                                                                   std::uint64_t,
                                                                   qorva_memory::CallerToken) const override {
        // The tier and both limits are ignored, so the caller gets the complete list in its stored
        // order.
        note("select_procedures");
        if (failing.contains("select_procedures")) return std::unexpected(failure());
        std::lock_guard lock(m_mutex);
        return procedures;
    }
    Result<std::uint64_t> ingest_kg(std::string) const override { return 0; }

    // The same error serves chosen failures and unsupported operations, so its text does not tell
    // which one happened.
    static qorva_memory::MemoryError failure() { return qorva_memory::MemoryError::io("disk full"); }

private:
    void note(std::string line) const {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(std::move(line));
        // Each new line wakes the waiters, which count again under the mutex and go back to sleep
        // if there are still too few.
        m_cv.notify_all();
    }
    // These three are mutable because the overridden operations are const yet have to lock and
    // record.
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    mutable std::vector<std::string> m_calls;
};

} // namespace qorva_skills::testing
