/*
 * Stands in for the session memory in engine tests. An override first adds its line to a call log
 * guarded by one mutex, then answers from the public fields, so a call that fails is logged like
 * one that succeeds. Facts and search queries are also kept whole, since their log lines leave
 * parts out. The public fields are read without the lock: a test has to fill them before another
 * thread can call in.
 */
#pragma once
// A memory that records every call as one line of text and answers from what the test set up:
// search hits per tier, procedures, a failure per operation (or per key / fact subject).

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <qorva_memory/memory.hpp>
#include <set>
#include <string>
#include <vector>

namespace qorva_agent::testing {

class RecordingMemory : public qorva_memory::Memory {
public:
    using Uuid = qorva_base::Uuid;
    template <class T> using Result = qorva_memory::MemoryResult<T>;

    /// Calls in order, e.g. "dream_now", "assert_fact user|likes|tea|0.5|project|system".
    [[nodiscard]] std::vector<std::string> calls() const {
        // Returns a copy made under the lock, so a test can compare it while another thread still
        // adds calls.
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    [[nodiscard]] std::vector<qorva_memory::Fact> facts() const {
        std::lock_guard lock(m_mutex);
        return m_facts;
    }
    [[nodiscard]] std::vector<qorva_memory::SearchQuery> queries() const {
        std::lock_guard lock(m_mutex);
        return m_queries;
    }

    // What the test sets before the calls.
    std::vector<qorva_memory::SearchHit> project_hits;
    // Answers a search of any tier other than Project.
    std::vector<qorva_memory::SearchHit> global_hits;
    // When set, it wins over project_hits. Searches of the other tiers don't look at it.
    std::optional<qorva_memory::MemoryError> project_search_error;
    std::vector<qorva_memory::Procedure> procedures;
    // Which string counts depends on the method: assert_fact looks up the fact's subject,
    // update_user_model the key, and the others that look here their own name, such as
    // "dream_now".
    std::set<std::string> failing; ///< operation names, user-model keys and fact subjects
    std::uint64_t kg_result = 0;

    // The episode is dropped and a new id is returned on each call, so a test can't predict the
    // id.
    Result<Uuid> record_episode(qorva_memory::Episode, qorva_memory::CallerToken) const override {
        note("record_episode");
        return Uuid::new_v7();
    }
    Result<Uuid> assert_fact(qorva_memory::Fact fact,
                             qorva_memory::CallerToken caller) const override {
        {
            // The fact is kept before the failure check, so facts() also holds those whose call
            // was refused. The inner scope releases the mutex before note() takes it again;
            // holding it there would deadlock, as std::mutex is not recursive.
            std::lock_guard lock(m_mutex);
            m_facts.push_back(fact);
        }
        note(fmt_fact(fact, caller));
        if (failing.contains(fact.subject)) return std::unexpected(failure());
        return fact.id;
    }
    Result<Uuid> upsert_procedure(qorva_memory::Procedure procedure,
                                  qorva_memory::CallerToken caller) const override {
        // Name, status and kind of caller go into the line; a test that cares about the rest of
        // the procedure can't see it here.
        note("upsert_procedure " + procedure.name + " " +
             std::string(qorva_memory::procedure_status_name(procedure.status)) + " " +
             std::string(caller.kind_name()));
        if (failing.contains("upsert_procedure")) return std::unexpected(failure());
        return procedure.id;
    }
    Result<std::vector<qorva_memory::Procedure>>
    list_procedures(qorva_memory::MemoryTier tier,
                    qorva_memory::CallerToken caller) const override {
        note("list_procedures " + std::string(qorva_memory::tier_name(tier)) + " " +
             std::string(caller.kind_name()));
        if (failing.contains("list_procedures")) return std::unexpected(failure());
        // The tier goes into the log line but doesn't filter: each tier gets the same list.
        return procedures;
    }
    Result<void> update_user_model(std::string key, nlohmann::json value,
                                   qorva_memory::CallerToken caller) const override {
        // dump() writes compact JSON, so a string value keeps its quotes: key "name" with value
        // "Ann" from the system gives: update_user_model name "Ann" system.
        note("update_user_model " + key + " " + value.dump() + " " +
             std::string(caller.kind_name()));
        if (failing.contains(key)) return std::unexpected(failure());
        return {};
    }
    Result<std::vector<qorva_memory::SearchHit>>
    search(qorva_memory::SearchQuery query, qorva_memory::CallerToken caller) const override {
        // The line names just the tier and the kind of caller; the full query is found through
        // queries().
        note("search " + std::string(qorva_memory::tier_name(query.tier)) + " " +
             std::string(caller.kind_name()));
        {
            std::lock_guard lock(m_mutex);
            m_queries.push_back(query);
        }
        if (query.tier == qorva_memory::MemoryTier::Project) {
            if (project_search_error) return std::unexpected(*project_search_error);
            return project_hits;
        }
        return global_hits;
    }
    Result<qorva_memory::Episode> get_episode(const Uuid&,
                                              qorva_memory::CallerToken) const override {
        note("get_episode");
        // There are no stored episodes to look up, so the answer is an error whatever the id.
        return std::unexpected(failure());
    }
    Result<std::vector<qorva_memory::UserModelEntry>>
    user_model(qorva_memory::CallerToken) const override {
        note("user_model");
        return std::vector<qorva_memory::UserModelEntry>{};
    }
    Result<qorva_memory::DreamReport> dream_now() const override {
        note("dream_now");
        if (failing.contains("dream_now")) return std::unexpected(failure());
        return qorva_memory::DreamReport{};
    }
    Result<qorva_memory::CompactionReport> compact(std::uint64_t) const override {
        note("compact");
        return qorva_memory::CompactionReport{};
    }
    Result<void> record_procedure_outcome(std::string skill_name,
                                          qorva_memory::ProcedureOutcome) const override {
        // The outcome itself is not logged, just the skill it belongs to.
        note("record_procedure_outcome " + skill_name);
        return {};
    }
    Result<std::vector<qorva_memory::Procedure>>
    select_procedures(qorva_memory::MemoryTier, std::size_t, std::uint64_t,
                      qorva_memory::CallerToken) const override {
        note("select_procedures");
        return std::vector<qorva_memory::Procedure>{};
    }
    Result<std::uint64_t> ingest_kg(std::string text) const override {
        note("ingest_kg " + text);
        if (failing.contains("ingest_kg")) return std::unexpected(failure());
        return kg_result;
    }
    Result<void> rebind_session(std::string session_key) const override {
        note("rebind_session " + session_key);
        if (failing.contains("rebind_session")) return std::unexpected(failure());
        return {};
    }

    /// The error every failing call answers: "memory DB: database is locked".
    [[nodiscard]] static qorva_memory::MemoryError failure() {
        return qorva_memory::MemoryError::db({5, "database is locked"});
    }

private:
    static std::string fmt_fact(const qorva_memory::Fact& fact,
                                const qorva_memory::CallerToken& caller) {
        // std::to_string writes six decimals and the cut keeps four characters, without rounding:
        // 0.5 becomes "0.50" and 0.999 becomes "0.99". Expected lines in tests must use this form.
        return "assert_fact " + fact.subject + "|" + fact.predicate + "|" + fact.object + "|" +
               std::to_string(fact.confidence).substr(0, 4) + "|" +
               std::string(qorva_memory::tier_name(fact.tier)) + "|" +
               std::string(caller.kind_name());
    }
    // Takes the mutex itself, so it must be called without holding it.
    void note(std::string line) const {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(std::move(line));
    }

    // The interface's methods are const, so the lock and the logs have to be mutable to record
    // from them.
    mutable std::mutex m_mutex;
    mutable std::vector<std::string> m_calls;
    mutable std::vector<qorva_memory::Fact> m_facts;
    mutable std::vector<qorva_memory::SearchQuery> m_queries;
};

} // namespace qorva_agent::testing
