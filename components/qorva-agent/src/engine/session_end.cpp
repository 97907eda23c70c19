#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <qorva_agent/engine/engine.hpp>
#include <qorva_agent/engine/hooks.hpp>
#include <qorva_agent/engine/session_end.hpp>
#include <qorva_agent/auto_skill/drafter.hpp>
#include <qorva_base/fs.hpp>
#include <qorva_base/ids.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/text.hpp>
#include <qorva_skills/curate/curate.hpp>
#include <qorva_skills/draft/draft.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_config/paths.hpp>
#include <qorva_json/writer.hpp>
#include <qorva_memory/index/index.hpp>
#include <qorva_memory/kg/schema.hpp>
#include <qorva_memory/router/router.hpp>

namespace qorva_agent::engine {

namespace {

constexpr std::string_view hooks_target = "qorva_agent::hooks";
constexpr std::string_view memory_target = "qorva_agent::memory";
constexpr std::string_view skills_target = "qorva_agent::skills_lifecycle";
constexpr std::string_view engine_target = "qorva_agent::engine";

/// A run that ran out of tokens or turns failed; every other end is a success.
bool run_failed(StopReason reason) {
    return reason == StopReason::MaxTokens || reason == StopReason::MaxTurns;
}

constexpr float min_fact_confidence = 0.5F;

std::int64_t unix_seconds_now(const qorva_base::Clock& clock) {
    const auto since = clock.now_system().time_since_epoch();
    if (since.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

/// The run's own texts, in conversation order: the user's prompt (a text block unless blank),
/// then every text block of the model's answers in the messages the run added. What the program
/// put in itself (the recall, a compaction's summary, the notes beside tool results) is none of
/// them, nor are the earlier runs of a resumed conversation, learned from when they ran.
std::vector<std::string_view> run_texts(const RunEndContext& context) {
    std::vector<std::string_view> texts;
    if (!qorva_base::trim(context.run_prompt).empty()) texts.push_back(context.run_prompt);
    for (const auto& message : context.run_messages) {
        if (message.role != qorva_types::Role::Assistant) continue;
        for (const auto& block : message.content) {
            if (const auto* text = std::get_if<qorva_types::TextBlock>(&block))
                texts.push_back(text->text);
        }
    }
    return texts;
}

/// What a plugin user model is given for a value: a string's own text, anything else as compact
/// JSON.
std::string preference_text(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    return qorva_json::to_compact(value);
}

/// What the fact step kept is told where the run is shown (a line on the terminal, an info
/// event for a host): memory that recalls itself as "facts you stored" must never fill up
/// unseen.
void tell_kept_facts(const RunEndContext& context, std::size_t kept) {
    if (kept == 0) return;
    context.sink.emit(qorva_protocol::event::Info{.message = kept_facts_notice(kept, context.session_id)});
}

} // namespace

// --- throttle, defaults --------------------------------------------------------------------------

bool DreamThrottle::try_acquire() {
    std::lock_guard lock(m_mutex);
    const auto now = m_clock->now_steady();
    if (m_last && now - *m_last < m_interval) return false;
    m_last = now;
    return true;
}

bool DreamThrottle::try_acquire(const qorva_memory::Memory& memory) {
    std::lock_guard lock(m_mutex);
    const auto now = m_clock->now_steady();
    if (m_last && now - *m_last < m_interval) return false;
    if (auto claimed = memory.claim_dream_run(m_interval); !claimed) {
        // A read-only session's project keeps no record of it: this engine's own is the one.
        if (!qorva_memory::db::is_project_read_only(claimed.error()))
            QLOG_WARN(memory_target, "dream throttle: the store could not say when it last dreamed; "
                                 "using this engine's own record",
                  {{"error", claimed.error().display()}});
    } else if (!*claimed) {
        return false;
    }
    m_last = now;
    return true;
}

std::vector<ExtractedFact> SessionLearning::extract_facts(std::string_view) const {
    return {};
}

bool SessionLearning::auto_memorize_consented() const {
    return qorva_memory::auto_memorize_consented(*m_env);
}

bool SessionLearning::kg_enabled() const {
    return qorva_memory::kg_enabled(*m_env);
}

qorva_memory::MemoryResult<void>
SessionLearning::curate_skills(const qorva_memory::Memory& memory) const {
    return run_skills_curation(memory);
}

qorva_memory::MemoryResult<void> run_skills_curation(const qorva_memory::Memory& memory) {
    auto report = qorva_skills::Curator{memory}.run();
    if (!report) return std::unexpected(std::move(report.error()));
    return {};
}

std::vector<UserModelPair>
SessionLearning::infer_core_user_model(const qorva_memory::Memory&,
                                       std::span<const Trajectory>) const {
    return {};
}

void PromptEvolution::evolve(const EvolutionContext&, std::string_view,
                             std::span<const Trajectory>) {}

std::string kept_facts_notice(std::size_t kept, const std::optional<std::string>& session_id) {
    return fmt::format("memory: kept {} {} from this run in the project memory; `quorvel-core --memory-show {}` "
                       "lists them, and the README's \"Inspecting and removing memory\" says how to remove them",
                       kept, kept == 1 ? "fact" : "facts", session_id.value_or("<session-id>"));
}

nlohmann::json session_cost_report(std::span<const qorva_protocol::TurnCost> costs) {
    auto number_or_null = [](double value) {
        return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr);
    };
    nlohmann::json per_turn = nlohmann::json::array();
    double total = 0.0;
    for (const auto& cost : costs) {
        nlohmann::json entry{{"cost_usd", number_or_null(cost.cost_usd)},
                             {"model", cost.model},
                             {"provider", cost.provider},
                             {"turn", cost.turn}};
        if (cost.priced) entry["priced"] = *cost.priced;
        per_turn.push_back(std::move(entry));
        total += cost.cost_usd;
    }
    return {{"per_turn", std::move(per_turn)}, {"total_cost_usd", number_or_null(total)}};
}

qorva_protocol::event::SessionCost session_cost_event(std::string_view session_id,
                                                     std::span<const qorva_protocol::TurnCost> costs) {
    // Every run of a session reports the whole session's costs: built from them directly, not
    // through the report's JSON, so that a long session's run end stays cheap. A cost that is no
    // number takes the report's road, whose null form decides what such a cost becomes.
    double total = 0.0;
    for (const auto& cost : costs) total += cost.cost_usd;
    if (!std::isfinite(total))
        return qorva_protocol::session_cost_from_report(session_id, session_cost_report(costs));
    qorva_protocol::event::SessionCost event;
    event.session_id = std::string(session_id);
    event.total_cost_usd = total;
    event.per_turn.assign(costs.begin(), costs.end());
    return event;
}

// --- the sequence
// ----------------------------------------------------------------------------------

SessionEndTasks::SessionEndTasks(std::shared_ptr<const SessionLearning> learning,
                                 std::shared_ptr<DreamThrottle> throttle,
                                 std::shared_ptr<PromptEvolution> evolution)
    : m_learning(learning ? std::move(learning) : std::make_shared<const SessionLearning>()),
      m_throttle(std::move(throttle)),
      m_evolution(evolution ? std::move(evolution) : std::make_shared<OnlineEvolution>()) {}

void SessionEndTasks::push_trajectory(Trajectory trajectory) {
    std::lock_guard lock(m_mutex);
    m_trajectories.push_back(std::move(trajectory));
    while (m_trajectories.size() > max_trajectories)
        m_trajectories.pop_front();
}

std::vector<Trajectory> SessionEndTasks::trajectories() const {
    std::lock_guard lock(m_mutex);
    return {m_trajectories.begin(), m_trajectories.end()};
}

void SessionEndTasks::stage_drafted_skill(const trace::LlmCallTrace& record,
                                          const SkillStagingContext& context,
                                          std::string_view message_id) {
    if (!context.skills_lifecycle) return;
    Trajectory trajectory;
    for (const auto& call : record.tool_calls)
        trajectory.tool_calls.push_back(
            qorva_types::ToolUseBlock{call.call_id, call.tool_name, call.input, {}});
    push_trajectory(std::move(trajectory));

    std::vector<qorva_skills::RecordedTurn> turns;
    for (const auto& kept : trajectories()) {
        qorva_skills::RecordedTurn turn;
        for (const auto& call : kept.tool_calls) turn.tool_calls.push_back({call.name, call.input});
        turns.push_back(std::move(turn));
    }
    for (const auto& draft : qorva_skills::draft_skill({.min_repeats = 3, .min_tool_calls = 5}, turns)) {
        {
            // A signature is tried once per engine, whatever became of the try.
            std::lock_guard lock(m_mutex);
            if (!m_staged_signatures.emplace(draft.tool_sequence, draft.input_shape).second) continue;
        }
        qorva_memory::Procedure procedure;
        procedure.id = qorva_skills::skill_draft_id(draft);
        // A draft staged in an earlier session (perhaps promoted since) keeps its status and
        // counters: staging it again would reset them.
        auto known = context.memory->list_procedures(qorva_memory::MemoryTier::Project,
                                                     qorva_memory::CallerToken::system());
        if (!known) {
            QLOG_WARN(skills_target, "W9.1 T10b: failed to stage drafted skill; continuing",
                      {{"error", known.error().display()}, {"candidate", draft.name}});
            continue;
        }
        if (std::ranges::any_of(*known, [&](const qorva_memory::Procedure& p) { return p.id == procedure.id; }))
            continue;
        procedure.tier = qorva_memory::MemoryTier::Project;
        procedure.ts = unix_seconds_now(context.clock);
        procedure.name = draft.name;
        procedure.description = draft.description;
        procedure.artifact = qorva_skills::render_skill_draft(draft);
        procedure.status = qorva_memory::ProcedureStatus::Staged;
        procedure.created_by = "main-agent-f10";
        procedure.thompson_alpha = 1.0;
        procedure.thompson_beta = 1.0;
        if (auto staged = context.memory->upsert_procedure(std::move(procedure),
                                                           qorva_memory::CallerToken::system());
            !staged) {
            if (qorva_memory::db::is_project_read_only(staged.error())) return; // nothing is staged in it
            QLOG_WARN(skills_target, "W9.1 T10b: failed to stage drafted skill; continuing",
                      {{"error", staged.error().display()}, {"candidate", draft.name}});
            continue;
        }
        context.sink.emit(qorva_protocol::event::TraceEvent{
            .msg_id = std::string(message_id), .trace = qorva_skills::skill_drafted_event(draft)});
    }
}

void SessionEndTasks::observe_skill_outcome(std::optional<std::string>& picked, SkillRouter* router,
                                            StopReason reason) {
    auto skill = std::exchange(picked, std::nullopt);
    if (!skill || router == nullptr) return;
    const bool succeeded = !run_failed(reason);
    router->record_outcome(*skill, succeeded);
    QLOG_DEBUG(engine_target, "skill_router: observed turn outcome",
               {{"skill", *skill},
                {"stop_reason", std::string(to_string(reason))},
                {"outcome", std::string(succeeded ? "Success" : "Failure")}});
}

void SessionEndTasks::maybe_draft_skill(const auto_skill::SkillDrafter* drafter,
                                        std::string_view request, std::optional<std::string>,
                                        StopReason reason, std::uint64_t turns) {
    auto streak = m_streaks.observe({std::string(request), fmt::format("{} turn(s)", turns), run_failed(reason)});
    if (!streak) return;
    const std::size_t evidence = streak->turns.size();
    if (drafter == nullptr) {
        QLOG_DEBUG(auto_skill::log_target, "bucket triggered but no SkillDrafter installed; skipping draft",
                   {{"signature", streak->signature}, {"evidence", evidence}});
        return;
    }
    auto drafted = drafter->draft_skill_from_streak(*streak);
    if (!drafted) {
        QLOG_WARN(auto_skill::log_target, "skill draft failed; trajectories discarded",
                  {{"error", drafted.error()}, {"signature", streak->signature}});
        return;
    }
    QLOG_INFO(auto_skill::log_target, "auto-drafted skill from observed-turn streak",
              {{"name", drafted->name},
               {"evidence", evidence},
               {"md", qorva_base::to_utf8_lossy(drafted->skill_md.native())}});
}

void SessionEndTasks::session_end_tasks(const RunEndContext& context, std::uint64_t turns) {
    run_hooks(context.hooks, context.usage, turns);
    // The learning below checks its access at every step: one commit of the audit log for all of them.
    const qorva_memory::AuditRowsHeld audit_rows(context.memory);
    consolidate(context.memory);
    memorize_session_facts(context);
    const std::vector<Trajectory> recent = trajectories();
    if (context.skills_lifecycle) run_skills_lifecycle(context.memory, context.user_id, recent);
    ingest_into_knowledge_graph(context);
    if (context.online_evolution)
        m_evolution->evolve(context.evolution, context.session_id.value_or("unknown"), recent);
    context.sink.emit(session_cost_event(context.session_id.value_or(""), context.turn_costs));
}

void SessionEndTasks::run_hooks(const HookSet* hooks, const qorva_types::TokenUsage& usage,
                                std::uint64_t turns) const {
    if (hooks == nullptr) return;
    const SessionEndContext context{turns, usage.input_tokens, usage.output_tokens};
    // Nothing can be blocked, injected or switched any more: every outcome but Continue is
    // refused and only leaves a line in the debug log.
    for (const auto& hook : hooks->hooks) {
        const HookOutcome outcome = hook->on_session_end(context);
        if (std::holds_alternative<HookOutcome::Continue>(outcome.value)) continue;
        QLOG_DEBUG(hooks_target,
                   fmt::format("[hook:{}] Discriminant({}) ignored on on_session_end (session is terminating)",
                               hook->name(), outcome.value.index()));
    }
    // The plugin hooks' notices are logged as they are made: logging the returned lines again
    // would show every plugin hook firing twice.
    (void)fire_plugin_hooks(*hooks, HookEvent::OnSessionEnd, fmt::format("(turns: {})", turns));
}

void SessionEndTasks::consolidate(const qorva_memory::Memory* memory) const {
    if (memory == nullptr || !m_throttle || !m_throttle->try_acquire(*memory)) return;
    if (auto report = memory->dream_now(); !report) {
        QLOG_WARN(memory_target, "M3.1: dream_now() failed at session_end; continuing",
                  {{"error", report.error().display()}});
    }
}

void SessionEndTasks::memorize_session_facts(const RunEndContext& context) const {
    const qorva_memory::Memory* memory = context.memory;
    const qorva_base::Clock& clock = context.clock;
    std::vector<ExtractedFact> found;
    for (std::string_view text : run_texts(context)) {
        for (auto& fact : m_learning->extract_facts(text))
            found.push_back(std::move(fact));
    }
    if (!m_learning->auto_memorize_consented() || memory == nullptr) return;
    std::size_t kept = 0;
    // Told once the step is over, whichever way it ends.
    const auto tell = [&] { tell_kept_facts(context, kept); };
    for (const auto& extracted : found) {
        // A confidence that is not a number fails the comparison and is dropped with the weak.
        if (!(extracted.confidence >= min_fact_confidence)) continue;
        qorva_memory::Fact fact;
        fact.id = qorva_base::Uuid::new_v7(clock);
        fact.tier = qorva_memory::MemoryTier::Project;
        fact.ts = unix_seconds_now(clock);
        fact.subject = extracted.subject;
        fact.predicate = extracted.predicate;
        fact.object = extracted.object;
        fact.confidence = static_cast<double>(extracted.confidence);
        if (auto asserted =
                memory->assert_fact(std::move(fact), qorva_memory::CallerToken::system());
            !asserted) {
            if (qorva_memory::db::is_project_read_only(asserted.error())) return tell(); // a read-only session
            QLOG_WARN(memory_target, "W3: assert_fact() failed at session_end; continuing",
                      {{"error", asserted.error().display()}});
        } else {
            ++kept;
        }
    }
    tell();
}

void SessionEndTasks::run_skills_lifecycle(const qorva_memory::Memory* memory_handle,
                                           const std::string& user_id,
                                           std::span<const Trajectory> recent) const {
    if (memory_handle == nullptr) return;
    const qorva_memory::Memory& memory = *memory_handle;
    if (auto curated = m_learning->curate_skills(memory); !curated) {
        QLOG_WARN(skills_target, "W3 (B.1): Curator.run() failed at session_end; continuing",
                  {{"error", curated.error().display()}});
    }

    const std::vector<UserModelPair> pairs = m_learning->infer_core_user_model(memory, recent);
    for (const auto& [key, value] : pairs) {
        if (auto updated =
                memory.update_user_model(key, value, qorva_memory::CallerToken::system());
            !updated) {
            QLOG_WARN(skills_target,
                      "W3 (B.1): UserModelInferencer local persist failed at session_end; "
                      "continuing",
                      {{"key", key}, {"error", updated.error().display()}});
        }
    }

    if (plugin_user_models.empty()) return;
    // The engine's user, not the session: a remote model would take every session for a new user.
    const std::string user = user_id.empty() ? "default" : user_id;
    for (const auto& model : plugin_user_models) {
        for (const auto& [key, value] : pairs) {
            if (auto learned = model->learn_preference(user, key, preference_text(value));
                !learned) {
                QLOG_WARN(skills_target,
                          "v0.6.5 6A.2: plugin user-model learn_preference failed; continuing",
                          {{"plugin", model->plugin_name()},
                           {"name", model->name()},
                           {"key", key},
                           {"error", learned.error()}});
            }
        }
    }
}

void SessionEndTasks::ingest_into_knowledge_graph(const RunEndContext& context) const {
    const qorva_memory::Memory* memory = context.memory;
    if (!m_learning->kg_enabled() || memory == nullptr) return;
    std::string text;
    bool first = true;
    for (std::string_view block : run_texts(context)) {
        if (!first) text += '\n';
        text += block;
        first = false;
    }
    if (qorva_base::trim(text).empty()) return;
    auto ingested = memory->ingest_kg(std::move(text));
    if (!ingested) {
        QLOG_WARN(memory_target, "W5: KG fact ingest failed at session_end; continuing",
                  {{"error", ingested.error().display()}});
        return;
    }
    QLOG_DEBUG(memory_target,
               fmt::format("W5: fact extractor ingested {} facts into the KG", *ingested),
               {{"facts", *ingested}});
}

} // namespace qorva_agent::engine
