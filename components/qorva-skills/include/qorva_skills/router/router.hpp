#pragma once
// The per-turn skill router: Thompson sampling over per-skill success and failure counts (the
// dispatch scorer keyed by skill name), with a "@@skill=NAME" marker in the message that forces
// the pick.
//
//     qorva_skills::SkillRouter router;              // seeded from the system's random source
//     router.seed_by_rank(catalog_names);            // first quarter 3 successes, then 2, 1, 0
//     auto pick = qorva_skills::route_skill(router, message, catalog_names);
//     if (pick) hint(*pick); else log(pick.error().display());
//     qorva_skills::record_skill_outcome(router, *pick, qorva_skills::SkillOutcome::Success);
//
// The router has no lock of its own: the engine holds it behind a mutex for a pick or a credit.

#include <qorva_dispatch/scorer.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qorva_skills {

class RouterError {
public:
    enum class Kind { NoCandidates, Declined, Internal };

    [[nodiscard]] static RouterError no_candidates() { return {Kind::NoCandidates, {}}; }
    [[nodiscard]] static RouterError declined(std::string reason) {
        return {Kind::Declined, std::move(reason)};
    }
    [[nodiscard]] static RouterError internal(std::string text) {
        return {Kind::Internal, std::move(text)};
    }

    [[nodiscard]] Kind kind() const { return m_kind; }
    /// "router has no candidates available for input", "router declined to pick (e.g. all
    /// candidates disqualified): …" or "router internal error: …".
    [[nodiscard]] std::string display() const;
    friend bool operator==(const RouterError&, const RouterError&) = default;

private:
    RouterError(Kind kind, std::string detail) : m_kind(kind), m_detail(std::move(detail)) {}
    Kind m_kind;
    std::string m_detail;
};

using SkillCounts = qorva_dispatch::Counts;

/// How a routed turn went. Other values change nothing.
enum class SkillOutcome : std::uint8_t { Success = 0, Failure = 1, Neutral = 2 };

class SkillRouter {
public:
    /// An empty table and a ChaCha12 stream keyed with 32 bytes of the system's random source.
    SkillRouter();
    /// A fixed key, for reproducible tests.
    explicit SkillRouter(const std::array<std::uint8_t, 32>& key);

    /// Prior successes for names not in the table yet; weight 0 is skipped. Names written.
    std::size_t seed_weights(const std::vector<std::pair<std::string, std::uint64_t>>& seeds);
    /// By catalog position: first quarter (3, 0), second (2, 0), third (1, 0), last none.
    void seed_by_rank(const std::vector<std::string>& names);

    [[nodiscard]] SkillCounts counts(std::string_view name) const;
    [[nodiscard]] const qorva_dispatch::Scorer<std::string>::Table& statistics() const {
        return m_scorer.table();
    }
    qorva_dispatch::Scorer<std::string>::Table& statistics() { return m_scorer.table(); }
    [[nodiscard]] qorva_dispatch::Scorer<std::string>& scorer() { return m_scorer; }

    /// A uniform number in the open interval (0, 1).
    double next_open01();
    /// A Beta(alpha, beta) variate (Cheng's BB and BC).
    double sample_beta(double alpha, double beta);

private:
    qorva_dispatch::Scorer<std::string> m_scorer;
};

/// The marker's name when it names a candidate exactly, else the candidate with the highest
/// Beta(successes + 1, failures + 1) draw (the earlier one on a tie).
[[nodiscard]] std::expected<std::string, RouterError>
route_skill(SkillRouter& router, std::string_view message,
            const std::vector<std::string>& candidates);

/// Counts one routed turn's outcome for `name` (added with 0 and 0 first when missing).
void record_skill_outcome(SkillRouter& router, std::string_view name, SkillOutcome outcome);

} // namespace qorva_skills
