#pragma once
// The turn engine of the agent protocol server: one fully bootstrapped engine per session,
// built on the session's first prompt and kept until the session is deleted. Deleting it
// cancels its turn and releases its engine (MCP children, watchers, tasks); the table keeps a
// record of the id that holds nothing.
//
//     auto engine = std::make_shared<qorva_cli::acp_engine::AcpEngine>(config, cwd, runtime);
//     engine->allow_all_tools = args.allow_all_tools;
//     auto server = std::make_shared<qorva_acp::AcpServer>(engine);
//
// A prompt runs as a detached task on the runtime's blocking pool; its events leave the engine
// as host-protocol events through the session's sink and protocol writer, both of which
// forward to the channel of the turn in progress, and reach the client as agent-protocol
// events through a TurnEventStream. Turns of one session run one at a time, in arrival order.

#include <qorva_acp/server/server.hpp>

#include <qorva_agent/bootstrap/bootstrap.hpp>
#include <qorva_agent/session/store.hpp>
#include <qorva_config/loader.hpp>
#include <qorva_protocol/approval.hpp>
#include <qorva_protocol/event_writer.hpp>
#include <qorva_protocol/protocol_output.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_runtime/channel.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qorva_runtime {
class Runtime;
}

namespace qorva_cli::acp_engine {

using EventSender = qorva_runtime::UnboundedSender<qorva_protocol::ProtocolEvent>;

/// The reason a pending approval is denied with when the client of the stream that announced it
/// has gone: nobody is left to answer it, and the session's next prompt must not wait for it.
inline constexpr std::string_view client_disconnected_reason = "the client disconnected";

/// The protocol error code of a fault of the server itself, which the client sees as an internal
/// error that no retry mends: a parked session whose stored conversation is gone.
inline constexpr std::string_view kServerFaultCode = "internal_error";

/// Denies the pending approval of a call id with `client_disconnected_reason`.
using DenyUnheard = std::function<void(const std::string& call_id)>;

/// Where the session's events go: the sender of the turn in progress (empty before the first).
struct SinkSlot {
    std::mutex mutex;
    std::optional<EventSender> sender;
    /// Called for an approval announced when no client reads the turn's events any more; set
    /// once, before the session's first turn.
    DenyUnheard deny_unheard;

    /// A copy of the held sender, taken under the lock.
    [[nodiscard]] std::optional<EventSender> current();
    void replace(EventSender sender);
};

/// The session engine's protocol writer: every event to the slot's channel (dropped when the
/// slot is empty, and an approval request then denied at once); never fails.
class ForwardingWriter final : public qorva_protocol::EventWriter {
public:
    explicit ForwardingWriter(std::shared_ptr<SinkSlot> slot) : m_slot(std::move(slot)) {}
    [[nodiscard]] std::expected<void, qorva_protocol::IoError> write_event(const qorva_protocol::ProtocolEvent& event) override;

private:
    std::shared_ptr<SinkSlot> m_slot;
};

/// The session's OutputSink: the host protocol's sink over `writer`, so that the engine's sink
/// operations become host-protocol events on the same channel.
[[nodiscard]] std::shared_ptr<qorva_protocol::ProtocolOutput> forwarding_sink(std::shared_ptr<ForwardingWriter> writer);

/// One turn's host-protocol events as agent-protocol events; ends after done or error. Dropped
/// before its end (the client went away), it stops the turn's events and denies, through
/// `deny_unheard`, every approval it announced that is still open.
class TurnEventStream final : public qorva_acp::EventStream {
public:
    explicit TurnEventStream(qorva_runtime::Receiver<qorva_protocol::ProtocolEvent> receiver,
                             DenyUnheard deny_unheard = {})
        : m_receiver(std::move(receiver)), m_deny_unheard(std::move(deny_unheard)) {}
    ~TurnEventStream() override;
    TurnEventStream(const TurnEventStream&) = delete;
    TurnEventStream& operator=(const TurnEventStream&) = delete;
    [[nodiscard]] Poll next(qorva_acp::MessageEvent& out, std::chrono::milliseconds wait) override;
    /// The agent-protocol event of one host-protocol event; nothing for a kind it skips.
    [[nodiscard]] std::optional<qorva_acp::MessageEvent> map(const qorva_protocol::ProtocolEvent& event);

private:
    qorva_runtime::Receiver<qorva_protocol::ProtocolEvent> m_receiver;
    DenyUnheard m_deny_unheard;
    std::unordered_map<std::string, std::pair<std::string, qorva_json::Value>> m_pending_calls;
    /// Calls announced as waiting for approval and not yet given a result.
    std::set<std::string> m_awaiting;
    bool m_finished = false;
};

/// A lock granted in the order it was asked for.
class FifoLock {
public:
    class Guard {
    public:
        explicit Guard(FifoLock& lock) : m_lock(&lock) {}
        Guard(Guard&& other) noexcept : m_lock(std::exchange(other.m_lock, nullptr)) {}
        Guard(const Guard&) = delete;
        ~Guard();

    private:
        FifoLock* m_lock;
    };
    [[nodiscard]] Guard lock();
    /// The lock when nobody holds it or waits for it; nothing otherwise.
    [[nodiscard]] std::optional<Guard> try_lock();
    /// Whether someone waits for the lock (its holder does not count).
    [[nodiscard]] bool has_waiters();

private:
    std::mutex m_mutex;
    std::condition_variable m_turn;
    std::uint64_t m_next = 0;
    std::uint64_t m_serving = 0;
};

struct SessionEntry {
    /// The session's id (empty for the record of a session deleted before it started).
    std::string id;
    /// The model the session was created with, which every engine of it runs; nothing: the
    /// server's.
    std::optional<std::string> model;
    std::vector<std::string> tool_names;
    FifoLock engine_lock;
    std::optional<qorva_agent::bootstrap::BootstrapResult> boot;
    std::shared_ptr<qorva_protocol::ApprovalRegistry> approvals;
    std::shared_ptr<SinkSlot> slot;
    std::shared_ptr<qorva_protocol::ProtocolOutput> sink;

    /// The engine's token as its bootstrap made it (a run budget's watchdog stops it); each
    /// turn runs under a child of it.
    qorva_runtime::CancelToken engine_base = qorva_runtime::CancelToken::never();

    /// Guards `run`, `ended`, and the release of `boot`, `approvals` and `sink`.
    std::mutex run_mutex;
    /// The turn in progress: its run and, for as long as it runs, the engine's own token, so
    /// that cancelling it also stops a request or tool call under way.
    qorva_runtime::CancelToken run = qorva_runtime::CancelToken::never();
    /// Set when the session was deleted; the entry then stays as a record holding nothing.
    bool ended = false;
    /// Whether the store holds the session as its last turn left it (that turn's own save
    /// reached it): only then may its engine be let go.
    bool stored = false;
    /// Why the session ended, for a turn it stopped: "session was deleted", or the server's
    /// shutdown.
    std::string end_reason;

    /// The writer every engine of the session writes through (the sink and the approval
    /// emitter wrap it), kept across engines.
    std::shared_ptr<ForwardingWriter> writer;
    /// What the session's engine was told and its store does not keep, taken when the engine
    /// was let go while idle and given to the next one.
    std::optional<qorva_agent::engine::Engine::CarriedSettings> carried;
    /// When its last turn ended, for letting go of the least recently used idle engines first.
    std::atomic<std::uint64_t> last_used{0};
    /// The hold of the stored session (its process and start time in a claim file beside it),
    /// kept with this record, whatever becomes of the engine, until the session is deleted or
    /// the server ends: another program opening it is refused. Guarded as `boot` is.
    std::optional<qorva_agent::session::SessionClaim> claim;

    [[nodiscard]] qorva_agent::engine::Engine& engine() { return boot->engine; }
    /// Whether the session holds an engine now (guarded by `run_mutex`).
    [[nodiscard]] bool resident();
    /// Lets go of the engine alone, keeping the approvals, the sink and what was carried: the
    /// session's next turn builds one again from the store. Only once `stored`; false (the
    /// engine kept) otherwise, or when there is none. Called under `engine_lock`.
    bool park();
    [[nodiscard]] bool has_ended();
    /// Drops the engine (its tasks, watchers and MCP children), the approvals and the sink.
    /// Called with no turn running (under `engine_lock`) or from the destructor.
    void release();
    ~SessionEntry();
};

class AcpEngine : public qorva_acp::TurnEngine, public std::enable_shared_from_this<AcpEngine> {
public:
    AcpEngine(qorva_config::LoadedConfig config, std::string cwd, qorva_runtime::Runtime& runtime);

    /// Every new session's approvals in force mode: nothing is ever asked.
    bool allow_all_tools = false;
    /// How many idle sessions keep their engine (its databases, watchers, threads and MCP
    /// children) between turns; beyond it the least recently used idle ones let theirs go and
    /// build it again from the store at their next prompt.
    std::size_t resident_engines = 16;
    /// When set, every session's bootstrap uses it instead of building a provider.
    qorva_providers::SharedProvider provider;

    [[nodiscard]] std::expected<qorva_acp::EventStreamPtr, qorva_acp::AcpError>
    prompt(const std::string& session_id, const std::string& text,
           const std::vector<qorva_acp::ToolDefinition>& tools, const std::optional<std::string>& model) override;
    /// The same with the engine's own model.
    [[nodiscard]] std::expected<qorva_acp::EventStreamPtr, qorva_acp::AcpError>
    prompt(const std::string& session_id, const std::string& text, const std::vector<qorva_acp::ToolDefinition>& tools) {
        return prompt(session_id, text, tools, std::nullopt);
    }
    [[nodiscard]] std::expected<void, qorva_acp::AcpError>
    resolve_approval(const std::string& session_id, const std::string& call_id,
                     qorva_acp::ApprovalDecision decision) override;
    void end_session(const std::string& session_id) override;
    /// Ends every session as `end_session` does and waits until their engines are released
    /// (the server's shutdown), at most `wait`; false when some were still held then.
    bool end_all(std::chrono::milliseconds wait = std::chrono::seconds(10));

    /// The session's entry, built on first use (outside the table lock; the first insertion of
    /// an id wins) to run `model` (nothing: the server's). Errors: "engine bootstrap failed:
    /// …", "engine init_session failed: …".
    [[nodiscard]] std::expected<std::shared_ptr<SessionEntry>, qorva_acp::AcpError>
    start_session(const std::string& id, const std::optional<std::string>& model = std::nullopt);
    /// Runs one turn on `entry` as a detached task; its events arrive on the returned stream.
    [[nodiscard]] std::unique_ptr<TurnEventStream> spawn_engine_turn(std::string text, std::string msg_id,
                                                                     std::shared_ptr<SessionEntry> entry);
    /// How many sessions are live (deleted ones are not), whether or not they hold an engine.
    [[nodiscard]] std::size_t session_count() const;
    /// How many sessions hold an engine right now.
    [[nodiscard]] std::size_t resident_count() const;
    /// How many ids the table has a record of, deleted sessions included.
    [[nodiscard]] std::size_t record_count() const;
    /// How many ids are being started right now (each start leaves the table when it ends,
    /// whether it succeeded or not).
    [[nodiscard]] std::size_t starting_count() const;

private:
    /// Builds the engine of session `entry.id`: a new session, or (`resumed`) the stored one with
    /// what its last engine carried. Errors: "engine bootstrap failed: …", "engine init_session
    /// failed: …".
    [[nodiscard]] std::expected<void, qorva_acp::AcpError>
    build_engine(SessionEntry& entry, std::optional<qorva_agent::session::Session> resumed,
                 std::optional<qorva_agent::session::SessionOnDisk> read = std::nullopt);
    /// Inside a turn's task, before the turn: the parked session's engine built again.
    [[nodiscard]] std::expected<void, qorva_acp::AcpError> rebuild_engine(SessionEntry& entry);
    /// After a turn: the idle engines beyond `resident_engines`, least recently used first, are
    /// let go.
    void park_idle_engines();
    /// Ends one session with the text its stopped turn is told.
    void end_session_because(const std::string& session_id, std::string reason);
    /// `entry`, or "session not found" when it is the record of a deleted session.
    [[nodiscard]] static std::expected<std::shared_ptr<SessionEntry>, qorva_acp::AcpError>
    live_entry(const std::string& id, const std::shared_ptr<SessionEntry>& entry);
    /// The start lock of one id and how many starts of it hold or wait for it.
    struct StartGate {
        std::mutex mutex;
        std::size_t users = 0;
    };

    qorva_config::LoadedConfig m_config;
    std::string m_cwd;
    qorva_runtime::Runtime& m_runtime;
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, std::shared_ptr<SessionEntry>> m_sessions;
    /// One lock per id being started: a second first prompt waits for the first start and then
    /// finds its entry, where starting again would find the session record already made.
    std::unordered_map<std::string, std::shared_ptr<StartGate>> m_starting;
    /// Ended sessions whose engines are still being released.
    struct Releases {
        std::mutex mutex;
        std::condition_variable done;
        std::size_t pending = 0;
    };
    std::shared_ptr<Releases> m_releasing = std::make_shared<Releases>();
    std::atomic<std::uint64_t> m_turns{0};
};

/// An AcpEngine addressed by agent name and conversation key. No route calls it.
class NamedAcpEngine {
public:
    struct Capabilities {
        std::vector<std::string> tools;
    };
    struct Description {
        std::string agent_name;
        std::string product;
        std::string version;
        Capabilities capabilities;
    };
    struct Reply {
        std::string agent_name;
        std::string request_id;
        std::string text;
        std::optional<std::string> conversation_key;
    };

    NamedAcpEngine(std::shared_ptr<AcpEngine> engine, std::string agent_name)
        : m_engine(std::move(engine)), m_agent_name(std::move(agent_name)) {}

    /// The id of the default session: the version-5 UUID of the agent name (a host name is not
    /// an id the session store takes).
    [[nodiscard]] std::string default_session_id() const;
    [[nodiscard]] Description describe(const std::string& request_id);
    [[nodiscard]] Capabilities capabilities();
    [[nodiscard]] std::expected<Reply, std::string> send_message(const std::string& request_id, const std::string& text,
                                                                 const std::optional<std::string>& conversation_key);

private:
    [[nodiscard]] std::vector<std::string> default_session_tools();
    std::shared_ptr<AcpEngine> m_engine;
    std::string m_agent_name;
};

/// $HOSTNAME when set, valid and not empty, else "quorvel-core".
[[nodiscard]] std::string local_agent_name();

} // namespace qorva_cli::acp_engine
