#pragma once
// The terminal UI's handle on the session's engine. The UI loop never waits for the engine:
// every command starts a task that takes the engine's lock, does its work and reports only by
// posting events on the UI event channel (an info notice, an error, a stream end).
//
//     auto bridge = qorva_cli::tui::EngineBridge(engine, approvals, tx, runtime);
//     bridge.submit_turn("hello", "tui-1");      // one turn at a time
//     bridge.cancel_turn();                      // "Turn cancelled." and a stream end
//     bridge.approve("c1", std::nullopt, qorva_protocol::ApprovalScope::once());
//
// A turn holds the engine for its whole length; compaction and model switches started
// meanwhile wait for it. A cancelled turn's task runs on until it sees its token and posts
// nothing more: its message id is muted, so none of its late events reach the screen.

#include <qorva_cli/tui/app.hpp>
#include <qorva_cli/tui/channel_sink.hpp>
#include <qorva_cli/tui/commands/panels.hpp>

#include <qorva_agent/engine/engine.hpp>
#include <qorva_agent/session/session.hpp>
#include <qorva_mcp/client/manager.hpp>
#include <qorva_protocol/approval.hpp>
#include <qorva_protocol/commands.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_runtime/pool.hpp>
#include <qorva_types/message.hpp>
#include <qorva_config/loader.hpp>
#include <qorva_providers/error_text.hpp>

#include <expected>
#include <functional>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qorva_cli::tui {

class TurnStartCopies;

/// The engine behind a first-come, first-served lock; `owner` keeps whatever holds the engine
/// alive. A command takes its ticket when it is called (on the UI thread) and its task waits for
/// that ticket, so commands get the engine in the order they were given, whichever pool thread
/// happens to start first.
class LockedEngine {
public:
    class Guard {
    public:
        explicit Guard(LockedEngine* owner) : m_owner(owner) {}
        Guard(Guard&& other) noexcept : m_owner(std::exchange(other.m_owner, nullptr)) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (m_owner != nullptr) m_owner->release();
        }

    private:
        LockedEngine* m_owner;
    };

    /// The next place in the queue.
    [[nodiscard]] std::uint64_t take_ticket();
    /// Waits until `ticket` is served; the engine is the holder's until the guard goes.
    [[nodiscard]] Guard wait(std::uint64_t ticket);
    /// Takes a ticket and waits for it.
    [[nodiscard]] Guard lock() { return wait(take_ticket()); }
    /// Takes a ticket and waits at most `limit` for it; nothing when the engine stayed busy
    /// (the ticket is then given up, so those queued behind it are not held up).
    [[nodiscard]] std::optional<Guard> lock_for(std::chrono::milliseconds limit);

    qorva_agent::engine::Engine* engine = nullptr;
    std::shared_ptr<void> owner;
    /// Set while a turn holds the engine: a running turn's tool set must not change under it.
    std::atomic<bool> turn_running{false};
    /// Who the engine's requests go to, for the words of a refusal (the model is the engine's);
    /// touched only by the engine's holder.
    qorva_providers::ErrorParty party;

private:
    void release();
    std::mutex m_mutex;
    std::condition_variable m_served;
    std::uint64_t m_next = 0;
    std::uint64_t m_serving = 0;
    std::set<std::uint64_t> m_abandoned;
};

/// What a successful rebind reports: the approval mode of the new configuration and the
/// header facts built from it.
struct RebindResult {
    qorva_config::ApprovalMode approval_mode = qorva_config::ApprovalMode::Default;
    StatusSnapshot status;
};

/// What the change that asks for a rebind chose anew. Those settings come from where the change
/// put them (the saved file, the profile); every other setting the start's command line or
/// environment gave (--base-url, BASE_URL, --model, --max-turns, …) stays in force, as it did
/// at the start.
struct RebindChange {
    /// The change chose the provider (the wizard, `/provider`, a profile naming one).
    bool provider = false;
    /// The change chose the model, the endpoint or the key (the wizard, `/provider`, a profile).
    bool model = false;
    bool base_url = false;
    bool api_key = false;
    /// A settings save wrote the turn limit.
    bool max_turns = false;
    /// The model picked in the session (`/model`): used unless the change chose the model.
    std::optional<std::string> picked_model;
    friend bool operator==(const RebindChange&, const RebindChange&) = default;
};

/// The start's overrides without those `change` chose anew, and with the picked model.
[[nodiscard]] qorva_config::ConfigOverrides rebind_overrides(const qorva_config::ConfigOverrides& start,
                                                             const RebindChange& change);

/// The model a provider switch uses: by the name's native type (anthropic, openai, bedrock,
/// vertex, gemini and its alias google); nothing for other names.
[[nodiscard]] std::optional<std::string> provider_default_model(std::string_view provider);
/// "You are talking to <user>." before the prompt (a blank line between), trimmed texts.
[[nodiscard]] std::string prepend_user_name(std::string_view prompt, std::optional<std::string_view> user);

/// Where the session commands find saved sessions.
struct SessionStoreHandle {
    std::string directory;
    bool enabled = true;
    std::uint64_t max_sessions = 0;
};

/// A configured hook as the UI lists it: its name and "pre-tool-use", "post-tool-use" or "stop".
struct HookListEntry {
    std::string name;
    std::string event;
    friend bool operator==(const HookListEntry&, const HookListEntry&) = default;
};

/// A skill of the session's catalog that the UI may offer as a slash command.
struct SkillCommandEntry {
    std::string name;
    std::string description;
    bool user_invocable = true;
    friend bool operator==(const SkillCommandEntry&, const SkillCommandEntry&) = default;
};

/// An MCP server of the session and whether its connection is alive.
struct McpServerStatus {
    std::string name;
    bool alive = false;
    friend bool operator==(const McpServerStatus&, const McpServerStatus&) = default;
};

class EngineBridge {
public:
    EngineBridge(std::shared_ptr<LockedEngine> engine,
                 std::shared_ptr<qorva_protocol::ApprovalRegistry> approvals, EventSender events,
                 qorva_runtime::Runtime& runtime, std::shared_ptr<MutedTurns> muted);

    /// Starts one engine turn with `text` as the user's message; dropped while a turn runs.
    void submit_turn(std::string text, std::string turn_id);
    /// Whether a turn task is running.
    [[nodiscard]] bool turn_in_progress() const;
    /// Stops the running turn: "Turn cancelled." and a stream end; nothing without one.
    void cancel_turn();
    /// Folds the older part of the conversation into one summary message.
    void compact();
    /// Makes the engine use `model` (of the current provider) from its next request on.
    void set_model(std::string model);
    /// Lists the models the session can switch to, as one notice.
    void show_models();
    /// Runs a skill through the session's "Skill" tool.
    void run_skill(std::string name, std::optional<std::string> arguments);
    /// Answers a pending approval positively; "egress:" ids go to the approval broker.
    void approve(std::string_view request_id, std::optional<std::string> answer,
                 const qorva_protocol::ApprovalScope& scope);
    /// Answers a pending approval negatively.
    void deny_approval(std::string_view request_id, std::string reason);
    /// Answers a network-egress approval.
    void respond_egress_approval(std::string_view request_id, bool approved, bool always);
    /// True when `request_id` was pending with the session's broker, which now has the answer.
    bool resolve_broker_request(std::string_view request_id, bool approved);

    /// Starts or stops voice capture through the session's "voice_mode" tool; the answer comes
    /// back as one notice ("Recording started…", "Recording stopped, transcribing…", or why not).
    void toggle_voice();
    /// Builds the repository map of `project_root` on the blocking pool and posts its report.
    void index_project();
    /// Connects the server `spec` describes (a URL or a command line) as `name` and registers
    /// its tools into the running session, not into any configuration file. A blank `spec`
    /// posts the "mcp_add" error at once; the connection runs on a task. Refused (retryable)
    /// while a turn runs, so that the turn's tools stay as they were.
    void add_mcp_server(std::string name, std::string_view spec);
    /// The MCP servers of the session: those of the start-up listing, then those added with
    /// `add_mcp_server`, each with whether it is alive now.
    [[nodiscard]] std::vector<McpServerStatus> mcp_listing() const;

    /// Empties the engine's conversation and drops the model pin.
    void clear_conversation();
    /// The file tools forget what they served (the files were put back to a checkpoint).
    void forget_served_reads();
    void enter_plan_mode();
    void exit_plan_mode();
    /// Installs `messages` as the engine's conversation.
    void replace_conversation(std::vector<qorva_types::Message> messages);
    /// The first saved session (in index order) whose id equals or begins with `id_or_prefix`;
    /// nothing without a store, on a store failure or without a match. Reads files at once.
    [[nodiscard]] std::optional<qorva_agent::session::Session> find_session(std::string_view id_or_prefix) const;
    /// The saved sessions in index order; empty without a store or on a store failure.
    [[nodiscard]] std::vector<qorva_agent::session::SessionMeta> list_sessions() const;

    /// Re-resolves the configuration with the start's overrides (less what `change` chose anew)
    /// and rebinds the engine to it. When it does not resolve: why, as the user is shown it (the
    /// loader's text), and the warning "rebind skipped: …" logged. A provider without a model is
    /// bound with none: the caller shows the result's status, and the workspace sends nothing
    /// until `/model` picks one.
    [[nodiscard]] std::expected<RebindResult, std::string> rebind_from_config(bool keep_mode,
                                                                             const RebindChange& change = {});
    /// The header facts of the configuration as such a rebind would resolve it now (a provider
    /// without a model with none); nothing when it does not resolve. Touches no engine.
    [[nodiscard]] std::optional<StatusSnapshot> saved_status(const RebindChange& change = {}) const;
    /// The same with the profile: what the profile of the user file sets (provider, model,
    /// endpoint, key) wins over the start's; `picked_model` stays unless the profile names a
    /// provider or a model.
    [[nodiscard]] std::expected<RebindResult, std::string>
    rebind_profile(std::string_view profile, bool keep_mode, std::optional<std::string> picked_model = std::nullopt);
    /// The same with the provider and its default model: the start's endpoint, key and model
    /// were the old provider's and are left out. A provider without a model is refused (the
    /// header would still show the old model).
    [[nodiscard]] std::expected<RebindResult, std::string> rebind_provider(std::string_view provider, bool keep_mode);
    /// Applies a resolved configuration: provider chain, model, greeting prompt and (unless
    /// `keep_mode`) the approval mode, once the engine is free; the result at once. Why not, when
    /// the provider cannot be built.
    [[nodiscard]] std::expected<RebindResult, std::string> rebind(const qorva_config::LoadedConfig& config,
                                                                  bool keep_mode);

    /// A sink that posts on the UI channel (for tasks that report later, such as a sign-in).
    [[nodiscard]] std::shared_ptr<const qorva_protocol::OutputSink> ui_sink() const;
    [[nodiscard]] qorva_runtime::Runtime& runtime() const { return m_runtime; }
    [[nodiscard]] const std::shared_ptr<qorva_protocol::ApprovalRegistry>& approvals() const { return m_approvals; }

    /// Resolves the configuration for a rebind; unless a test replaces it, `load_config` with
    /// the given overrides and model need (its warnings go to the log, not onto the screen), and
    /// a model of another provider's family settled as the start settles it.
    std::function<std::expected<qorva_config::LoadedConfig, qorva_config::LoadError>(
        const qorva_config::ConfigOverrides&, qorva_config::ModelNeed)>
        resolve_config;
    /// The start's command-line and environment overrides: every rebind resolves with them in
    /// force (see RebindChange).
    qorva_config::ConfigOverrides start_overrides;
    /// The skills, MCP servers and hooks of the session, as the panels list them.
    [[nodiscard]] EngineLists panel_lists() const;

    /// Where project indexing starts.
    std::string project_root = ".";
    /// The hook installed in the engine that copies each file before a turn first changes it;
    /// the UI opens and closes its turns.
    std::shared_ptr<TurnStartCopies> turn_start_copies;
    std::optional<SessionStoreHandle> sessions_dir;
    /// What the launch found beside the conversation (filled after construction).
    std::vector<SkillCommandEntry> skill_commands;
    std::vector<McpServerStatus> mcp_servers;
    std::vector<HookListEntry> hooks;
    /// How `add_mcp_server` connects; tests let the HTTP transports reach loopback servers.
    qorva_mcp::ConnectOptions mcp_connect_options;

    [[nodiscard]] const std::shared_ptr<LockedEngine>& engine() const { return m_engine; }

private:
    void post(qorva_protocol::ProtocolEvent event);

    std::shared_ptr<LockedEngine> m_engine;
    std::shared_ptr<qorva_protocol::ApprovalRegistry> m_approvals;
    EventSender m_events;
    qorva_runtime::Runtime& m_runtime;
    std::shared_ptr<MutedTurns> m_muted;
    qorva_runtime::CancelToken m_turn_cancel;
    std::optional<qorva_runtime::JoinHandle<void>> m_turn_task;
    std::string m_turn_id;
    /// Servers added during the run; the managers live as long as their registered tools do.
    struct AddedServers {
        std::mutex mutex;
        std::vector<std::pair<std::string, std::shared_ptr<qorva_mcp::McpManager>>> servers;
    };
    std::shared_ptr<AddedServers> m_added_mcp = std::make_shared<AddedServers>();
};

/// Keeps the first message, folds every message between it and the last `keep` into one
/// summary message, keeps the last `keep`; nothing when at most keep + 2 messages. When the
/// first kept message answers tool calls, the assistant message that made them is kept too, so
/// that no kept result loses its call (providers refuse such a request).
void compact_messages(std::vector<qorva_types::Message>& conversation, std::size_t keep);

/// "/compact" of an idle engine, in every front end that has it: the conversation folded by
/// `compact_messages` (the last 8 kept), and the line that says what it did.
[[nodiscard]] std::string compact_conversation_now(qorva_agent::engine::Engine& engine);

} // namespace qorva_cli::tui
