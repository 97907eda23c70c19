#pragma once
// The records the engine's state is made of, and the operations that need no more than them.
//
//   RequestSettings    the provider, the model and what each request is sent with
//   ConversationState  the conversation and what the current run keeps beside it
//   CostRecord         the tokens and costs so far, the measured context size, the budgets
//   CompactionState    the compaction settings and the auto-compaction breaker's count
//   RunTools           the tools a run may call, their approval state and the hooks
//   SessionRecords     the persisted session and its store
//
// `EngineState` is these records plus its services and shared handles; a part of the engine that
// needs one record takes that record, so its signature says what it may touch:
//
//     save_session(state, state.conversation, state.usage, clock, sink);  // SessionRecords&
//     (void)fire_hook_event(std::move(effects), request, talk.conversation, sink);

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <qorva_agent/budget/budget.hpp>
#include <qorva_agent/engine/approval.hpp>
#include <qorva_agent/engine/hooks.hpp>
#include <qorva_agent/engine/prompt_cache.hpp>
#include <qorva_agent/engine/tool_phase.hpp>
#include <qorva_agent/session/session.hpp>
#include <qorva_agent/session/store.hpp>
#include <qorva_agent/watch/set_once_cell.hpp>
#include <qorva_base/clock.hpp>
#include <qorva_base/fs.hpp>
#include <qorva_config/sections/compact.hpp>
#include <qorva_config/sections/mcp.hpp>
#include <qorva_config/sections/providers.hpp>
#include <qorva_protocol/approval.hpp>
#include <qorva_protocol/event_writer.hpp>
#include <qorva_protocol/output_sink.hpp>
#include <qorva_protocol/turn_cost.hpp>
#include <qorva_providers/provider.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_tools/framework/registry.hpp>
#include <qorva_types/message.hpp>
#include <qorva_types/tool_definition.hpp>
#include <qorva_types/usage.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_tools {
class FileCache;
} // namespace qorva_tools

namespace qorva_mcp {
class McpManager;
} // namespace qorva_mcp

namespace qorva_agent::approvals {
class ApprovalBroker;
} // namespace qorva_agent::approvals

namespace qorva_agent::engine {

class PlanStore;
class ExternalEditSource;
struct CurationView;

/// The approval state shared with the tool executor: the terminal question's tool set and
/// switch, and the approval mode. Lock `mutex` for every read or write.
struct ApprovalSettings {
    ApprovalSettings() = default;
    ApprovalSettings(const ApprovalSettings&) = delete;
    ApprovalSettings& operator=(const ApprovalSettings&) = delete;

    /// A sub-agent's state: a layer of grants of its own over `parent`'s, for the terminal
    /// question (`terminal.inherited`) and the host's registry (`ApprovalRegistry::layer_over`).
    /// The parent's grants cover the child; an "always" the child is given stays with it and its
    /// own children. It locks the parent's mutex, so that a child's question and its parent's or a
    /// sibling's never overlap; mode and host are copied from the parent.
    [[nodiscard]] static std::shared_ptr<ApprovalSettings> layer_over(std::shared_ptr<ApprovalSettings> parent);

private:
    explicit ApprovalSettings(std::shared_ptr<ApprovalSettings> parent);

    std::mutex m_own_mutex;
    /// The layer below, kept alive for its mutex and its grants.
    std::shared_ptr<ApprovalSettings> m_parent;

public:
    /// The lock of the whole chain: the bottom layer's.
    std::mutex& mutex = m_own_mutex;
    TerminalApproval terminal;
    std::uint8_t approval_mode = 0; ///< the ApprovalMode's number
    /// A host's approval registry is installed: questions go to the host, never the terminal.
    bool host_attached = false;
    /// The host's registry and event writer once attached, for sub-agents that share this state
    /// and so ask the same host.
    std::shared_ptr<qorva_protocol::ApprovalRegistry> host_registry;
    std::shared_ptr<qorva_protocol::EventWriter> host_writer;
};

/// The per-session spend ceiling, behind the mutex held for each charge.
struct SharedSessionBudget {
    std::mutex mutex;
    budget::SessionBudget budget;

    explicit SharedSessionBudget(budget::SessionBudget b) : budget(std::move(b)) {}
};

/// Where the files the user changed meanwhile are heard of; filled once tracking is ready.
using ExternalEditSlot = SetOnceCell<ExternalEditSource>;

// --- the records ---------------------------------------------------------------------------------

/// The provider, the model and what every request is sent with.
struct RequestSettings {
    qorva_providers::SharedProvider provider;
    qorva_config::ProviderCompat provider_compat;
    std::string model;
    std::optional<std::string> model_pin;
    std::uint32_t max_tokens = 8192;
    std::optional<qorva_providers::ThinkingConfig> thinking;
    std::optional<std::string> effort;
    std::optional<std::uint64_t> max_turns;
    std::string system_prompt;
    std::optional<std::string> prompt_tail;

    /// Switches the model unless the user pinned one (then logs "D014: ignoring skill/hook
    /// switch_model; user has an explicit /model pin").
    void switch_model_unless_pinned(std::string_view requested);
};

/// The conversation and what the current run keeps beside it: its message id, the skill the
/// router picked for it and the prompt-cache fingerprints of its requests.
struct ConversationState {
    std::vector<qorva_types::Message> conversation;
    /// What `Read`, `Write` and `Edit` remember of the files the conversation holds (null: no
    /// cache); forgotten whenever the conversation loses what they served.
    std::shared_ptr<qorva_tools::FileCache> read_cache{};
    std::string current_message_id;
    std::optional<std::string> picked_skill;
    PromptCacheTracker cache_tracker;
    /// Whether the session was told that its requests leave tools out (once is enough).
    bool told_tools_left_out = false;
    /// The current run's own text, what its end learns from: the prompt the user gave it, and
    /// where the messages it added begin, after the recall it was given. A compaction moves it
    /// past its summary: what the program wrote itself is never taken for the user's words, and
    /// a resumed conversation's earlier runs were learned from when they ran.
    std::string run_prompt;
    std::size_t run_start = 0;
};

/// What the runs cost: the tokens and the per-request costs so far, the context size the last
/// answer measured, and the budgets that may stop a run.
/// What requests made on the user's behalf away from the engine's thread (a sub-agent's turn)
/// billed. Each request is charged here as its answer arrives: its spend reaches the parent's
/// session budget at once, so that the ceiling holds while children run, and its tokens and
/// price wait, under the ledger's lock, until the engine counts them into the turn that caused
/// them (at its next request, or at its end, whichever way it ends). A cap reached by a charge,
/// or found by a check, stops every child of the turn through `stop_token`.
class SideRequestLedger {
public:
    struct Billed {
        qorva_types::TokenUsage usage{};
        double cost_usd = 0.0;
    };
    /// The ceilings of the parent's turn now starting: its session budget (null: none), charged
    /// under `session_id`, and its run budget. The turn starts with no cap reached and a fresh
    /// stop token; what was billed and not yet taken stays.
    void open_turn(std::shared_ptr<SharedSessionBudget> budget, std::string session_id,
                   std::optional<budget::BudgetTracker> run_budget);
    /// One request's spend, as its answer arrives: kept for the parent's totals and charged to
    /// the session budget now. Returns the cap the parent's totals have reached with it (or had
    /// reached before), else nothing.
    std::optional<budget::BlockReason> charge(const qorva_types::TokenUsage& usage,
                                              double cost_usd);
    /// The cap the parent's totals have reached: one a charge of this turn reached, else the run
    /// budget's first exceeded cap, checked now. A child makes no request once there is one.
    [[nodiscard]] std::optional<budget::BlockReason> cap_reached();
    /// The session ceiling a charge of this turn reached, if any (no check is made).
    [[nodiscard]] std::optional<budget::BlockReason> session_cap_reached() const;
    /// What a run the reached cap stopped shows, when there is one.
    [[nodiscard]] std::optional<std::string> cap_stop_text();
    /// Cancelled once a cap is reached: the children of the turn run under it.
    [[nodiscard]] qorva_runtime::CancelToken stop_token() const;
    /// What was charged since the last take.
    [[nodiscard]] Billed take();

private:
    /// Keeps the first cap reached and stops the children; the caller holds the lock.
    void reach(budget::BlockReason cap, std::string stop_text);

    mutable std::mutex m_mutex;
    Billed m_pending;
    std::shared_ptr<SharedSessionBudget> m_budget;
    std::string m_session_id = "session-unknown";
    std::optional<budget::BudgetTracker> m_run_budget;
    std::optional<budget::BlockReason> m_cap;
    std::string m_cap_text;
    qorva_runtime::CancelToken m_stop = qorva_runtime::CancelToken::never().child();
};

struct CostRecord {
    qorva_types::TokenUsage usage;
    std::vector<qorva_protocol::TurnCost> turn_costs;
    std::uint64_t last_input_tokens = 0;
    std::shared_ptr<SharedSessionBudget> budget;
    /// The cost of the side requests (compaction summaries) made since the last request's
    /// entry in `turn_costs`: the next entry of the run carries it.
    double side_cost_usd = 0.0;
    /// Where the session's sub-agents leave what their requests billed.
    std::shared_ptr<SideRequestLedger> side_requests = std::make_shared<SideRequestLedger>();
    /// A child engine's: the parent's ledger, where each of its requests is charged as its
    /// answer arrives (null for a top-level engine).
    std::shared_ptr<SideRequestLedger> bill_to{};
    /// The run budget the watchdog watches (a handle sharing its state); when its cap stopped
    /// the engine's token, a run ends with the budget's stop text instead of as a failure.
    std::optional<budget::BudgetTracker> run_budget;
};

/// The compaction settings, the count of auto-compactions that failed in a row, and the count of
/// summary requests begun over the engine's life (so that a caller can tell whether compaction
/// ran before a request, whatever came of it).
struct CompactionState {
    qorva_config::CompactConfig compact;
    std::uint32_t compact_failures = 0;
    std::uint64_t summary_attempts = 0;
    /// What the summary requests billed and no turn has counted yet.
    qorva_types::TokenUsage summary_usage{};
};

/// The tools a run may call, their approval state and the hooks around them.
struct RunTools {
    std::shared_ptr<qorva_tools::ToolRegistry> registry;
    std::vector<std::string> granted_tools;
    std::vector<std::string> saved_granted_tools;
    bool plan_mode = false;
    std::shared_ptr<std::atomic<bool>> plan_flag;
    std::shared_ptr<ApprovalSettings> approval_policy;
    std::shared_ptr<qorva_protocol::ApprovalRegistry> approval_registry;
    /// Requests waiting for a human decision (script steps, egress consent); the engine makes
    /// its own and the bootstrap replaces it with the one whose sweeper runs.
    std::shared_ptr<approvals::ApprovalBroker> approval_broker;
    std::shared_ptr<qorva_protocol::EventWriter> protocol_writer;
    std::shared_ptr<HookSet> hooks;
    qorva_config::McpCurationPolicy mcp_curation;
    /// How tool output is compacted before it enters the conversation.
    qorva_config::CompactionMode compaction_mode = qorva_config::CompactionMode::Safe;
    bool toon = false;
    /// MCP tool curation of each request's tool list; absent offers every tool. It keeps, drops
    /// and orders the definitions it is given and changes none of them: the request reuses the
    /// schemas made for them.
    std::function<std::vector<qorva_types::ToolDefinition>(std::vector<qorva_types::ToolDefinition>,
                                                           const CurationView&)>
        curate_mcp_tools;
    /// Set on a sub-agent's engine: who its approval questions name.
    std::optional<qorva_protocol::SubAgentAsker> sub_agent_asker;
    /// The MCP managers of the session, asked before each request whether a server's tools
    /// changed, whether or not the registry holds a tool of theirs yet.
    std::vector<std::shared_ptr<qorva_mcp::McpManager>> mcp_managers;
};

/// Whether `refresh_saved_copy` brings the copy's messages up to date, or finds them so already.
enum class CopyMessages { Refresh, AlreadyEqual };

/// What `refresh_saved_messages` changed in its mirror: of the `before` messages it had, those
/// it replaced (by index), and whether any were cut away.
struct MirrorChanges {
    std::size_t before = 0;
    bool cut = false;
    std::vector<std::size_t> replaced;
};

/// The persisted session and its store.
struct SessionRecords {
    SessionRecords() = default;
    SessionRecords(SessionRecords&&) = default;
    SessionRecords& operator=(SessionRecords&&) = default;
    /// A save still running beside the run is waited for: it reads the store's clock. Then a
    /// session whose log holds rounds is written whole (`close_log`).
    ~SessionRecords() {
        if (pending_save.valid()) pending_save.wait();
        close_log();
    }

    std::optional<session::SessionStore> session_store;
    std::optional<session::Session> session;
    /// The user-context block the engine's system prompt ends with, given to each session the
    /// engine creates (`Session::user_context`); absent without one.
    std::optional<std::string> user_context;
    /// Set by `report_session_store_failure`: some of the conversation is not on disk, so a
    /// front end that ends with a status reports a failure. Touched by the run's thread only.
    mutable bool session_store_failed = false;
    /// Set by a front end whose message is on its command line (the one-shot): the first save
    /// of a new session, which waits for the disk, goes on beside the run's first request
    /// instead of before it. The front ends that read their messages as the user types them
    /// keep the message on disk before the request leaves.
    bool first_save_beside_request = false;
    /// A save going on beside the run (see `SaveTiming`): the failures it met. Settled (waited
    /// for, its failures reported) before anything writes the session again and before the run
    /// returns.
    std::future<std::vector<std::string>> pending_save;
    /// The copy of `session` the last save beside the run wrote, brought up to date for the
    /// next one once that save was settled here (nothing reads it then): a save beside the run
    /// costs what changed, not a copy of the whole session and its destruction.
    std::shared_ptr<session::Session> beside_copy;
    /// Whether the save that was given `beside_copy` was settled by `settle_pending_save`.
    bool beside_copy_settled = false;
    /// Set by the one-shot as well: the run's last save is left running when the turn returns,
    /// for the front end to take (`Engine::take_pending_save`) and settle once the engine and
    /// what it started have closed, which they do while the save waits for the disk.
    bool last_save_beside_exit = false;
    /// Set by a front end that runs on a runtime: the saves beside the run, and the session
    /// file each writes beside its index entry, go to its blocking pool, whose idle threads take
    /// them, instead of threads started for each save. The runtime outlives the engine and is
    /// shut down only after the last save was settled. Null: a thread of its own for each. The
    /// turn's user-model write beside it goes there as well, and is waited for by the turn.
    qorva_runtime::Runtime* save_runtime = nullptr;
    /// What the disk holds of `session`: the saves between whole writes append only what they
    /// add to its log. Shared with the save running beside the run; one save at a time uses it.
    std::shared_ptr<session::SessionOnDisk> on_disk = std::make_shared<session::SessionOnDisk>();

    /// What holds the session open, as the claim names it to a second opener
    /// (`SessionStore::hold_session`).
    std::string session_holder = "another quorvel-core run";
    /// The hold of `session` for this engine (`hold_session`): one writer per session. Let go
    /// when the engine ends (after its last write), unless a front end took it to keep
    /// longer (`Engine::take_session_claim`).
    std::optional<session::SessionClaim> claim;
    /// Takes the claim of `session` for this engine (nothing without a store and a session, or
    /// when it holds it already); Held when another live process has it open.
    [[nodiscard]] session::SessionResult<void> hold_session();

    /// At the end of the run: when the session's log holds rounds, writes the session whole
    /// as the disk holds it and lets the log go, so that a reader of the file alone finds
    /// every message. Failures go to the log. Nothing when the front end settles the run's
    /// last save itself (`last_save_beside_exit`): that save is whole.
    void close_log() noexcept;

    /// The session's id; nothing without a session.
    [[nodiscard]] std::optional<std::string> session_id() const;
    /// A failure to write the session, its index entry or its log: to `sink` and, as an error
    /// log line, to standard error; `session_store_failed` is set.
    void report_session_store_failure(const qorva_protocol::OutputSink& sink,
                                      const std::string& message) const;
    /// Runs `write` over copies of the store and the session on a thread of its own (a pool
    /// thread with `save_runtime`), into `pending_save`, once an earlier one has settled;
    /// nothing without a store and a session.
    /// `write` is given the copy's revision (`session::CopyRevision`). With `tracked` the
    /// copy's messages were brought up to date with the session's (`refresh_saved_messages`
    /// with `reusable_copy` as its mirror), and these are what it changed.
    void start_save_beside(const qorva_protocol::OutputSink& sink,
                           std::function<std::vector<std::string>(const session::SessionStore&, const session::Session&,
                                                                  const session::CopyRevision&)>
                               write,
                           std::optional<MirrorChanges> tracked = std::nullopt);
    /// The revision of the save copy: one more each time it is brought up to date.
    std::uint64_t copy_revision = 0;
    /// Brings the save copy up to date with the session (made anew where a save may still read
    /// it), its messages already so with `tracked`; its new revision.
    session::CopyRevision refresh_copy(std::optional<MirrorChanges> tracked);
    /// The copy a save beside the run may bring up to date in place (no save reads it now).
    [[nodiscard]] session::Session* reusable_copy() const {
        return beside_copy && beside_copy_settled ? beside_copy.get() : nullptr;
    }
    /// Waits for `pending_save` and reports its failure to `sink`; nothing without one.
    void settle_pending_save(const qorva_protocol::OutputSink& sink);
    /// After a save: tells `sink` what the saves did that the user is to hear (another
    /// program's turns joined in, this run's moved to a new session), and goes on as the new
    /// session when they moved.
    void take_disk_notices(const qorva_protocol::OutputSink& sink);
};

// --- operations on the records -------------------------------------------------------------------

/// A message of `role` with `blocks`, stamped with `clock`'s time.
[[nodiscard]] qorva_types::Message stamped_message(qorva_types::Role role,
                                                   std::vector<qorva_types::ContentBlock> blocks,
                                                   const qorva_base::Clock& clock);

/// Appends the user's input as one user message, preceded in it by a cancelled result for each
/// call of a final assistant message that never got one. Blank text adds no text block (and no
/// message when there is nothing else to put in it). Each of `reminders` (system reminders of
/// the turn) follows the user's text as a text block of its own; without a text they are left
/// out, as they speak of it.
void push_user_message(std::vector<qorva_types::Message>& conversation, std::string_view text,
                       const qorva_base::Clock& clock, std::span<const std::string> reminders = {});

/// When the last message is an assistant message with calls, appends a user message that
/// answers each with "Turn cancelled before this tool ran.".
void close_pending_tool_calls(std::vector<qorva_types::Message>& conversation,
                              const qorva_base::Clock& clock);

/// Waits for a save made beside the run and says each failure it met as
/// `SessionRecords::report_session_store_failure` does; false when there was one (a save that
/// never ran, or broke off with an exception, is one). Nothing (true) without a save.
bool settle_session_save(std::future<std::vector<std::string>>& save,
                         const qorva_protocol::OutputSink& sink);

/// When a save is written: before `save_session` returns, or on a thread of its own while the
/// run goes on with work that changes nothing the session holds (settled as `pending_save`).
enum class SaveTiming { Now, BesideRun };

/// Makes `saved` equal to `conversation`, copying only the messages that differ or are new;
/// with `mirror`, makes that equal to it too in the same pass (each message is read once for
/// both, while it is at hand).
MirrorChanges refresh_saved_messages(std::vector<qorva_types::Message>& saved,
                                     const std::vector<qorva_types::Message>& conversation,
                                     std::vector<qorva_types::Message>* mirror = nullptr);
/// Makes `copy` equal to `session`, copying of its messages only those that differ or are new;
/// `session` is as it was afterwards, whatever happens.
void refresh_saved_copy(session::Session& copy, session::Session& session,
                        CopyMessages messages = CopyMessages::Refresh);

/// Closes pending calls, then saves the conversation and `usage` with its index entry: what it
/// added goes to the session's log (`SessionStore::save_round`), which writes the session file
/// whole when the log outgrows it or the history was replaced; the one-shot's last save
/// (`last_save_beside_exit`, durable) is written whole. Failures reach `sink` as errors, never
/// the caller. Nothing is saved without a store and a session.
void save_session(SessionRecords& records, std::vector<qorva_types::Message>& conversation,
                  const qorva_types::TokenUsage& usage, const qorva_base::Clock& clock,
                  const qorva_protocol::OutputSink& sink,
                  qorva_base::Flush flush = qorva_base::Flush::Durable,
                  SaveTiming timing = SaveTiming::Now);

/// Runs the `stop` command hooks of `hooks` (none when null) once, in order, each through the
/// shell in the working directory with its own time limit and no variables; cancelling `cancel`
/// kills the running one. A save still running beside the run is over first, so a hook reads
/// the session as it stands. Each hook that printed something gives "[hook:{name}] {trimmed
/// output}", one that failed to run or timed out "[hook:{name}] error: {error}"; the lines go to
/// the debug log (target qorva_agent::hooks), never to a terminal a front end draws on, and are
/// returned in order.
std::vector<std::string> run_stop_hooks(const HookSet* hooks, SessionRecords& records,
                                        const qorva_protocol::OutputSink& sink,
                                        const qorva_runtime::CancelToken& cancel);

/// Applies one hook point's effects: the model switch (unless pinned), the injected messages,
/// the log lines, the notices. Returns the block reason.
std::optional<std::string> fire_hook_event(HookEffects effects, RequestSettings& request,
                                           std::vector<qorva_types::Message>& conversation,
                                           const qorva_protocol::OutputSink& sink);

/// The notice about files the user changed meanwhile, logged cut to 240 bytes; nothing when
/// tracking is not ready or nothing changed.
[[nodiscard]] std::optional<std::string>
collect_external_edits(const std::shared_ptr<ExternalEditSlot>& file_watcher);

/// Tells the user, in one notice, what the sandboxed commands of the step left in the tree of the
/// current directory (a new git repository, a protected file they created); each thing once.
void announce_sandbox_notes(const qorva_protocol::OutputSink& sink);

/// What the calls of a tool step may change for the rest of the session: the request settings
/// (model, effort), the tools' grants, approval mode and plan mode, and the plan handed over
/// when plan mode is left (saved under the session's id through `plan_store`).
struct DirectiveTargets {
    RequestSettings& request;
    RunTools& tools;
    const SessionRecords& session;
    PlanStore* plan_store;
    const qorva_protocol::OutputSink& sink;
};

/// Applies what the calls of a tool step asked for, in call order (absent entries skipped).
void apply_session_directives(const DirectiveTargets& targets,
                              const std::vector<std::optional<SessionDirective>>& directives);

} // namespace qorva_agent::engine
