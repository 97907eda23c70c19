#include <qorva_cli/acp_engine/engine.hpp>

#include <qorva_cli/builtin_plugins.hpp>
#include <qorva_cli/prompt_modes.hpp>

#include <qorva_agent/approvals/egress_doorbell.hpp>
#include <qorva_agent/engine/session_start.hpp>
#include <qorva_agent/engine/turn_loop.hpp>
#include <qorva_base/env.hpp>
#include <qorva_base/ids.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_mcp/client/manager.hpp>
#include <qorva_protocol/approval_emitter.hpp>
#include <qorva_providers/error_text.hpp>
#include <qorva_runtime/pool.hpp>
#include <qorva_types/model_aliases.hpp>

#include <fmt/format.h>

#include <malloc.h>

#include <algorithm>

namespace qorva_cli::acp_engine {

namespace qp = qorva_protocol;
namespace qe = qorva_agent::engine;
using qorva_acp::AcpError;

namespace {

constexpr std::chrono::seconds kApprovalTimeout{300};


} // namespace

std::optional<EventSender> SinkSlot::current() {
    std::lock_guard lock(mutex);
    return sender;
}

void SinkSlot::replace(EventSender next) {
    std::optional<EventSender> previous;
    {
        std::lock_guard lock(mutex);
        previous = std::exchange(sender, std::move(next));
    }
    // The previous turn's sender goes outside the lock; when it was that channel's last, a
    // reader still waiting there sees the end.
}

std::expected<void, qp::IoError> ForwardingWriter::write_event(const qp::ProtocolEvent& event) {
    auto sender = m_slot->current();
    const bool heard = sender && sender->send(qp::ProtocolEvent(event)).has_value();
    // An approval nobody can answer is denied at once rather than left to time out, so that
    // the turn ends and the session's next prompt is served.
    if (!heard && m_slot->deny_unheard) {
        if (const auto* asked = std::get_if<qp::event::ApprovalRequired>(&event)) m_slot->deny_unheard(asked->call_id);
    }
    return {};
}

std::shared_ptr<qp::ProtocolOutput> forwarding_sink(std::shared_ptr<ForwardingWriter> writer) {
    return std::make_shared<qp::ProtocolOutput>(std::move(writer), qp::ProtocolOutputOptions{});
}

TurnEventStream::~TurnEventStream() {
    if (m_finished || !m_deny_unheard) return;
    // From here on the turn's events find the channel closed (the writer denies an approval it
    // announces then); what it sent already is looked through for approvals still open.
    m_receiver.close();
    for (auto got = m_receiver.try_recv(); got; got = m_receiver.try_recv()) (void)map(*got);
    for (const auto& call_id : m_awaiting) m_deny_unheard(call_id);
}

std::optional<qorva_acp::MessageEvent> TurnEventStream::map(const qp::ProtocolEvent& event) {
    namespace ev = qp::event;
    namespace acp = qorva_acp::event;
    if (const auto* e = std::get_if<ev::ToolResult>(&event)) m_awaiting.erase(e->call_id);
    if (const auto* e = std::get_if<ev::ToolCancelled>(&event)) m_awaiting.erase(e->call_id);
    if (const auto* e = std::get_if<ev::ToolPanicked>(&event)) m_awaiting.erase(e->call_id);
    if (const auto* e = std::get_if<ev::ApprovalRequired>(&event)) m_awaiting.insert(e->call_id);
    if (const auto* e = std::get_if<ev::TextDelta>(&event)) return acp::TextDelta{.text = e->text};
    if (const auto* e = std::get_if<ev::Thinking>(&event)) return acp::Thinking{.text = e->text};
    if (const auto* e = std::get_if<ev::ToolRequest>(&event)) {
        m_pending_calls.insert_or_assign(e->call_id, std::make_pair(e->tool.name, e->tool.args));
        return acp::ToolCallEvent{.call = {.id = e->call_id, .name = e->tool.name, .input = e->tool.args}};
    }
    if (const auto* e = std::get_if<ev::ToolResult>(&event)) {
        return acp::ToolResultEvent{.result = {.call_id = e->call_id,
                                               .output = e->output,
                                               .is_error = e->status == qp::ToolResultStatus::Error}};
    }
    if (const auto* e = std::get_if<ev::ToolCancelled>(&event))
        return acp::ToolResultEvent{.result = {.call_id = e->call_id, .output = e->reason, .is_error = true}};
    if (const auto* e = std::get_if<ev::ToolPanicked>(&event))
        return acp::ToolResultEvent{.result = {.call_id = e->call_id, .output = e->panic_message, .is_error = true}};
    if (const auto* e = std::get_if<ev::ApprovalRequired>(&event)) {
        qorva_acp::ToolCall call{.id = e->call_id, .name = {}, .input = nullptr};
        if (auto it = m_pending_calls.find(e->call_id); it != m_pending_calls.end()) {
            call.name = std::move(it->second.first);
            call.input = std::move(it->second.second);
            m_pending_calls.erase(it);
        }
        acp::ApprovalRequired frame{.call = std::move(call), .reason = e->reason};
        if (e->sub_agent) frame.sub_agent = acp::ApprovalAsker{e->sub_agent->name, e->sub_agent->agent};
        return frame;
    }
    if (const auto* e = std::get_if<ev::StreamEnd>(&event)) {
        m_finished = true;
        std::string reason = "end_turn";
        if (e->finish_reason == qp::StreamFinishReason::Length) reason = "max_tokens";
        if (e->finish_reason == qp::StreamFinishReason::Error) reason = "refusal";
        return acp::Done{.stop_reason = std::move(reason)};
    }
    if (const auto* e = std::get_if<ev::Error>(&event)) {
        m_finished = true;
        // A fault of the server itself (a parked session its store no longer holds) is no
        // engine error a retry would mend.
        const bool server_fault = e->error.code == kServerFaultCode;
        return acp::Error{.error = {.code = server_fault ? qorva_acp::kInternalError : qorva_acp::kEngineError,
                                    .message = e->error.message,
                                    .data = nlohmann::json{{"retryable", e->error.retryable}}}};
    }
    return std::nullopt;
}

qorva_acp::EventStream::Poll TurnEventStream::next(qorva_acp::MessageEvent& out, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!m_finished) {
        auto got = m_receiver.recv_until(deadline, qorva_runtime::CancelToken::never());
        if (!got) {
            if (got.error().kind() == qorva_runtime::RecvError::Kind::TimedOut) return Poll::Idle;
            m_finished = true;
            return Poll::End;
        }
        if (auto mapped = map(*got)) {
            out = std::move(*mapped);
            return Poll::Event;
        }
    }
    return Poll::End;
}

FifoLock::Guard FifoLock::lock() {
    std::unique_lock lock(m_mutex);
    const std::uint64_t ticket = m_next++;
    m_turn.wait(lock, [&] { return m_serving == ticket; });
    return Guard(*this);
}

std::optional<FifoLock::Guard> FifoLock::try_lock() {
    std::lock_guard lock(m_mutex);
    if (m_next != m_serving) return std::nullopt;
    ++m_next;
    return Guard(*this);
}

bool FifoLock::has_waiters() {
    std::lock_guard lock(m_mutex);
    return m_next - m_serving > 1;
}

FifoLock::Guard::~Guard() {
    if (m_lock == nullptr) return;
    {
        std::lock_guard lock(m_lock->m_mutex);
        ++m_lock->m_serving;
    }
    m_lock->m_turn.notify_all();
}

bool SessionEntry::has_ended() {
    std::lock_guard lock(run_mutex);
    return ended;
}

bool SessionEntry::resident() {
    std::lock_guard lock(run_mutex);
    return boot.has_value();
}

bool SessionEntry::park() {
    std::optional<qorva_agent::bootstrap::BootstrapResult> engine_parts;
    std::shared_ptr<qp::ProtocolOutput> old_sink;
    {
        std::lock_guard lock(run_mutex);
        // Only the store can give the next engine the conversation: a session it does not hold
        // as it stands (no turn saved yet, or a save that failed) keeps its engine.
        if (ended || !boot || !stored) return false;
        carried = boot->engine.carried_settings();
        engine_parts = std::exchange(boot, std::nullopt);
        // The engine's watchers hang on to the sink it was built with: a fresh one for the next
        // engine lets them go with this one.
        old_sink = std::exchange(sink, forwarding_sink(writer));
    }
    { qorva_mcp::McpShutdownGuard shutdown(engine_parts->mcp_managers); }
    engine_parts.reset();
    old_sink.reset();
    return true;
}

void SessionEntry::release() {
    std::optional<qorva_agent::bootstrap::BootstrapResult> engine_parts;
    std::shared_ptr<qp::ApprovalRegistry> registry;
    std::shared_ptr<qp::ProtocolOutput> output;
    std::optional<qorva_agent::session::SessionClaim> held;
    {
        std::lock_guard lock(run_mutex);
        held = std::exchange(claim, std::nullopt);
        engine_parts = std::exchange(boot, std::nullopt);
        registry = std::exchange(approvals, nullptr);
        output = std::exchange(sink, nullptr);
        run = qorva_runtime::CancelToken::never();
    }
    if (!engine_parts) return;
    // The session's MCP children close first; then the engine with its tasks and watchers.
    { qorva_mcp::McpShutdownGuard shutdown(engine_parts->mcp_managers); }
    // The engine writes the session whole as it goes; the claim goes after it.
    engine_parts.reset();
    held.reset();
}

SessionEntry::~SessionEntry() { release(); }

AcpEngine::AcpEngine(qorva_config::LoadedConfig config, std::string cwd, qorva_runtime::Runtime& runtime)
    : m_config(std::move(config)), m_cwd(std::move(cwd)), m_runtime(runtime) {}

std::size_t AcpEngine::session_count() const {
    std::lock_guard lock(m_mutex);
    std::size_t live = 0;
    for (const auto& [id, entry] : m_sessions) live += entry->has_ended() ? 0 : 1;
    return live;
}

std::size_t AcpEngine::resident_count() const {
    std::lock_guard lock(m_mutex);
    std::size_t resident = 0;
    for (const auto& [id, entry] : m_sessions) resident += entry->resident() ? 1 : 0;
    return resident;
}

std::size_t AcpEngine::record_count() const {
    std::lock_guard lock(m_mutex);
    return m_sessions.size();
}

std::size_t AcpEngine::starting_count() const {
    std::lock_guard lock(m_mutex);
    return m_starting.size();
}

std::expected<std::shared_ptr<SessionEntry>, AcpError> AcpEngine::live_entry(const std::string& id,
                                                                            const std::shared_ptr<SessionEntry>& entry) {
    // A deleted session's record is not started again: its id stays taken in the session store.
    if (entry->has_ended()) return std::unexpected(qorva_acp::session_not_found(id));
    return entry;
}

std::expected<std::shared_ptr<SessionEntry>, AcpError> AcpEngine::start_session(const std::string& id,
                                                                               const std::optional<std::string>& model) {
    std::shared_ptr<StartGate> starting;
    {
        std::lock_guard lock(m_mutex);
        if (auto it = m_sessions.find(id); it != m_sessions.end()) return live_entry(id, it->second);
        auto& slot = m_starting[id];
        if (!slot) slot = std::make_shared<StartGate>();
        starting = slot;
        ++starting->users;
    }
    // The last start of an id to finish, whatever its outcome, takes the id's gate out of the
    // table; a failed start must not leave it behind.
    struct Release {
        AcpEngine& self;
        const std::string& id;
        StartGate& gate;
        ~Release() {
            std::lock_guard lock(self.m_mutex);
            if (--gate.users == 0) self.m_starting.erase(id);
        }
    } release{*this, id, *starting};
    // Other ids are not held up: only starts of this id wait for each other.
    std::lock_guard start_lock(starting->mutex);
    {
        std::lock_guard lock(m_mutex);
        if (auto it = m_sessions.find(id); it != m_sessions.end()) return live_entry(id, it->second);
    }
    auto entry = std::make_shared<SessionEntry>();
    entry->id = id;
    entry->model = model;
    entry->slot = std::make_shared<SinkSlot>();
    entry->writer = std::make_shared<ForwardingWriter>(entry->slot);
    entry->sink = forwarding_sink(entry->writer);
    entry->approvals = std::make_shared<qp::ApprovalRegistry>(kApprovalTimeout);
    if (allow_all_tools) entry->approvals->set_mode(qp::ApprovalMode::Force);
    if (auto built = build_engine(*entry, std::nullopt); !built) return std::unexpected(built.error());
    entry->tool_names = entry->engine().tool_registry()->tool_names();

    std::lock_guard lock(m_mutex);
    auto [it, inserted] = m_sessions.emplace(id, entry);
    return live_entry(id, it->second);
}

std::expected<void, AcpError> AcpEngine::build_engine(SessionEntry& entry,
                                                     std::optional<qorva_agent::session::Session> resumed,
                                                     std::optional<qorva_agent::session::SessionOnDisk> read) {
    const std::string& id = entry.id;
    const bool resuming = resumed.has_value();
    qorva_agent::bootstrap::BootstrapParams params;
    params.config = m_config;
    // The session's model as `--model` gives a run its own: aliases spelled out, and the store
    // and the usage record it.
    if (entry.model) {
        params.config.model = *entry.model;
        if (auto full = qorva_types::resolve_model_alias(*entry.model)) params.config.model = std::move(*full);
    }
    params.cwd = m_cwd;
    params.sink = entry.sink;
    params.provider = provider;
    params.plugin_runtimes = program_plugin_runtimes();
    params.resumed_session = std::move(resumed);
    params.resumed_disk = std::move(read);
    auto boot = qorva_agent::bootstrap::bootstrap_engine(std::move(params), m_runtime);
    if (!boot) return std::unexpected(AcpError::protocol("engine bootstrap failed: " + boot.error().display()));
    {
        std::lock_guard lock(entry.run_mutex);
        entry.boot.emplace(std::move(*boot));
    }
    qe::Engine& eng = entry.engine();
    entry.engine_base = eng.new_run_token();
    if (!resuming) {
        // A second program opening this session is told who writes it.
        eng.set_session_holder("acp serve session " + id);
        if (auto created = eng.init_session(m_cwd, m_config.provider_name, id); !created)
            return std::unexpected(AcpError::protocol("engine init_session failed: " + created.error().display()));
        // The session's record keeps the hold, not the engine: it outlives an engine let go
        // while the session idles.
        entry.claim = eng.take_session_claim();
    }
    eng.rebind_session_memory();
    if (!resuming) eng.fire_session_start();
    if (entry.carried) eng.adopt_carried_settings(*entry.carried);
    eng.set_approval_registry(entry.approvals, &m_runtime);
    eng.set_protocol_writer(std::make_shared<qp::ProtocolApprovalEmitter>(entry.writer, entry.approvals));
    // Egress questions of this session ring its own broker and reach its own stream.
    (void)qorva_agent::approvals::attach_egress_doorbell(eng.approval_broker(), entry.sink);
    entry.slot->deny_unheard = [registry = std::weak_ptr<qp::ApprovalRegistry>(entry.approvals),
                                broker = std::weak_ptr<qorva_agent::approvals::ApprovalBroker>(eng.approval_broker())](
                                   const std::string& call_id) {
        if (auto approvals = registry.lock())
            approvals->complete(call_id, qp::ApprovalDecision::denied(std::string(client_disconnected_reason)));
        if (auto questions = broker.lock()) (void)questions->resolve(call_id, {.approved = false, .answer = {}});
    };
    return {};
}

std::expected<void, AcpError> AcpEngine::rebuild_engine(SessionEntry& entry) {
    // The engine went while the session idled; its conversation is in the store, saved at the
    // end of its last turn.
    const qorva_agent::session::SessionStore store(m_config.session.directory, m_config.session.max_sessions);
    qorva_agent::session::SessionOnDisk read;
    auto stored = store.load_session(entry.id, read);
    if (!stored)
        return std::unexpected(AcpError::io("session '" + entry.id +
                                            "' could not be built again from the store: " + stored.error().display()));
    return build_engine(entry, std::move(*stored), std::move(read));
}

void AcpEngine::park_idle_engines() {
    std::vector<std::shared_ptr<SessionEntry>> resident;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [id, entry] : m_sessions)
            if (entry->resident()) resident.push_back(entry);
    }
    if (resident.size() <= resident_engines) return;
    std::ranges::sort(resident, [](const auto& a, const auto& b) { return a->last_used.load() < b->last_used.load(); });
    const std::size_t excess = resident.size() - resident_engines;
    std::size_t parked = 0;
    for (const auto& entry : resident) {
        if (parked == excess) break;
        // A session at work, or with a turn waiting for it, keeps its engine.
        auto held = entry->engine_lock.try_lock();
        if (!held) continue;
        if (entry->park()) ++parked;
    }
    // What the engines freed goes back to the system only when some went.
    if (parked > 0) ::malloc_trim(0);
}

std::unique_ptr<TurnEventStream> AcpEngine::spawn_engine_turn(std::string text, std::string msg_id,
                                                              std::shared_ptr<SessionEntry> entry) {
    auto [tx, rx] = qorva_runtime::unbounded_channel<qp::ProtocolEvent>();
    DenyUnheard deny_unheard = entry->slot->deny_unheard;
    (void)m_runtime.spawn_blocking([self = shared_from_this(), entry = std::move(entry), text = std::move(text),
                                    msg_id = std::move(msg_id), tx = std::move(tx)]() mutable {
        std::optional<FifoLock::Guard> held(entry->engine_lock.lock());
        qorva_runtime::CancelToken token;
        bool parked = false;
        {
            std::lock_guard lock(entry->run_mutex);
            if (entry->ended) {
                // Deleted while this turn waited: its engine is gone or going.
                (void)tx.send(qp::event::Error{
                    .msg_id = msg_id,
                    .error = {.code = "engine_error", .message = entry->end_reason, .retryable = false}});
                return;
            }
            parked = !entry->boot.has_value();
        }
        if (parked) {
            if (auto rebuilt = self->rebuild_engine(*entry); !rebuilt) {
                // A bootstrap that failed may work next time; a session the store lost will not.
                const bool server_fault = rebuilt.error().kind() == AcpError::Kind::Io;
                (void)tx.send(qp::event::Error{
                    .msg_id = msg_id,
                    .error = {.code = std::string(server_fault ? kServerFaultCode : "engine_error"),
                              .message = server_fault ? rebuilt.error().message() : rebuilt.error().display(),
                              .retryable = !server_fault}});
                return;
            }
        }
        {
            std::lock_guard lock(entry->run_mutex);
            token = entry->engine_base.child();
            entry->run = token;
        }
        entry->slot->replace(tx);
        qe::Engine& eng = entry->engine();
        // The engine's own token is the turn's: a request in flight answers to it alone, and a
        // turn the session's end cancels must let go of the engine at once, not when the model
        // has finished talking.
        eng.set_cancel_token(token);
        entry->sink->set_msg_id(msg_id);
        auto outcome = qe::engine_turn_body(eng, text, msg_id, token);
        if (outcome) {
            qp::ProtocolUsage usage{.input_tokens = outcome->usage.input_tokens,
                                    .output_tokens = outcome->usage.output_tokens,
                                    .cache_read_tokens = std::nullopt,
                                    .cache_write_tokens = std::nullopt};
            if (outcome->usage.cache_read_tokens != 0) usage.cache_read_tokens = outcome->usage.cache_read_tokens;
            if (outcome->usage.cache_creation_tokens != 0)
                usage.cache_write_tokens = outcome->usage.cache_creation_tokens;
            (void)tx.send(qp::event::StreamEnd{
                .msg_id = msg_id, .finish_reason = stream_finish_reason(outcome->flag), .usage = usage});
        } else {
            // A turn stopped because its session was deleted or the server stops says so; the
            // text "User aborted the session" stays for a cancel of the turn itself.
            qorva_providers::ErrorParty party = qorva_providers::error_party(self->m_config);
            party.model = eng.model();
            std::string message = outcome.error().display_for(party);
            {
                std::lock_guard lock(entry->run_mutex);
                if (entry->ended && !entry->end_reason.empty()) message = entry->end_reason;
            }
            (void)tx.send(qp::event::Error{
                .msg_id = msg_id, .error = {.code = "engine_error", .message = std::move(message), .retryable = false}});
            (void)tx.send(qp::event::StreamEnd{
                .msg_id = msg_id, .finish_reason = qp::StreamFinishReason::Error, .usage = std::nullopt});
        }
        entry->last_used = ++self->m_turns;
        // The engine is let go only once the answer is in the store, and never while another
        // turn waits for this session.
        const bool saved = self->m_config.session.enabled && eng.session_in_store();
        {
            std::lock_guard lock(entry->run_mutex);
            entry->stored = saved;
        }
        const bool someone_waits = entry->engine_lock.has_waiters();
        if (!saved || someone_waits) return;
        held.reset(); // the session's own lock goes before others are looked at
        self->park_idle_engines();
    });
    return std::make_unique<TurnEventStream>(std::move(rx), std::move(deny_unheard));
}

std::expected<qorva_acp::EventStreamPtr, AcpError>
AcpEngine::prompt(const std::string& session_id, const std::string& text, const std::vector<qorva_acp::ToolDefinition>&,
                  const std::optional<std::string>& model) {
    auto entry = start_session(session_id, model);
    if (!entry) return std::unexpected(entry.error());
    // The tool overrides have no effect on the turn: the engine's registry is the session's.
    return spawn_engine_turn(text, qorva_base::Uuid::new_v4().to_string(), std::move(*entry));
}

std::expected<void, AcpError> AcpEngine::resolve_approval(const std::string& session_id, const std::string& call_id,
                                                          qorva_acp::ApprovalDecision decision) {
    std::shared_ptr<SessionEntry> entry;
    {
        std::lock_guard lock(m_mutex);
        if (auto it = m_sessions.find(session_id); it != m_sessions.end()) entry = it->second;
    }
    if (!entry) return std::unexpected(qorva_acp::session_not_found(session_id));
    std::shared_ptr<qp::ApprovalRegistry> approvals;
    std::shared_ptr<qorva_agent::approvals::ApprovalBroker> broker;
    {
        std::lock_guard lock(entry->run_mutex);
        if (!entry->ended) {
            approvals = entry->approvals;
            // An idle session without its engine has no question waiting.
            if (entry->boot) broker = entry->engine().approval_broker();
        }
    }
    const auto not_found = [&] {
        return std::unexpected(
            AcpError::session("approval not found (unknown, already resolved, or expired): " + call_id));
    };
    if (!approvals) return not_found();
    qp::ApprovalScope scope = qp::ApprovalScope::once();
    if (decision.scope.kind == qorva_acp::ApprovalScope::Kind::Always) scope = qp::ApprovalScope::always();
    if (decision.scope.kind == qorva_acp::ApprovalScope::Kind::AlwaysPrefix)
        scope = qp::ApprovalScope::always_prefix(std::move(decision.scope.prefix));
    if (approvals->resolve(call_id, decision.approved, scope, decision.answer)) return {};
    // Egress questions and script steps wait in the session's broker, not in the registry.
    if (broker && broker->resolve(call_id, {.approved = decision.approved, .answer = decision.answer})) return {};
    return not_found();
}

void AcpEngine::end_session(const std::string& session_id) { end_session_because(session_id, "session was deleted"); }

void AcpEngine::end_session_because(const std::string& session_id, std::string reason) {
    std::shared_ptr<SessionEntry> entry;
    {
        std::lock_guard lock(m_mutex);
        auto& held = m_sessions[session_id];
        if (!held) {
            // No engine yet, but a prompt that got past the session table may be building one:
            // the record of the ended session, made first, makes that start give its engine
            // back rather than keep it for good.
            held = std::make_shared<SessionEntry>();
            held->ended = true;
            held->end_reason = std::move(reason);
            return;
        }
        entry = held; // the record stays in the table; what it holds goes
    }
    {
        std::lock_guard lock(entry->run_mutex);
        if (entry->ended) return;
        entry->ended = true;
        entry->end_reason = std::move(reason);
        entry->run.cancel();
    }
    // Releasing waits for the cancelled turn to leave the engine, so it runs as a job of its
    // own and the caller's answer does not wait for it.
    {
        std::lock_guard lock(m_releasing->mutex);
        ++m_releasing->pending;
    }
    (void)m_runtime.spawn_blocking([entry = std::move(entry), releasing = m_releasing] {
        {
            auto held = entry->engine_lock.lock();
            entry->release();
        }
        std::unique_lock lock(releasing->mutex);
        if (--releasing->pending > 0) return;
        lock.unlock();
        // What the session's engine freed sits in the allocator arenas of the many threads that
        // served it (measured: about half of a long-running server's growth over 1,000
        // sessions); handing the free pages back keeps the server's size with its live sessions.
        // Once for all the sessions that end together: each trim walks every arena and makes
        // every core drop the pages it hands back, which fifty sessions ending at once would do
        // fifty times while the others serve their prompts.
        ::malloc_trim(0);
        releasing->done.notify_all();
    });
}

bool AcpEngine::end_all(std::chrono::milliseconds wait) {
    std::vector<std::string> ids;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [id, entry] : m_sessions) ids.push_back(id);
    }
    for (const auto& id : ids) end_session_because(id, "the server is stopping");
    // Every session's turn was cancelled and stops at its next wait; a tool that does not
    // listen must not keep the process from ending.
    std::unique_lock lock(m_releasing->mutex);
    const bool released = m_releasing->done.wait_for(lock, wait, [&] { return m_releasing->pending == 0; });
    if (!released)
        QLOG_WARN("qorva_cli::acp_engine", "sessions still held at shutdown", {{"sessions", m_releasing->pending}});
    return released;
}

std::string NamedAcpEngine::default_session_id() const {
    return qorva_base::Uuid::new_v5(qorva_base::Uuid::namespace_oid(), m_agent_name).to_string();
}

std::vector<std::string> NamedAcpEngine::default_session_tools() {
    auto entry = m_engine->start_session(default_session_id());
    if (!entry) return {};
    return (*entry)->tool_names;
}

NamedAcpEngine::Description NamedAcpEngine::describe(const std::string& request_id) {
    if (request_id.empty()) return {.agent_name = {}, .product = "quorvel-core", .version = {}, .capabilities = {}};
    return {.agent_name = m_agent_name,
            .product = "quorvel-core",
            .version = "0.10.0",
            .capabilities = {.tools = default_session_tools()}};
}

NamedAcpEngine::Capabilities NamedAcpEngine::capabilities() { return {.tools = default_session_tools()}; }

std::expected<NamedAcpEngine::Reply, std::string>
NamedAcpEngine::send_message(const std::string& request_id, const std::string& text,
                             const std::optional<std::string>& conversation_key) {
    const std::string id = conversation_key
                               ? qorva_base::Uuid::new_v5(qorva_base::Uuid::namespace_oid(), *conversation_key).to_string()
                               : qorva_base::Uuid::new_v4().to_string();
    auto entry = m_engine->start_session(id);
    if (!entry) return std::unexpected(entry.error().display());
    auto stream = m_engine->spawn_engine_turn(text, qorva_base::Uuid::new_v4().to_string(), std::move(*entry));
    std::string reply;
    qorva_acp::MessageEvent event;
    for (;;) {
        const auto poll = stream->next(event, std::chrono::seconds(60));
        if (poll == qorva_acp::EventStream::Poll::End) break;
        if (poll == qorva_acp::EventStream::Poll::Idle) continue;
        if (const auto* delta = std::get_if<qorva_acp::event::TextDelta>(&event)) reply += delta->text;
        if (const auto* error = std::get_if<qorva_acp::event::Error>(&event)) return std::unexpected(error->error.message);
        if (std::holds_alternative<qorva_acp::event::Done>(event)) break;
    }
    return Reply{.agent_name = m_agent_name, .request_id = request_id, .text = std::move(reply),
                 .conversation_key = conversation_key};
}

std::string local_agent_name() {
    auto host = qorva_base::get_env("HOSTNAME");
    if (host && !host->empty() && qorva_base::is_valid_utf8(*host)) return *host;
    return "quorvel-core";
}

} // namespace qorva_cli::acp_engine
