#pragma once
// The engine's state: the record behind `Engine` that the code building an engine wires (the
// bootstrap, the sub-agent spawner) and that the engine's own operations hand out in pieces.
// Front ends never see it: they drive the engine through `Engine`'s operations and read its
// snapshots. The state is made of the records of `parts.hpp` and `EngineServices`; the turn loop
// and the services never take the whole of it, only the records (or the context records built
// from them) they read and write.
//
//     qorva_agent::engine::EngineState& state = qorva_agent::engine::state_of(engine);
//     state.memory = opened_memory;                       // the bootstrap installs services
//     qorva_agent::engine::RunContext run = state.run_context();   // what one run may touch
//
// The state is driven by one task at a time, the engine's. Shared members (provider, registry,
// sink, approval state, services) are used by other threads as well and guard themselves.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <qorva_agent/budget/budget.hpp>
#include <qorva_agent/engine/approval.hpp>
#include <qorva_agent/engine/hooks.hpp>
#include <qorva_agent/engine/parts.hpp>
#include <qorva_agent/engine/prompt_cache.hpp>
#include <qorva_agent/engine/result.hpp>
#include <qorva_agent/engine/services.hpp>
#include <qorva_agent/engine/settings.hpp>
#include <qorva_agent/engine/skill_entry.hpp>
#include <qorva_agent/engine/tool_phase.hpp>
#include <qorva_agent/session/session.hpp>
#include <qorva_agent/session/store.hpp>
#include <qorva_base/clock.hpp>
#include <qorva_base/env.hpp>
#include <qorva_config/sections/compact.hpp>
#include <qorva_config/sections/default.hpp>
#include <qorva_config/sections/diagnostics.hpp>
#include <qorva_config/sections/hooks.hpp>
#include <qorva_config/sections/mcp.hpp>
#include <qorva_config/sections/providers.hpp>
#include <qorva_config/sections/session.hpp>
#include <qorva_config/sections/tools.hpp>
#include <qorva_memory/memory.hpp>
#include <qorva_protocol/approval.hpp>
#include <qorva_protocol/event_writer.hpp>
#include <qorva_protocol/output_sink.hpp>
#include <qorva_protocol/turn_cost.hpp>
#include <qorva_protocol/writer.hpp>
#include <qorva_providers/pricing.hpp>
#include <qorva_providers/provider.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_runtime/pool.hpp>
#include <qorva_runtime/service.hpp>
#include <qorva_tools/framework/registry.hpp>
#include <qorva_types/message.hpp>
#include <qorva_types/usage.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_agent::approvals {
class ApprovalBroker;
} // namespace qorva_agent::approvals

namespace qorva_agent::auto_skill {
class SkillDrafter;
} // namespace qorva_agent::auto_skill

namespace qorva_agent::engine {

/// After how long a model request that has received nothing says that it is still waiting.
inline constexpr std::chrono::milliseconds default_waiting_notice_after{30'000};

/// What the engine reads from its surroundings; tests replace each.
struct EngineEnvironment {
    const qorva_base::Clock* clock = &qorva_base::system_clock();
    const qorva_base::Environment* env = &qorva_base::process_environment();
    /// The pause between stream retries. Default: a sleep that the engine's token can end.
    std::function<void(std::chrono::milliseconds, const qorva_runtime::CancelToken&)> sleep;
    /// The pricing catalog; null: the process-wide one.
    const qorva_providers::pricing::PricingCatalog* pricing = nullptr;
    /// After how long without a response a model request says it is still waiting.
    std::chrono::milliseconds waiting_notice_after = default_waiting_notice_after;
};

class Engine;

/// The services of the run's phases and the learning around the runs, with the switches that
/// turn parts of them on.
struct EngineServices {
    std::shared_ptr<const UserModelBackend> user_model;
    std::shared_ptr<StyleWindow> style_window;
    std::shared_ptr<SkillRouter> skill_router;
    std::shared_ptr<const std::vector<SkillEntry>> skill_catalog;
    /// Drafts a skill from a streak of similar successful runs; none without a prompt store.
    std::shared_ptr<const auto_skill::SkillDrafter> skill_drafter;
    std::shared_ptr<Compaction> compaction;
    std::shared_ptr<SessionLifecycle> lifecycle;
    std::shared_ptr<Orchestration> orchestration;
    std::shared_ptr<ToolPhaseRunnerFactory> tool_runners;
    std::shared_ptr<LiveWorkflow> live_workflow;
    std::shared_ptr<PlanStore> plan_store;
    std::uint8_t routing_parameter = 5;
    bool skills_lifecycle = false;
    bool online_evolution = false;
    bool workflow_detection_enabled = false;
    bool workflow_live_mode = false;
};

/// The parts of an engine that one run reads and writes, built once per user message. The turn
/// loop passes it to its run-level steps (preparation, the tool phase, the end of the run) and
/// hands each phase and service only what that one uses: a record, or one of the views below.
/// A run touches nearly every part of its engine, so this record names them all; what it leaves
/// out is what no run touches (the construction-time wiring and the engine's tasks).
struct RunContext {
    const AgentSettings& settings;
    const EngineEnvironment& environment;
    const std::shared_ptr<const qorva_protocol::OutputSink>& sink;
    const std::shared_ptr<const qorva_memory::Memory>& memory;
    const std::string& user_id;
    /// The engine's own token: a stream answers to it alone (a host stop waits for the next
    /// turn), and the run budget's watchdog cancels it.
    const qorva_runtime::CancelToken& engine_token;
    const std::shared_ptr<ExternalEditSlot>& file_watcher;
    const std::shared_ptr<qorva_tools::BeforeWriteHook>& before_write_hook;
    RequestSettings& request;
    ConversationState& talk;
    CostRecord& cost;
    CompactionState& compaction;
    RunTools& tools;
    const EngineServices& services;
    SessionRecords& session;

    /// A message of `role` with `blocks`, stamped with the engine clock's time.
    [[nodiscard]] qorva_types::Message message(qorva_types::Role role,
                                               std::vector<qorva_types::ContentBlock> blocks) const;
    /// `save_session` over the run's conversation and tokens.
    void save_session(qorva_base::Flush flush = qorva_base::Flush::Durable,
                      SaveTiming timing = SaveTiming::Now) const;
    /// `fire_hook_event` over the run's request settings and conversation.
    std::optional<std::string> fire_hook_event(HookEffects effects) const;
    /// `close_pending_tool_calls` of the run's conversation.
    void close_pending_tool_calls() const;

    // The views of the services.
    [[nodiscard]] CompactionContext compaction_view() const;
    [[nodiscard]] EvolutionContext evolution_view() const;
    [[nodiscard]] RunEndContext run_end_view() const;
    [[nodiscard]] SkillStagingContext skill_staging_view() const;
    [[nodiscard]] LiveWorkflowContext live_workflow_view() const;
};

/// What starting a session reads and writes: the session records, the model the new record
/// names, the environment and clock that find and age a plan saved earlier, and the sink that
/// announces it.
struct SessionStartContext {
    SessionRecords& records;
    const std::string& model;
    const qorva_base::Environment& env;
    const qorva_base::Clock& clock;
    const qorva_protocol::OutputSink& sink;
};

/// The state of one engine: its records (the bases, each a part that a piece of the engine may
/// be given alone) and the handles every part shares.
struct EngineState : RequestSettings,
                     ConversationState,
                     CostRecord,
                     CompactionState,
                     RunTools,
                     EngineServices,
                     SessionRecords {
    /// The state of a new engine: every optional service absent, an empty conversation.
    EngineState(qorva_providers::SharedProvider provider, AgentSettings settings,
                std::shared_ptr<qorva_tools::ToolRegistry> registry,
                std::shared_ptr<const qorva_protocol::OutputSink> sink,
                EngineEnvironment environment = {});

    /// The approval state and the hook set an engine of `settings` starts with. Tools built
    /// before their engine (the `Script` tool's steps) are given these, and the engine then
    /// adopts the same objects.
    [[nodiscard]] static std::shared_ptr<ApprovalSettings> initial_approval_settings(const AgentSettings& settings);
    [[nodiscard]] static std::shared_ptr<HookSet> initial_hooks(const AgentSettings& settings);

    EngineState(EngineState&&) = default;
    EngineState& operator=(EngineState&&) = default;
    EngineState(const EngineState&) = delete;
    EngineState& operator=(const EngineState&) = delete;

    // --- construction-time wiring ---------------------------------------------------------------

    /// Exclusive access to the tool registry while the engine holds the only handle; null
    /// otherwise.
    [[nodiscard]] qorva_tools::ToolRegistry* registry_mut();
    void push_background_task(qorva_runtime::JoinHandle<void> handle);
    /// Appends plugin hook registrations; dropped when the engine has no hook set.
    void register_plugin_hooks(std::vector<PluginHookRegistration> entries);
    /// Where the tool events of a host run go (the JSON-stream mode installs its approval-aware
    /// emitter); required whenever an approval registry is installed.
    void set_protocol_writer(std::shared_ptr<qorva_protocol::EventWriter> writer);
    /// Installs the host's approval registry; with a runtime, also starts its 30-second sweeper
    /// and keeps the handle in `sweeper_tasks`.
    void set_approval_registry(std::shared_ptr<qorva_protocol::ApprovalRegistry> registry,
                               qorva_runtime::Runtime* runtime = nullptr);

    // --- settings at run time -------------------------------------------------------------------

    /// New provider, compatibility record and model; the model pin is cleared.
    void switch_provider(qorva_providers::SharedProvider provider,
                         qorva_config::ProviderCompat compat, std::string model);
    /// The system prompt becomes `head` (trimmed), a blank line and the prompt tail.
    void set_system_prompt(std::string_view head);
    /// Puts `text` in front of the system prompt and of its tail.
    void prepend_system_prompt(std::string_view text);
    /// `text` after a blank line, in the prompt and its tail.
    void append_system_prompt(std::string_view text);
    /// The conversation becomes `compacted`, a shorter telling of the same one; the model pin
    /// stays. This and the two below forget what the file tools served.
    void compact_conversation(std::vector<qorva_types::Message> compacted);
    /// The conversation becomes `messages`; the model pin is cleared.
    void replace_messages(std::vector<qorva_types::Message> messages);
    /// Empties the conversation; the model pin is cleared.
    void clear_conversation();
    void enter_plan_mode();
    void leave_plan_mode();
    /// The host's set_config: model, thinking ("enabled"/"disabled") or its budget alone,
    /// effort, tool-output compaction; one reply per value given, in that order.
    [[nodiscard]] std::vector<std::string>
    apply_runtime_setting(std::optional<std::string> model, std::optional<std::string> thinking,
                          std::optional<std::uint32_t> thinking_budget,
                          std::optional<std::string> effort, std::optional<std::string> compaction);

    // --- conversation bookkeeping ---------------------------------------------------------------

    /// A message of `role` with `blocks`, stamped with the engine clock's time.
    [[nodiscard]] qorva_types::Message
    make_message(qorva_types::Role role, std::vector<qorva_types::ContentBlock> blocks) const;
    /// Appends the user's input as one user message, preceded in it by a cancelled result for
    /// each call of a final assistant message that never got one. Blank text adds no text block
    /// (and no message when there is nothing else to put in it).
    void push_user_message(std::string_view text);
    /// When the last message is an assistant message with calls, appends a user message that
    /// answers each with "Turn cancelled before this tool ran.".
    void close_pending_tool_calls();
    /// Applies what the calls of a tool step asked for, in call order (absent entries skipped).
    void apply_session_directives(const std::vector<std::optional<SessionDirective>>& directives);
    /// The notice about files the user changed meanwhile, logged cut to 240 bytes; nothing when
    /// tracking is not ready or nothing changed.
    [[nodiscard]] std::optional<std::string> collect_external_edits();
    /// Appends the external-edit notice as a user message when there is one.
    void push_external_edit_notice();
    /// Closes pending calls, then saves the session file and its index entry; failures reach
    /// the sink as errors, never the caller. A durable save removes the write-ahead log on
    /// success; a save between tool rounds (`Flush::ContentOnly`, which the turn's last save
    /// supersedes) leaves the log until then.
    void update_session_index(qorva_base::Flush flush = qorva_base::Flush::Durable);
    /// A failure to write the session, its index entry or its log: to the sink and, as an
    /// error log line, to standard error; `session_store_failed` is set.
    void report_session_store_failure(const std::string& message) const;
    /// Applies one hook point's effects: the model switch (unless pinned), the injected
    /// messages, the log lines, the notices. Returns the block reason.
    std::optional<std::string> fire_hook_event(HookEffects effects);
    /// `engine::run_stop_hooks` over the engine's hooks, session and sink. Every turn of the
    /// user's session runs them at its end (`end_run`).
    std::vector<std::string>
    run_stop_hooks(const qorva_runtime::CancelToken& cancel = qorva_runtime::CancelToken::never());

    /// A fresh child of `cancel_token` for one run; a front end keeps a copy to stop the run.
    [[nodiscard]] qorva_runtime::CancelToken new_run_token() const { return cancel_token.child(); }

    /// The parts a run of this engine touches; valid while the state lives.
    [[nodiscard]] RunContext run_context();
    /// The parts a session start touches; valid while the state lives.
    [[nodiscard]] SessionStartContext session_start_context();

    // --- the record ------------------------------------------------------------------------------
    // The records of the bases (request settings, conversation, cost, compaction, tools,
    // services, session) and the handles below.

    AgentSettings settings;
    EngineEnvironment environment;
    std::shared_ptr<const qorva_protocol::OutputSink> sink;
    std::shared_ptr<const qorva_memory::Memory> memory;
    std::string user_id;
    /// Never cancelled by the engine itself; each run works under a child (`new_run_token`).
    qorva_runtime::CancelToken cancel_token;
    std::shared_ptr<ExternalEditSlot> file_watcher;
    /// The front end's hook before each file write of the tools (the terminal UI copies a file
    /// as it was before a turn first changes it); absent otherwise.
    std::shared_ptr<qorva_tools::BeforeWriteHook> before_write_hook;

    // Tasks kept for the engine's lifetime: declared last, so they stop (cancelled and waited
    // for) before anything they use goes.
    qorva_runtime::TaskSet background_tasks;
    qorva_runtime::TaskSet sweeper_tasks;
};

/// The state behind `engine`, for the code that builds an engine and the engine's own services
/// and their tests. Front ends use `Engine`'s operations instead; a build check keeps them to it.
[[nodiscard]] EngineState& state_of(Engine& engine);
[[nodiscard]] const EngineState& state_of(const Engine& engine);

/// `QUORVEL_USER_ID` when it is set, valid UTF-8 and not blank (the value itself, untrimmed),
/// else "default". The one user id of a run: the engine's and the host output's.
[[nodiscard]] std::string resolve_user_id(const qorva_base::Environment& env);

} // namespace qorva_agent::engine
