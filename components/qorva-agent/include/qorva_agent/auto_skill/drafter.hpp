#pragma once
// The automatic skill drafter: a user who keeps asking for the same kind of task, with the agent
// succeeding each time, gets a draft skill for it.
//
//     qorva_agent::auto_skill::StreakTracker tracker;                // threshold 3
//     if (auto streak = tracker.observe({request, "2 turn(s)", /*failed=*/false}))
//         auto drafted = drafter.draft_skill_from_streak(*streak);   // SKILL.md + manifest.json
//
// A turn is reduced to its task signature (the three longest distinctive words of the request,
// sorted); three successful turns with one signature and no failed one between them make a
// streak. The draft goes to `<data home>/skills/auto-<signature>/`, a second copy of SKILL.md to
// the drafter's directory, both with a manifest.json marked "needs_review": the catalog leaves
// them out until a person sets it false. With a session database it is also a prompt variant of
// the scorer "auto_drafter" that seeds the skill router at the next start. Request texts are
// quoted with backticks, "$" and "!" made spaces.

#include <qorva_base/clock.hpp>
#include <qorva_base/env.hpp>
#include <qorva_memory/db/tier_db.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qorva_agent::auto_skill {

inline constexpr std::string_view log_target = "qorva_agent::auto_skill";

/// Lower-cased words of letters and digits, at least two bytes, no stop word, each once; the
/// three longest (earlier first on equal length), sorted and joined with "-". Empty when none.
[[nodiscard]] std::string task_signature(std::string_view text);

struct ObservedTurn {
    std::string task;
    std::string steps; ///< "{} turn(s)"
    bool failed = false;
    friend bool operator==(const ObservedTurn&, const ObservedTurn&) = default;
};

struct TurnStreak {
    std::string signature;
    std::vector<ObservedTurn> turns; ///< oldest first
    friend bool operator==(const TurnStreak&, const TurnStreak&) = default;
};

/// Successful turns per signature; a failed turn of a signature empties its bucket. Thread-safe.
class StreakTracker {
public:
    explicit StreakTracker(std::size_t threshold = 3) : m_threshold(threshold) {}
    /// The streak `turn` completes, if any (its bucket is then emptied).
    [[nodiscard]] std::optional<TurnStreak> observe(ObservedTurn turn);

private:
    std::size_t m_threshold;
    std::mutex m_mutex;
    std::unordered_map<std::string, std::vector<ObservedTurn>> m_buckets;
};

struct DraftedSkill {
    std::string name;
    std::filesystem::path skill_md;
    std::filesystem::path manifest;
};

class SkillDrafter {
public:
    /// `dir` is the directory of auto-drafted skills; the prompt store is the session database
    /// bound in `store_slot` when a draft is recorded (none: no row). `env` and `clock` must
    /// outlive the drafter.
    SkillDrafter(std::filesystem::path dir, std::shared_ptr<const qorva_memory::db::TierDbSet> store_slot,
                 const qorva_base::Environment& env = qorva_base::process_environment(),
                 const qorva_base::Clock& clock = qorva_base::system_clock())
        : m_dir(std::move(dir)), m_store_slot(std::move(store_slot)), m_env(&env), m_clock(&clock) {}

    [[nodiscard]] const std::filesystem::path& dir() const { return m_dir; }

    /// Writes and records the draft (not registered: it waits for review); the text of the
    /// file-system error that stopped it. The second copy and the prompt-store row are best
    /// effort (a warning each).
    [[nodiscard]] std::expected<DraftedSkill, std::string> draft_skill_from_streak(const TurnStreak& streak) const;

private:
    std::filesystem::path m_dir;
    std::shared_ptr<const qorva_memory::db::TierDbSet> m_store_slot;
    const qorva_base::Environment* m_env;
    const qorva_base::Clock* m_clock;
};

/// The SKILL.md text of a streak's draft named `name`.
[[nodiscard]] std::string render_streak_draft(const std::string& name, const TurnStreak& streak);

/// `QUORVEL_HOME` when set and valid UTF-8, else the home folder joined with ".quorvel" (or
/// ".quorvel" alone without one); then "skills" and "auto".
[[nodiscard]] std::filesystem::path
drafter_dir(const qorva_base::Environment& env = qorva_base::process_environment());

} // namespace qorva_agent::auto_skill
