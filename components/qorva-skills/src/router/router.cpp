/*
 * Picks one skill name for a message and keeps the counts that steer later picks. route_skill
 * obeys a marker written in the message when it names a candidate, and otherwise hands the
 * candidates to the router's scorer. record_skill_outcome adds the result of a run to the success
 * or failure count. The two seeding methods write starting counts into the scorer's table and
 * leave names already there alone, so seeding cannot wipe earlier counts.
 */
#include <qorva_skills/router/router.hpp>

#include <qorva_base/text.hpp>

#include <algorithm>
#include <unordered_set>

namespace qorva_skills {

std::string RouterError::display() const {
    switch (m_kind) {
    case Kind::NoCandidates: return "router has no candidates available for input";
    case Kind::Declined:
        return "router declined to pick (e.g. all candidates disqualified): " + m_detail;
    case Kind::Internal: return "router internal error: " + m_detail;
    }
    return {};
}

SkillRouter::SkillRouter() = default;

SkillRouter::SkillRouter(const std::array<std::uint8_t, 32>& key) : m_scorer(key) {}

double SkillRouter::next_open01() { return m_scorer.generator().open01(); }

double SkillRouter::sample_beta(double alpha, double beta) {
    return qorva_dispatch::sample_beta(m_scorer.generator(), alpha, beta);
}

// Names are checked against a snapshot taken before the loop, so a name repeated in the seeds is
// written again and counted again: {a,2},{a,5} on an empty table leaves a at 5 and returns 2. A
// zero weight creates no entry.
std::size_t SkillRouter::seed_weights(
    const std::vector<std::pair<std::string, std::uint64_t>>& seeds) {
    auto& table = m_scorer.table();
    std::unordered_set<std::string> before;
    for (const auto& [name, counts] : table) before.insert(name);
    std::size_t written = 0;
    for (const auto& [name, weight] : seeds) {
        if (weight == 0 || before.contains(name)) continue;
        table[name] = {weight, 0};
        ++written;
    }
    return written;
}

// Earlier names get more starting successes, cut at integer quarters of the list. With 8 names,
// the first two get 3, the next two 2, the next two 1 and the last two no entry; a single name
// gets none, since every cut is then 0.
void SkillRouter::seed_by_rank(const std::vector<std::string>& names) {
    auto& table = m_scorer.table();
    std::unordered_set<std::string> handled;
    for (const auto& [name, counts] : table) handled.insert(name);
    const std::size_t n = names.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (!handled.insert(names[i]).second) continue;
        if (i < n / 4) table[names[i]] = {3, 0};
        else if (i < n / 2) table[names[i]] = {2, 0};
        else if (i < 3 * n / 4) table[names[i]] = {1, 0};
    }
}

SkillCounts SkillRouter::counts(std::string_view name) const {
    return m_scorer.counts(std::string(name));
}

std::expected<std::string, RouterError> route_skill(SkillRouter& router, std::string_view message,
                                                    const std::vector<std::string>& candidates) {
    constexpr std::string_view marker = "@@skill=";
    // The lowered copy serves only to find the marker in any letter case. Its offsets are used on
    // the original message, which needs both to have the same byte length, and the name keeps its
    // own case.
    const std::string lowered = qorva_base::to_ascii_lowercase(message);
    if (const std::size_t at = lowered.find(marker); at != std::string::npos) {
        std::size_t end = at + marker.size();
        while (end < message.size()) {
            const char c = message[end];
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) break;
            ++end;
        }
        const std::string_view name = message.substr(at + marker.size(), end - at - marker.size());
        // A marked name that is not a candidate is ignored and the scorer decides; only the first
        // marker is looked at.
        if (!name.empty() && std::find(candidates.begin(), candidates.end(), name) != candidates.end())
            return std::string(name);
    }
    auto chosen = router.scorer().choose(candidates);
    if (!chosen) return std::unexpected(RouterError::no_candidates());
    return *std::move(chosen);
}

void record_skill_outcome(SkillRouter& router, std::string_view name, SkillOutcome outcome) {
    auto& counts = router.statistics()[std::string(name)];
    if (outcome == SkillOutcome::Success) ++counts.successes;
    else if (outcome == SkillOutcome::Failure) ++counts.failures;
}

} // namespace qorva_skills
