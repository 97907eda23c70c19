#pragma once
// The session end: what the engine does after every run of the turn loop (not only when the
// program exits). `SessionEndTasks` is the engine's `SessionLifecycle`; its `session_end_tasks`
// runs these steps in order, each best-effort (a failure is logged and the next step runs):
//
//   1. the on_session_end hooks (in-process hooks, then plugin hooks), logged at debug level
//   2. memory consolidation, when the throttle grants a run
//   3. facts of the run's own text (its prompt and the model's answers), asserted with the
//      user's consent (confidence at least 0.5), and one info line saying how many were kept
//      and how to see them
//   4. with skills_lifecycle: skills curation, user-model inference and local persistence, and
//      the preferences taught to the plugins' user models
//   5. the run's own text ingested into the knowledge graph, unless QUORVEL_KG is "off"
//   6. with online_evolution: online prompt evolution
//   7. always: the session cost report as the sink's session_cost event
//
//     auto tasks = std::make_shared<SessionEndTasks>(learning, throttle);
//     engine.lifecycle = tasks;               // the turn loop calls it at every end of a run
//
// The learning steps reach their subsystems through `SessionLearning` and `PromptEvolution`; the
// defaults do the least that is safe (see each operation), and `OnlineEvolution` is the prompt
// evolution the engine uses unless another is installed.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <qorva_agent/auto_skill/drafter.hpp>
#include <qorva_agent/engine/services.hpp>
#include <qorva_base/clock.hpp>
#include <qorva_base/env.hpp>
#include <qorva_evolve/mutate/online.hpp>
#include <qorva_memory/memory.hpp>
#include <qorva_protocol/events.hpp>
#include <qorva_protocol/turn_cost.hpp>
#include <qorva_providers/provider.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_types/message.hpp>
#include <qorva_types/usage.hpp>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorva_agent::engine {

class HookSet;

/// The session-end sequence's turn record: the tool calls of one model request.
struct Trajectory {
    std::vector<qorva_types::ToolUseBlock> tool_calls;
    friend bool operator==(const Trajectory&, const Trajectory&) = default;
};

/// The most recent trajectories kept for the session end.
inline constexpr std::size_t max_trajectories = 6;

/// One fact the extractor found in a text.
struct ExtractedFact {
    std::string subject;
    std::string predicate;
    std::string object;
    float confidence = 0.0F;
    friend bool operator==(const ExtractedFact&, const ExtractedFact&) = default;
};

/// One inferred user-model entry.
using UserModelPair = std::pair<std::string, nlohmann::json>;

/// Allows one consolidation per interval. Thread-safe: the check and the update of the last run
/// time are one locked step.
class DreamThrottle {
public:
    explicit DreamThrottle(std::chrono::seconds min_interval,
                           const qorva_base::Clock& clock = qorva_base::system_clock())
        : m_interval(min_interval), m_clock(&clock) {}

    /// True (and the time recorded) when no consolidation ran yet or the interval has passed
    /// since the last one; false otherwise. This engine's own record, in memory.
    [[nodiscard]] bool try_acquire();
    /// This engine's record first, then the time `memory` keeps (`claim_dream_run`), so that
    /// every process of a project shares one interval; only this engine's record when the store
    /// cannot answer.
    [[nodiscard]] bool try_acquire(const qorva_memory::Memory& memory);

private:
    std::mutex m_mutex;
    std::chrono::seconds m_interval;
    const qorva_base::Clock* m_clock;
    std::optional<qorva_base::SteadyTime> m_last;
};

/// A user model that a plugin contributed.
class PluginUserModel {
public:
    virtual ~PluginUserModel() = default;
    [[nodiscard]] virtual std::string plugin_name() const = 0;
    [[nodiscard]] virtual std::string name() const = 0;
    /// Records one preference of `user`; the error's display text otherwise.
    [[nodiscard]] virtual std::expected<void, std::string>
    learn_preference(std::string_view user, std::string_view key, std::string_view value) = 0;
};

/// The learning services of the session end, each answered by its subsystem once that exists.
class SessionLearning {
public:
    explicit SessionLearning(const qorva_base::Environment& env = qorva_base::process_environment())
        : m_env(&env) {}
    virtual ~SessionLearning() = default;

    /// The facts the extraction patterns find in `text`, without repeats within it. Default:
    /// none (no extractor is installed).
    [[nodiscard]] virtual std::vector<ExtractedFact> extract_facts(std::string_view text) const;
    /// Whether the user consented to automatic memorising: false when QUORVEL_AUTO_MEMORIZE is
    /// "off" in any ASCII case; otherwise false only when `auto-memorize.consent` in the data
    /// home holds (trimmed, ASCII lower-cased) "no", "off", "false", "optout", "opt-out" or
    /// "disable". A missing or unreadable file consents.
    [[nodiscard]] virtual bool auto_memorize_consented() const;
    /// True unless the environment variable QUORVEL_KG, lower-cased, is "off".
    [[nodiscard]] virtual bool kg_enabled() const;
    /// The skills curation pass over `memory`; its first failing memory call's error otherwise.
    /// Default: `run_skills_curation`.
    [[nodiscard]] virtual qorva_memory::MemoryResult<void>
    curate_skills(const qorva_memory::Memory& memory) const;
    /// The user-model entries inferred from `memory` and the trajectories (oldest first).
    /// Default: none.
    [[nodiscard]] virtual std::vector<UserModelPair>
    infer_core_user_model(const qorva_memory::Memory& memory,
                          std::span<const Trajectory> trajectories) const;

protected:
    const qorva_base::Environment* m_env;
};

/// Online prompt evolution at the session end.
class PromptEvolution {
public:
    virtual ~PromptEvolution() = default;
    /// Judges the session labelled `session_label` by its trajectories and may persist an evolved
    /// prompt; never fails. Default: nothing (no evolution subsystem is installed).
    virtual void evolve(const EvolutionContext& context, std::string_view session_label,
                        std::span<const Trajectory> trajectories);
};

/// Online prompt evolution (`qorva_evolve::run_online_evolution`) over the engine's session:
/// its recorded turns, provider, model, system prompt, data home and host writer.
class OnlineEvolution final : public PromptEvolution {
public:
    using Limits = qorva_evolve::OnlineEvolutionLimits;

    OnlineEvolution() = default;
    explicit OnlineEvolution(Limits limits) : m_limits(limits) {}

    void evolve(const EvolutionContext& context, std::string_view session_label,
                std::span<const Trajectory> trajectories) override;

private:
    Limits m_limits;
};

/// The skills curation of the session end (`qorva_skills::Curator` with 0.2 and 5): archives
/// near-duplicate and persistently failing procedures of the project tier; the report is
/// dropped. Stops at the first failing memory call.
[[nodiscard]] qorva_memory::MemoryResult<void>
run_skills_curation(const qorva_memory::Memory& memory);

/// What the session end tells when its fact step kept `kept` facts (one or more): how many, and
/// how to see them (`--memory-show` with the session's id) and remove them.
[[nodiscard]] std::string kept_facts_notice(std::size_t kept, const std::optional<std::string>& session_id);

/// {"per_turn": [{"cost_usd", "model", "provider", "turn"}...], "total_cost_usd"}: keys sorted,
/// a cost that is not finite (and a total that is not) written as null.
[[nodiscard]] nlohmann::json session_cost_report(std::span<const qorva_protocol::TurnCost> costs);

/// The session-cost event of `costs`: what reading `session_cost_report` back gives.
[[nodiscard]] qorva_protocol::event::SessionCost session_cost_event(std::string_view session_id,
                                                                  std::span<const qorva_protocol::TurnCost> costs);

/// The session end as the engine's lifecycle. `stage_drafted_skill` records the run's turn
/// record (all its tool calls) while `skills_lifecycle` is on, and stages each new draft that the
/// window of the six latest shows repeated (three runs of five calls or more) as a staged
/// procedure of the project tier, announced by a "skill_drafted" trace event; `observe_skill_outcome` credits the run's picked
/// skill to the skill router (a failure for MaxTokens and MaxTurns, a success otherwise);
/// `maybe_draft_skill` feeds the run to the streak tracker and hands a completed streak to the
/// engine's skill drafter.
class SessionEndTasks : public SessionLifecycle {
public:
    /// A null `learning` gives the `SessionLearning` defaults, a null `evolution` an
    /// `OnlineEvolution`, a null `throttle` no consolidation.
    SessionEndTasks(std::shared_ptr<const SessionLearning> learning,
                    std::shared_ptr<DreamThrottle> throttle,
                    std::shared_ptr<PromptEvolution> evolution = nullptr);

    void session_end_tasks(const RunEndContext& context, std::uint64_t turns) override;
    void stage_drafted_skill(const trace::LlmCallTrace& record, const SkillStagingContext& context,
                             std::string_view message_id) override;
    void observe_skill_outcome(std::optional<std::string>& picked, SkillRouter* router,
                               StopReason reason) override;
    void maybe_draft_skill(const auto_skill::SkillDrafter* drafter, std::string_view request,
                           std::optional<std::string> skill, StopReason reason,
                           std::uint64_t turns) override;

    /// Appends a trajectory, dropping the oldest beyond `max_trajectories`.
    void push_trajectory(Trajectory trajectory);
    [[nodiscard]] std::vector<Trajectory> trajectories() const;

    /// The plugins' user models, in registration order.
    std::vector<std::shared_ptr<PluginUserModel>> plugin_user_models;

private:
    void run_hooks(const HookSet* hooks, const qorva_types::TokenUsage& usage,
                   std::uint64_t turns) const;
    void consolidate(const qorva_memory::Memory* memory) const;
    void memorize_session_facts(const RunEndContext& context) const;
    void run_skills_lifecycle(const qorva_memory::Memory* memory, const std::string& user_id,
                              std::span<const Trajectory> trajectories) const;
    void ingest_into_knowledge_graph(const RunEndContext& context) const;

    std::shared_ptr<const SessionLearning> m_learning;
    std::shared_ptr<DreamThrottle> m_throttle;
    std::shared_ptr<PromptEvolution> m_evolution;
    mutable std::mutex m_mutex;
    std::deque<Trajectory> m_trajectories;
    /// Draft signatures (tool sequence, input shape) staged or tried by this engine.
    std::set<std::pair<std::vector<std::string>, std::vector<std::vector<std::string>>>> m_staged_signatures;
    auto_skill::StreakTracker m_streaks;
};

} // namespace qorva_agent::engine
