#pragma once
// The catalog's order by recorded outcomes: skills with a good record first, untried ones next,
// weak ones last, from the "skill:NAME" procedures of the memory store's project tier.
//
//     qorva_skills::prioritize_catalog(catalog, *memory);   // a failed read keeps the order
//
// A skill's rate is thompson_alpha / (alpha + beta) of its procedure (none when the sum is not
// above 0; a later procedure of the same skill replaces an earlier one). Proven (rate >= 0.5)
// sorted by rate from the highest, then untried in catalog order, then weak (rate < 0.5) from
// the lowest; equal rates keep catalog order.

#include <qorva_memory/memory.hpp>
#include <qorva_skills/registry/registry.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qorva_skills {

/// Skill name -> success rate of the "skill:" procedures among `procedures`.
[[nodiscard]] std::unordered_map<std::string, double>
skill_success_rates(const std::vector<qorva_memory::Procedure>& procedures);

/// The names in priority order.
[[nodiscard]] std::vector<std::string>
prioritized_names(const std::vector<std::string>& names, const std::unordered_map<std::string, double>& rates);

/// Reorders `catalog` by the project tier's procedures (at most max(64, catalog size), used at
/// least once). A failed read leaves it unchanged, silently.
void prioritize_catalog(std::vector<SkillSummary>& catalog, const qorva_memory::Memory& memory);

} // namespace qorva_skills
