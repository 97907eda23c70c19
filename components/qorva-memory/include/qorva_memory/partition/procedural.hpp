#pragma once
// P4, procedures: named ways of doing something (a skill, a mined tool sequence, a crystallised
// pattern) with a lifecycle status and Thompson-sampling counts of their successes and failures.
//
//     ProceduralPartition procedural(databases, cdc);
//     (void)procedural.record_outcome("deploy", true);    // skill:deploy, created on first use
//     auto ranked = qorva_memory::thompson_rank(*procedural.query(MemoryTier::Project), 3, rng);

#include <memory>
#include <qorva_base/clock.hpp>
#include <qorva_memory/cdc/cdc.hpp>
#include <qorva_memory/db/tier_db.hpp>
#include <qorva_memory/memory.hpp>
#include <random>
#include <string_view>
#include <vector>

namespace qorva_memory {

class ProceduralPartition {
public:
    ProceduralPartition(std::shared_ptr<const db::TierDbSet> databases,
                        std::shared_ptr<const CdcWriter> cdc,
                        const qorva_base::Clock& clock = qorva_base::system_clock());

    /// The tier's procedures, newest first. Errors: `Db`, also for a row whose id, tier or
    /// status does not read back.
    [[nodiscard]] MemoryResult<std::vector<Procedure>> query(MemoryTier tier) const;
    /// Inserts or replaces (same id); ts 0 becomes now; appends the insert record.
    [[nodiscard]] MemoryResult<qorva_base::Uuid> insert(Procedure procedure) const;
    /// Counts one outcome of the skill's procedure "skill:<skill>" in the project tier, creating
    /// it (active, "skill_telemetry") on first use, and appends the use record.
    [[nodiscard]] MemoryResult<void> record_outcome(std::string_view skill, bool succeeded) const;

private:
    std::shared_ptr<const db::TierDbSet> m_databases;
    std::shared_ptr<const CdcWriter> m_cdc;
    const qorva_base::Clock* m_clock;
};

/// A generator seeded from the system's random source, one per call of a ranking.
[[nodiscard]] std::mt19937_64 seeded_generator();
/// One draw from Beta(alpha, beta); 0.5 when either shape is not greater than 0 (NaN included).
[[nodiscard]] double sample_beta(std::mt19937_64& rng, double alpha, double beta);
/// One draw per procedure in list order, highest first (stable), at most `limit`.
[[nodiscard]] std::vector<Procedure> thompson_rank(std::vector<Procedure> procedures,
                                                   std::size_t limit, std::mt19937_64& rng);

} // namespace qorva_memory
