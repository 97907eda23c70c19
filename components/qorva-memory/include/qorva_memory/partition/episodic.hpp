#pragma once
// P2, episodes: short records of something worth remembering across turns and sessions. The
// insert embeds the summary and writes one row in the database of the episode's tier (the
// global one when that tier's database is not open), whose triggers fill the full-text table,
// then appends the change record.
//
//     EpisodicPartition episodic(databases, embedder, cdc);
//     auto id = episodic.insert(episode);        // no access check: the router does that

#include <memory>
#include <qorva_base/clock.hpp>
#include <qorva_memory/cdc/cdc.hpp>
#include <qorva_memory/db/tier_db.hpp>
#include <qorva_memory/embed/hashed.hpp>
#include <qorva_memory/memory.hpp>
#include <qorva_memory/policy/access_policy.hpp>
#include <string>

namespace qorva_memory {

class EpisodicPartition {
public:
    EpisodicPartition(std::shared_ptr<const db::TierDbSet> databases,
                      std::shared_ptr<const Embedder> embedder,
                      std::shared_ptr<const CdcWriter> cdc,
                      const qorva_base::Clock& clock = qorva_base::system_clock());

    /// Stores `episode` (ts 0 becomes now); its id. Errors: `Embedding`, `Db` (a duplicate id
    /// included; no change record then), `Changelog` (the row stays).
    [[nodiscard]] MemoryResult<qorva_base::Uuid> insert(Episode episode) const;

    /// Looks the id up in the project, global and session tiers in that order, each after a read
    /// check (a refusal ends the lookup). `tier_label` receives the tier where it was found or
    /// refused, "-" when no tier had it ("episode {id} not found in any tier").
    [[nodiscard]] MemoryResult<Episode> get(const AccessPolicy& policy, const qorva_base::Uuid& id,
                                            const CallerToken& caller,
                                            std::string& tier_label) const;

private:
    std::shared_ptr<const db::TierDbSet> m_databases;
    std::shared_ptr<const Embedder> m_embedder;
    std::shared_ptr<const CdcWriter> m_cdc;
    const qorva_base::Clock* m_clock;
};

/// The compact JSON array of `facts` ("[]" when empty).
[[nodiscard]] std::string atomic_facts_json(const std::vector<std::string>& facts);
/// The strings of a JSON array; anything else (or a non-string element) gives an empty list.
[[nodiscard]] std::vector<std::string> parse_atomic_facts(std::string_view text);

} // namespace qorva_memory
