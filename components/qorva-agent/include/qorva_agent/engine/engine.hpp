#pragma once
// The engine: one value that holds everything a conversation needs across its runs — the
// provider and request settings, the conversation, the tools and their approval state, the
// hooks, the persisted session and the services of the turn loop — behind a small interface.
//
//     qorva_agent::engine::Engine engine(provider, settings, registry, sink);
//     engine.set_approval_registry(registry, &runtime);   // the run mode wires the host
//     (void)engine.start_session(cwd, "anthropic", std::nullopt);
//     auto outcome = qorva_agent::engine::engine_turn_body(engine, "hello", "msg-1");
//     const auto& messages = engine.conversation();       // what the screen shows
//
// A front end submits operations (a user turn, a setting, a session step) and hears back through
// the sink it gave the engine; what it shows it reads through the const accessors below. The
// state itself (`EngineState`, the records of `parts.hpp` and the services) is private: the code
// that builds an engine wires it through `state_of`, and a build check keeps front ends away from
// both. No part of the engine takes the whole state: each operation hands on only the records
// its step reads and writes.
//
// The walk of one prompt (the line prompt; the other front ends enter at `engine_turn_body`):
//
//   main -> qorva_cli::run -> startup -> run_prompt_mode -> handle_input_line
//     (handle_slash_line: no command) -> engine_turn_body(Engine&), which builds the run's
//     `RunContext` once
//     -> the turn: assemble_request(RequestParts), stream_with_retries(StreamParts),
//        account_answer(AccountingParts), the answer
//     -> the tool phase -> ToolPhaseRunnerFactory::make (TurnNodeExecutorFactory)
//     -> Orchestration::execute_graph -> TurnNodeExecutor::run_node_tools
//     -> orchestration::run_node_tools -> execute_single -> Tool::run
//   back: the phase's outcome by value to the tool phase; record_tool_calls emits each result
//   through OutputSink::emit, which TerminalOutput writes; the TurnResult returns to
//   handle_input_line.
//
// The engine is driven by one task at a time (front ends that reach it from several tasks keep
// it behind a mutex).

#include <qorva_agent/engine/state.hpp>

namespace qorva_agent::engine {

class Engine {
public:
    /// A new engine with every optional service absent and an empty conversation.
    Engine(qorva_providers::SharedProvider provider, AgentSettings settings,
           std::shared_ptr<qorva_tools::ToolRegistry> registry,
           std::shared_ptr<const qorva_protocol::OutputSink> sink,
           EngineEnvironment environment = {});

    /// The same for a resumed session: its messages and token totals become the engine's.
    [[nodiscard]] static Engine with_session(qorva_providers::SharedProvider provider,
                                             AgentSettings settings,
                                             std::shared_ptr<qorva_tools::ToolRegistry> registry,
                                             std::shared_ptr<const qorva_protocol::OutputSink> sink,
                                             session::Session session,
                                             EngineEnvironment environment = {});

    /// The approval state and the hook set an engine of `settings` starts with. Tools built
    /// before their engine (the `Script` tool's steps) are given these, and the engine then
    /// adopts the same objects.
    [[nodiscard]] static std::shared_ptr<ApprovalSettings> initial_approval_settings(const AgentSettings& settings);
    [[nodiscard]] static std::shared_ptr<HookSet> initial_hooks(const AgentSettings& settings);

    Engine(Engine&&) = default;
    Engine& operator=(Engine&&) = default;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // --- wiring by the run mode -----------------------------------------------------------------

    /// Where the tool events of a host run go (the JSON-stream mode installs its approval-aware
    /// emitter); required whenever an approval registry is installed.
    void set_protocol_writer(std::shared_ptr<qorva_protocol::EventWriter> writer);
    /// Adds MCP managers of the session: before each request each is asked for the servers
    /// whose tools changed, a server that began with none among them.
    void hold_mcp_managers(const std::vector<std::shared_ptr<qorva_mcp::McpManager>>& managers);
    /// Installs the host's approval registry; with a runtime, also starts its 30-second sweeper
    /// and keeps its handle for the engine's lifetime.
    void set_approval_registry(std::shared_ptr<qorva_protocol::ApprovalRegistry> registry,
                               qorva_runtime::Runtime* runtime = nullptr);
    /// Exclusive access to the tool registry while the engine holds the only handle; null
    /// otherwise.
    [[nodiscard]] qorva_tools::ToolRegistry* registry_mut();

    // --- session steps --------------------------------------------------------------------------

    /// Creates the new session record in the store (with the engine's model) and makes it the
    /// engine's, then announces a plan saved earlier under its id; the store's error otherwise.
    /// Nothing without a store.
    [[nodiscard]] session::SessionResult<void> init_session(std::string_view working_dir,
                                                            std::string_view provider_name,
                                                            std::optional<std::string> requested_id);
    /// Rebinds the memory to the session; a failure is logged.
    void rebind_session_memory();
    /// Runs the session_start hooks.
    void fire_session_start();
    /// The session start of the line prompt, the one-shot prompt and the terminal UI: removes
    /// abandoned temporary files of the store, `init_session` unless a session was resumed,
    /// then `rebind_session_memory` and `fire_session_start`.
    [[nodiscard]] session::SessionResult<void> start_session(std::string_view working_dir,
                                                             std::string_view provider_name,
                                                             std::optional<std::string> requested_id);
    /// Closes pending calls, then saves the session file and its index entry; failures reach
    /// the sink as errors, never the caller.
    void update_session_index(qorva_base::Flush flush = qorva_base::Flush::Durable);
    /// For a front end whose message is on its command line: a new session's first save goes
    /// on beside the first request, settled before the run returns (`SessionRecords`).
    void save_first_message_beside_request() { m_state.first_save_beside_request = true; }
    /// For a front end that ends the process after one turn: the turn's last save is left
    /// running when the turn returns, for `take_pending_save` (`SessionRecords`).
    void leave_last_save_to_front_end() { m_state.last_save_beside_exit = true; }
    /// For a front end that runs on `runtime`: the saves made beside the run, and the user
    /// model's write beside each turn, take idle threads of its blocking pool instead of threads
    /// of their own (`SessionRecords::save_runtime`).
    void run_saves_on(qorva_runtime::Runtime* runtime) { m_state.save_runtime = runtime; }
    /// The save left running, to settle with `settle_session_save` once the engine is gone; an
    /// empty future without one.
    [[nodiscard]] std::future<std::vector<std::string>> take_pending_save() {
        return std::move(m_state.pending_save);
    }
    /// How the session's claim names this engine to a second opener ("acp serve session …");
    /// before the session starts.
    void set_session_holder(std::string holder) { m_state.session_holder = std::move(holder); }
    /// The hold of the session, for a front end that keeps it past the engine (until its last
    /// save is on the disk, or for as long as its own record of the session lives); nothing
    /// when the engine holds none.
    [[nodiscard]] std::optional<session::SessionClaim> take_session_claim() {
        return std::exchange(m_state.claim, std::nullopt);
    }
    /// What the engine's end does for its session, now, for a front end that ends the process
    /// without destroying the engine (a signal between turns): a save still running is waited
    /// for, then a session whose log holds rounds is written whole, so that the log is left only
    /// after a crash (`SessionRecords::close_log`). Only between runs; a later call does nothing
    /// more.
    void close_session_log() {
        if (m_state.pending_save.valid()) m_state.pending_save.wait();
        m_state.close_log();
    }
    /// The engine's own token becomes `token`: every later run works under a child of it (the
    /// terminal UI gives each turn a token of its own, which its cancel action stops).
    void set_cancel_token(qorva_runtime::CancelToken token) { m_state.cancel_token = std::move(token); }
    /// A fresh child of the engine's token for one run; a front end keeps a copy to stop the run.
    [[nodiscard]] qorva_runtime::CancelToken new_run_token() const { return m_state.new_run_token(); }

    // --- settings at run time -------------------------------------------------------------------

    /// New provider, compatibility record and model; the model pin is cleared.
    void switch_provider(qorva_providers::SharedProvider provider,
                         qorva_config::ProviderCompat compat, std::string model);
    /// The model of the next request, for the current provider; the pin is untouched.
    void set_model(std::string model);
    /// The system prompt becomes `head` (trimmed), a blank line and the prompt tail.
    void set_system_prompt(std::string_view head);
    /// Puts `text` in front of the system prompt and of its tail.
    void prepend_system_prompt(std::string_view text);
    /// Appends `text` after a blank line to the system prompt and to its tail (or makes it the
    /// prompt when that is empty).
    void append_system_prompt(std::string_view text);
    /// The host's set_config: model, thinking ("enabled"/"disabled") or its budget alone,
    /// effort, tool-output compaction; one reply per value given, in that order.
    [[nodiscard]] std::vector<std::string>
    apply_runtime_setting(std::optional<std::string> model, std::optional<std::string> thinking,
                          std::optional<std::uint32_t> thinking_budget,
                          std::optional<std::string> effort, std::optional<std::string> compaction);
    void enter_plan_mode();
    void leave_plan_mode();

    /// What a session's engine was told while it ran and its store does not keep: the tools a
    /// skill granted, plan mode (with the grants it put aside), the model pin and the effort.
    /// A server that lets an idle session's engine go hands them to the engine it builds for
    /// the session's next turn, so nothing is lost toward allowing.
    struct CarriedSettings {
        std::vector<std::string> granted_tools;
        std::vector<std::string> saved_granted_tools;
        bool plan_mode = false;
        std::string model;
        std::optional<std::string> model_pin;
        std::optional<std::string> effort;
        friend bool operator==(const CarriedSettings&, const CarriedSettings&) = default;
    };
    [[nodiscard]] CarriedSettings carried_settings() const;
    void adopt_carried_settings(CarriedSettings carried);

    // --- the conversation -----------------------------------------------------------------------

    /// Appends the user's input as one user message (see `EngineState::push_user_message`).
    void push_user_message(std::string_view text);
    /// The conversation becomes `messages`; the model pin is cleared.
    void replace_messages(std::vector<qorva_types::Message> messages);
    /// The conversation becomes `compacted`, a shorter telling of the same one; the pin stays.
    void compact_conversation(std::vector<qorva_types::Message> compacted);
    /// Empties the conversation; the model pin is cleared.
    void clear_conversation();
    /// The same operation under the name the slash commands use.
    void clear_history() { clear_conversation(); }
    /// Forgets what the file tools served, so that the next read of a file returns its content
    /// (the conversation no longer shows what they served, e.g. after the files were rewound).
    /// Clearing, compacting and replacing the conversation do this themselves.
    void forget_served_reads();

    /// Installs the hook the file tools call with a path right before they write it; null
    /// removes it.
    void set_before_write_hook(std::shared_ptr<qorva_tools::BeforeWriteHook> hook);

    // --- what a front end shows -----------------------------------------------------------------

    [[nodiscard]] const std::vector<qorva_types::Message>& conversation() const { return m_state.conversation; }
    [[nodiscard]] const AgentSettings& settings() const { return m_state.settings; }
    [[nodiscard]] const std::string& model() const { return m_state.model; }
    [[nodiscard]] const std::optional<std::string>& model_pin() const { return m_state.model_pin; }
    [[nodiscard]] const qorva_providers::SharedProvider& provider() const { return m_state.provider; }
    [[nodiscard]] const qorva_config::ProviderCompat& provider_compat() const { return m_state.provider_compat; }
    [[nodiscard]] const std::optional<qorva_providers::ThinkingConfig>& thinking() const { return m_state.thinking; }
    [[nodiscard]] const std::optional<std::string>& effort() const { return m_state.effort; }
    [[nodiscard]] qorva_config::CompactionMode compaction_mode() const { return m_state.compaction_mode; }
    [[nodiscard]] const std::string& system_prompt() const { return m_state.system_prompt; }
    [[nodiscard]] bool plan_mode() const { return m_state.plan_mode; }
    [[nodiscard]] bool online_evolution() const { return m_state.online_evolution; }
    [[nodiscard]] const qorva_types::TokenUsage& usage() const { return m_state.usage; }
    [[nodiscard]] const std::vector<qorva_protocol::TurnCost>& turn_costs() const { return m_state.turn_costs; }
    /// The session's id; nothing without a session.
    [[nodiscard]] std::optional<std::string> session_id() const { return m_state.session_id(); }
    /// Some of the conversation did not reach the disk: a front end that ends with a status
    /// reports a failure.
    [[nodiscard]] bool session_store_failed() const { return m_state.session_store_failed; }
    /// Whether the store holds the session as it stands: some save of it reached the disk and
    /// none failed. An engine may be let go and built again from the store only then.
    [[nodiscard]] bool session_in_store() const {
        return m_state.on_disk && m_state.on_disk->written && m_state.session &&
               m_state.on_disk->written->id == m_state.session->id && !m_state.session_store_failed;
    }
    /// The name of the user-model backend the runs observe; nothing without one.
    [[nodiscard]] std::optional<std::string> user_model_name() const {
        if (!m_state.user_model) return std::nullopt;
        return std::string(m_state.user_model->name());
    }
    /// The skills the engine routes to; null without a catalog.
    [[nodiscard]] const std::shared_ptr<const std::vector<SkillEntry>>& skill_catalog() const { return m_state.skill_catalog; }

    // --- shared handles a front end passes on ---------------------------------------------------

    /// The tool registry, for listings and for tools a front end adds while it runs.
    [[nodiscard]] const std::shared_ptr<qorva_tools::ToolRegistry>& tool_registry() const { return m_state.registry; }
    /// The broker of requests waiting for a human decision, which the front end answers.
    [[nodiscard]] const std::shared_ptr<approvals::ApprovalBroker>& approval_broker() const { return m_state.approval_broker; }
    /// The memory handle, for the front end's own commands over the same stores.
    [[nodiscard]] const std::shared_ptr<const qorva_memory::Memory>& memory() const { return m_state.memory; }

private:
    friend EngineState& state_of(Engine& engine);
    friend const EngineState& state_of(const Engine& engine);

    EngineState m_state;
};

} // namespace qorva_agent::engine
