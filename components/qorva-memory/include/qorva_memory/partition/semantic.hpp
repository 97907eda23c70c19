#pragma once
// P3, facts: subject–predicate–object triples, one row per assertion. A new fact about a subject
// and predicate whose current fact has another object is a contradiction: the older fact is
// superseded, or, when `QUORVEL_CONTRADICTION` is set (to anything), the confidences are
// weighed (1.2 × the new one against the older one): the new fact supersedes, coexists at 0.8 of
// its confidence, or loses and nothing is written.
//
//     SemanticPartition semantic(databases, embedder, cdc);
//     auto in_force = semantic.write_fact(fact);    // the id of the fact in force afterwards

#include <memory>
#include <qorva_base/clock.hpp>
#include <qorva_base/env.hpp>
#include <qorva_memory/cdc/cdc.hpp>
#include <qorva_memory/db/tier_db.hpp>
#include <qorva_memory/embed/hashed.hpp>
#include <qorva_memory/memory.hpp>

namespace qorva_memory {

class SemanticPartition {
public:
    SemanticPartition(std::shared_ptr<const db::TierDbSet> databases,
                      std::shared_ptr<const Embedder> embedder,
                      std::shared_ptr<const CdcWriter> cdc,
                      const qorva_base::Clock& clock = qorva_base::system_clock(),
                      const qorva_base::Environment& env = qorva_base::process_environment());

    /// Writes `fact` without an access check (see the file comment). Errors: `Embedding`, `Db`
    /// (the transaction rolled back), `Consolidation` "non-uuid prior fact id", `Changelog`.
    [[nodiscard]] MemoryResult<qorva_base::Uuid> write_fact(Fact fact) const;

private:
    std::shared_ptr<const db::TierDbSet> m_databases;
    std::shared_ptr<const Embedder> m_embedder;
    std::shared_ptr<const CdcWriter> m_cdc;
    const qorva_base::Clock* m_clock;
    const qorva_base::Environment* m_env;
};

} // namespace qorva_memory
