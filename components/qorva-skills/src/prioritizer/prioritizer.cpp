/*
 * Reorders the skill catalog by how well each skill has worked, using the procedures stored in
 * memory. Skills with a success rate of 0.5 or more come first, those without a rate next, and
 * those below 0.5 last.
 */
#include <qorva_skills/prioritizer/prioritizer.hpp>

#include <algorithm>

namespace qorva_skills {
namespace {

constexpr std::string_view skill_prefix = "skill:";
constexpr std::size_t min_procedure_limit = 64;

} // namespace

// The rate is alpha / (alpha + beta): 3 and 1 give 0.75. Names lose their "skill:" prefix so that
// they match the catalog, and if a name occurs twice the later procedure wins.
std::unordered_map<std::string, double> skill_success_rates(const std::vector<qorva_memory::Procedure>& procedures) {
    std::unordered_map<std::string, double> rates;
    for (const auto& procedure : procedures) {
        if (!procedure.name.starts_with(skill_prefix)) continue;
        const double sum = procedure.thompson_alpha + procedure.thompson_beta;
        // Written as a negation so that NaN is skipped along with zero and negative sums, which
        // keeps the division meaningful.
        if (!(sum > 0.0)) continue;
        rates[procedure.name.substr(skill_prefix.size())] = procedure.thompson_alpha / sum;
    }
    return rates;
}

std::vector<std::string> prioritized_names(const std::vector<std::string>& names,
                                           const std::unordered_map<std::string, double>& rates) {
    std::vector<std::pair<std::string, double>> proven, weak;
    std::vector<std::string> untried;
    for (const auto& name : names) {
        auto it = rates.find(name);
        if (it == rates.end()) untried.push_back(name);
        else if (it->second >= 0.5) proven.emplace_back(name, it->second);
        else weak.emplace_back(name, it->second);
    }
    // A stable sort leaves skills with equal rates in catalog order.
    std::stable_sort(proven.begin(), proven.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::stable_sort(weak.begin(), weak.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    std::vector<std::string> order;
    order.reserve(names.size());
    for (auto& [name, rate] : proven) order.push_back(std::move(name));
    for (auto& name : untried) order.push_back(std::move(name));
    for (auto& [name, rate] : weak) order.push_back(std::move(name));
    return order;
}

void prioritize_catalog(std::vector<SkillSummary>& catalog, const qorva_memory::Memory& memory) {
    std::vector<std::string> names;
    names.reserve(catalog.size());
    for (const auto& skill : catalog) names.push_back(skill.name);
    auto procedures = memory.select_procedures(qorva_memory::MemoryTier::Project,
                                               std::max(min_procedure_limit, names.size()), 1,
                                               qorva_memory::CallerToken::system());
    // Without the stored procedures the catalog keeps its order.
    if (!procedures) return;
    const auto order = prioritized_names(names, skill_success_rates(*procedures));
    std::unordered_map<std::string, std::size_t> position;
    // A repeated name keeps its first position. Every catalog name is in order, so the at() calls
    // in the comparison below always find their key.
    for (std::size_t i = 0; i < order.size(); ++i) position.try_emplace(order[i], i);
    std::stable_sort(catalog.begin(), catalog.end(), [&](const SkillSummary& a, const SkillSummary& b) {
        return position.at(a.name) < position.at(b.name);
    });
}

} // namespace qorva_skills
