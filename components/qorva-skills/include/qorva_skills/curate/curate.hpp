#pragma once
// Session-end skill curation: procedures of the project tier whose descriptions nearly repeat
// a better-scoring one, and active ones that keep failing, are archived (only their status
// changes; nothing is deleted).
//
//     qorva_skills::Curator curator{memory};       // 0.2 and 5, as the session end uses it
//     auto report = curator.run();
//
// Score = ln(1 + uses) × success rate (0.5 before any use), best first (stable, so equal scores
// keep the store's newest-first order). The first failing memory call ends the run.

#include <qorva_memory/memory.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qorva_skills {

struct CurationReport {
    std::vector<std::string> archived;
    std::vector<std::pair<std::string, std::string>> merged; ///< (kept, archived)
    std::vector<std::string> kept;

    friend bool operator==(const CurationReport&, const CurationReport&) = default;
};

struct Curator {
    /// Uses before the success rate counts.
    static constexpr std::int64_t min_uses = 5;

    const qorva_memory::Memory& store;
    double min_success_rate = 0.2;
    std::uint32_t duplicate_distance = 5;

    [[nodiscard]] qorva_memory::MemoryResult<CurationReport> run() const;
    /// Writes a copy with the status archived, unless it is archived or pinned already.
    [[nodiscard]] qorva_memory::MemoryResult<void>
    archive_procedure(const qorva_memory::Procedure& procedure) const;
};

} // namespace qorva_skills
