#pragma once
// Read-only listings of a tier database for people: the episodes of one session and the facts of
// one tier, as `--memory-show` prints them. They read rows as they are stored and check nothing
// (the caller opened the store as the system).
//
//     auto episodes = qorva_memory::episodes_of_session(*project_db, "sess-1");
//     auto facts = qorva_memory::facts_of_tier(*project_db, MemoryTier::Project);

#include <qorva_memory/db/tier_db.hpp>
#include <qorva_memory/memory.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_memory {

struct EpisodeLine {
    std::string id;
    std::string tier;
    std::int64_t ts = 0;
    std::string episode_type;
    std::string summary;
    std::string status;
    friend bool operator==(const EpisodeLine&, const EpisodeLine&) = default;
};

struct FactLine {
    std::string id;
    std::int64_t ts = 0;
    std::string subject;
    std::string predicate;
    std::string object;
    double confidence = 0.0;
    /// Not replaced by a newer fact.
    bool current = true;
    friend bool operator==(const FactLine&, const FactLine&) = default;
};

/// The episodes whose `session_id` is `session_id`, oldest first. Errors: `Db`.
[[nodiscard]] MemoryResult<std::vector<EpisodeLine>> episodes_of_session(const db::TierDb& tier_db,
                                                                         std::string_view session_id);

/// The facts of `tier` in `tier_db`, current and replaced, oldest first. Errors: `Db`.
[[nodiscard]] MemoryResult<std::vector<FactLine>> facts_of_tier(const db::TierDb& tier_db,
                                                                MemoryTier tier);

} // namespace qorva_memory
