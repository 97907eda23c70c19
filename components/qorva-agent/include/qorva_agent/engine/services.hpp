#pragma once
// The services the turn loop calls that belong to other parts of the agent, each reached through
// a small interface with a default that does nothing (or as little as is safe):
//
//   StyleWindow        the user's message style, fed and read once per run
//   UserModelBackend   one observation per run
//   SkillRouter        a skill picked per run; its outcome credited at the end
//   Compaction         micro- and auto-compaction before each request
//   SessionLifecycle   end-of-run tasks and skill learning
//   ExternalEditSource files the user changed while the agent worked
//   LiveWorkflow       a multi-step request designed and run as a workflow
//   PlanStore          the plan handed over when plan mode is left
//   Orchestration      request-shape detection, template routing and the graph run of a tool phase
//
// Implementations are shared between engines and threads and guard their own state. Each call
// gets a small context record of the engine parts it reads and writes (the turn loop builds them
// from its `RunContext`), never the engine's whole state.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <qorva_agent/engine/parts.hpp>
#include <qorva_agent/engine/result.hpp>
#include <qorva_agent/engine/settings.hpp>
#include <qorva_agent/engine/tool_phase.hpp>
#include <qorva_agent/trace/trace.hpp>
#include <qorva_base/env.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_user_model/backend.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_memory {
class Memory;
} // namespace qorva_memory

namespace qorva_agent::auto_skill {
class SkillDrafter;
} // namespace qorva_agent::auto_skill

namespace qorva_agent::engine {

// --- user model ----------------------------------------------------------------------------------

using qorva_user_model::Observation;
using qorva_user_model::StyleFingerprint;
using qorva_user_model::UserModelBackend;

class StyleWindow {
public:
    virtual ~StyleWindow() = default;
    /// Adds the style features of one user message.
    virtual void measure_message_style(std::string_view text) = 0;
    /// The current fingerprint.
    [[nodiscard]] virtual StyleFingerprint compute_style_fingerprint() const = 0;
};

/// Keeps nothing; its fingerprint is all zeros.
class NullStyleWindow final : public StyleWindow {
public:
    void measure_message_style(std::string_view) override {}
    [[nodiscard]] StyleFingerprint compute_style_fingerprint() const override { return {}; }
};

// --- skills ------------------------------------------------------------------------------------

class SkillRouter {
public:
    virtual ~SkillRouter() = default;
    /// The skill among `names` that fits `request`, none, or the display text of a failure.
    [[nodiscard]] virtual std::expected<std::optional<std::string>, std::string>
    route_skill(std::string_view request, const std::vector<std::string>& names) = 0;
    /// Counts how a run that used `name` ended. The default counts nothing.
    virtual void record_outcome(std::string_view name, bool succeeded);
};

// --- compaction --------------------------------------------------------------------------------

/// What compaction before a request reads and writes: the conversation it may shorten, its
/// settings and failure count, the context size the last answer measured, the provider and model
/// a summary is asked of, the clock that stamps the new message and the sink of its notices.
struct CompactionContext {
    std::vector<qorva_types::Message>& conversation;
    CompactionState& state;
    std::uint64_t last_input_tokens = 0;
    const qorva_providers::SharedProvider& provider;
    const std::string& model;
    const qorva_base::Clock& clock;
    const qorva_protocol::OutputSink& sink;
    /// The file tools' memory of what they served; forgotten when a compaction drops any of it.
    std::shared_ptr<qorva_tools::FileCache> read_cache{};
    /// Where the current run's messages begin (`ConversationState::run_start`): a compaction
    /// sets it past what it wrote. Null: nothing to keep.
    std::size_t* run_start = nullptr;
    /// Set true by a compaction sure that it left the conversation as it was (nothing cleared,
    /// nothing summarised), so that what was counted of it before still holds. Null: not asked.
    bool* conversation_untouched = nullptr;
};

class Compaction {
public:
    virtual ~Compaction() = default;
    /// Micro-compaction and auto-compaction of `context.conversation` before the request of
    /// `turn`; true when the conversation was compacted (the emergency check is then skipped).
    /// `cancel` is the run's token: a summary request stops as soon as it is cancelled, and a
    /// stopped compaction leaves the conversation as it was and counts as no failure.
    [[nodiscard]] virtual bool compact_before_request(const CompactionContext& context,
                                                      std::uint64_t turn,
                                                      const qorva_runtime::CancelToken& cancel) = 0;
};

/// Never compacts.
class NullCompaction final : public Compaction {
public:
    [[nodiscard]] bool compact_before_request(const CompactionContext&, std::uint64_t,
                                              const qorva_runtime::CancelToken&) override {
        return false;
    }
};

// --- end of run --------------------------------------------------------------------------------

/// What online prompt evolution reads of the engine: the provider and model it asks, the prompt
/// it evolves, the environment that names the data home, the host's writer (null without a host)
/// and the engine's own token.
struct EvolutionContext {
    const qorva_providers::SharedProvider& provider;
    const std::string& model;
    const std::string& system_prompt;
    const qorva_base::Environment& env;
    qorva_protocol::EventWriter* events = nullptr;
    const qorva_runtime::CancelToken& cancel;
    /// Counts what a request of the evolution billed into the session's cost.
    std::function<void(const qorva_types::TokenUsage&)> billed{};
};

/// What the end of a run reads: the hooks to fire, the session's tokens and costs, the run's own
/// text (its prompt, and the messages it added: the model's answers are read from them), the
/// memory (null: none) and user that learning goes to, the session's id, the learning switches,
/// what evolution reads, the clock of stored facts and the sink of the cost report and of what
/// the end kept.
struct RunEndContext {
    const HookSet* hooks = nullptr;
    const qorva_types::TokenUsage& usage;
    std::string_view run_prompt;
    std::span<const qorva_types::Message> run_messages;
    const qorva_memory::Memory* memory = nullptr;
    const std::string& user_id;
    std::optional<std::string> session_id;
    std::span<const qorva_protocol::TurnCost> turn_costs;
    bool skills_lifecycle = false;
    bool online_evolution = false;
    EvolutionContext evolution;
    const qorva_base::Clock& clock;
    const qorva_protocol::OutputSink& sink;
};

/// What staging a drafted skill reads: the switch that allows it, the memory the procedure goes
/// to, the clock of its stamp and the sink that announces it.
struct SkillStagingContext {
    bool skills_lifecycle = false;
    const qorva_memory::Memory* memory = nullptr;
    const qorva_base::Clock& clock;
    const qorva_protocol::OutputSink& sink;
};

/// The work done at the end of every run and the skill learning around it. Each default does
/// nothing.
class SessionLifecycle {
public:
    virtual ~SessionLifecycle() = default;
    /// Session-end hooks, consolidation, curation, the cost report, ... (`turns` requests).
    virtual void session_end_tasks(const RunEndContext& context, std::uint64_t turns);
    /// Offers the usage record of a request to the skill drafter.
    virtual void stage_drafted_skill(const trace::LlmCallTrace& record,
                                     const SkillStagingContext& context,
                                     std::string_view message_id);
    /// Credits the run's picked skill with how the run ended and takes it away (`picked` is
    /// left empty); nothing is credited without a pick or a router.
    virtual void observe_skill_outcome(std::optional<std::string>& picked, SkillRouter* router,
                                       StopReason reason);
    /// Drafts a skill through `drafter` (null: none installed) when a streak of similar
    /// successful runs calls for one.
    virtual void maybe_draft_skill(const auto_skill::SkillDrafter* drafter,
                                   std::string_view request, std::optional<std::string> skill,
                                   StopReason reason, std::uint64_t turns);
};

// --- external edits ------------------------------------------------------------------------------

class ExternalEditSource {
public:
    virtual ~ExternalEditSource() = default;
    /// Drains the changes recorded since the last call, without waiting, and words the notice
    /// for the model; nothing when nothing relevant changed (or tracking is not ready).
    [[nodiscard]] virtual std::optional<std::string> drain_notice() = 0;
};

// --- live workflows, plans ---------------------------------------------------------------------

/// What a live workflow reads and writes: the settings and provider its spawner is built from,
/// the host's approval registry and writer (it asks the host before it runs), the run's message
/// id, the sink of its answer, the conversation and session that keep the answer, the clock that
/// stamps it and the tokens the result reports.
struct LiveWorkflowContext {
    const AgentSettings& settings;
    const qorva_providers::SharedProvider& provider;
    const std::shared_ptr<qorva_protocol::ApprovalRegistry>& approval_registry;
    const std::shared_ptr<qorva_protocol::EventWriter>& protocol_writer;
    const std::string& message_id;
    const qorva_protocol::OutputSink& sink;
    std::vector<qorva_types::Message>& conversation;
    SessionRecords& session;
    const qorva_types::TokenUsage& usage;
    const qorva_base::Clock& clock;
};

class LiveWorkflow {
public:
    virtual ~LiveWorkflow() = default;
    /// Designs and runs a workflow for `request`; a result is the whole run's, nothing lets the
    /// run go on normally. `cancel` is the run's token: cancelling it ends the design, the wait
    /// for the host's approval and the run.
    [[nodiscard]] virtual std::optional<TurnResult>
    synthesize(const LiveWorkflowContext& context, std::string_view request,
               const qorva_runtime::CancelToken& cancel) = 0;
};

class PlanStore {
public:
    virtual ~PlanStore() = default;
    /// Persists the plan of `session_id`; the display text of the failure otherwise.
    [[nodiscard]] virtual std::expected<void, std::string> save_plan(std::string_view session_id,
                                                                     std::string_view plan) = 0;
};

// --- orchestration -----------------------------------------------------------------------------

/// A request that looks like a multi-step workflow.
struct RequestShape {
    std::string rationale;
    float confidence = 0.0F;
};

/// The orchestration template chosen for a tool phase.
struct RoutedTemplate {
    /// The message carried an explicit marker.
    static constexpr std::uint8_t source_marker = 0;
    /// The template router chose.
    static constexpr std::uint8_t source_router = 1;
    /// Word heuristics.
    static constexpr std::uint8_t source_heuristic = 2;

    std::string name;
    std::uint8_t source = source_heuristic;
    std::uint8_t index = 5; ///< 5: none

    friend bool operator==(const RoutedTemplate&, const RoutedTemplate&) = default;
};

struct GraphOutcome {
    enum class Kind { Completed, Cancelled, Failed };
    Kind kind = Kind::Completed;
    std::string error; ///< the failure's display text (Failed)
    /// What the tool node gave back; absent when it never ran to an outcome.
    std::optional<ToolPhaseOutcome> tools{};

    friend bool operator==(const GraphOutcome&, const GraphOutcome&) = default;
};

class Orchestration {
public:
    virtual ~Orchestration() = default;
    /// A multi-step shape of `request`, or nothing. Default: nothing.
    [[nodiscard]] virtual std::optional<RequestShape>
    classify_request_shape(std::string_view request) const;
    /// `request` with secrets and personal data masked, for telemetry. Default: the empty text
    /// (nothing of the request leaves the engine unmasked).
    [[nodiscard]] virtual std::string redact_for_telemetry(std::string_view request) const;
    /// The template of a tool phase. Default: one tool node, chosen by heuristics.
    [[nodiscard]] virtual RoutedTemplate route_template(std::string_view request,
                                                        std::uint8_t routing_parameter);
    /// Runs the graph of `routed`, whose tool node is `executor` over `phase`, and returns the
    /// node's outcome with it. Default: a graph of that one node: Cancelled when `cancel` is
    /// cancelled before it runs or the node reports "cancelled", Failed with the node's error
    /// text, Completed with the node's outcome otherwise.
    [[nodiscard]] virtual GraphOutcome execute_graph(const RoutedTemplate& routed,
                                                     const qorva_runtime::CancelToken& cancel,
                                                     ToolPhaseRunner& executor,
                                                     const ToolPhaseCalls& phase);
};

} // namespace qorva_agent::engine
