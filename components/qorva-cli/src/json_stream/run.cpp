/*
 * Runs one agent session over a line protocol: commands come from the host's input and events go
 * out through a shared writer. start() builds the output chain, boots the engine, sends the ready
 * event and only then starts the reader. A forwarder thread moves the reader's commands into one
 * channel, which a signal stop also feeds, and run() takes them from there one at a time. MCP
 * servers can be added until the first other command; from then on handle_idle decides what each
 * command does and whether the run goes on. run_json_stream ties the session to the interrupt and
 * termination hooks, which must be removed before the session is destroyed.
 */
#include "json_stream/session.hpp"

#include <qorva_base/thread.hpp>

#include <qorva_cli/builtin_plugins.hpp>
#include <qorva_cli/crash_sentinel.hpp>
#include <qorva_cli/prompt_modes.hpp>
#include <qorva_cli/startup.hpp>
#include <qorva_cli/stop_signals.hpp>

#include <qorva_agent/approvals/approval_broker.hpp>
#include <qorva_agent/engine/session_start.hpp>
#include <qorva_agent/session/store.hpp>
#include <qorva_agent/slash/loop.hpp>
#include <qorva_base/error.hpp>
#include <qorva_base/log.hpp>
#include <qorva_protocol/approval_emitter.hpp>
#include <qorva_protocol/reader.hpp>
#include <qorva_protocol/redaction.hpp>
#include <qorva_runtime/pool.hpp>

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <thread>

namespace qorva_cli::json_stream {

namespace qe = qorva_agent::engine;
namespace qp = qorva_protocol;

namespace detail {

namespace {

/// The MCP servers the bootstrap connected, one group per manager in the bootstrap's order, for
/// their "mcp_ready" announcements and the orderly end.
std::vector<std::shared_ptr<McpServerGroup>> bootstrap_mcp_groups(const qorva_agent::bootstrap::BootstrapResult& boot) {
    std::vector<std::shared_ptr<McpServerGroup>> groups;
    // Null managers are skipped, so the result can be shorter than boot.mcp_managers.
    for (const auto& manager : boot.mcp_managers)
        if (manager) groups.push_back(mcp_manager_group(manager));
    return groups;
}

/// The mode the registry starts in: the user's `[default] approval_mode` as the loader resolved
/// it (a project file cannot loosen it), Force with `--force`.
qp::ApprovalMode initial_mode(const JsonStreamInputs& inputs) {
    // Force is tested first, so the flag wins whatever the configuration says.
    if (inputs.force) return qp::ApprovalMode::Force;
    return qp::approval_mode_of(inputs.config.approval_mode);
}

/// The mode's variant name in lower case, as the standard-error line of set_mode shows it.
std::string_view variant_name(qp::ApprovalMode mode) {
    switch (mode) {
    case qp::ApprovalMode::Default: return "default";
    case qp::ApprovalMode::AutoEdit: return "autoedit";
    case qp::ApprovalMode::Force: return "force";
    }
    // Reached only by a value outside the three enumerators; a new mode needs its own case above,
    // or it is shown as "default".
    return "default";
}

} // namespace

void deliver_answer(qp::ApprovalRegistry& approvals, qp::command::ToolApprove& answer) {
    // The answer is moved out of the command, so the command must not be read for it afterwards.
    // That is why both overloads take a non-const reference.
    approvals.approve(answer.call_id, answer.scope, std::move(answer.answer));
}

void deliver_answer(qp::ApprovalRegistry& approvals, qp::command::ToolDeny& answer) {
    // A denial has no scope: it completes this one call id with a decision that carries the host's
    // reason.
    approvals.complete(answer.call_id, qp::ApprovalDecision::denied(std::move(answer.reason)));
}

void InterruptEnd::begin_message(std::string msg_id) {
    std::lock_guard lock(m_mutex);
    m_running = std::move(msg_id);
}

// Clears the running id and returns with the mutex still locked. The caller keeps the returned
// lock until its own "stream_end" is written; an interrupt arriving meanwhile waits for it, then
// finds m_running empty and adds no second one. Dropping the result early reopens that gap.
std::unique_lock<std::mutex> InterruptEnd::end_message() {
    std::unique_lock lock(m_mutex);
    m_running.reset();
    return lock;
}

void InterruptEnd::close_for_interrupt() {
    std::lock_guard lock(m_mutex);
    // Closed even when no message is running. Closing comes before the write below, which goes
    // straight to m_writer, so no line that passes the gate can follow the final "stream_end".
    // Taking the id out of m_running also means a second call writes nothing.
    m_out->close();
    if (!m_running) return;
    (void)m_writer->write_event(qp::event::StreamEnd{.msg_id = *std::exchange(m_running, std::nullopt),
                                                     .finish_reason = qp::StreamFinishReason::Stop,
                                                     .usage = qp::ProtocolUsage{}});
}

// The channel is made here and not in start(), so both ends exist before the forwarder or a signal
// stop needs a sender.
StreamSession::StreamSession(JsonStreamInputs inputs) : m_inputs(std::move(inputs)) {
    auto [tx, rx] = qorva_runtime::unbounded_channel<LoopInput>();
    m_loop_tx = std::move(tx);
    m_loop_rx = std::move(rx);
}

StreamSession::~StreamSession() {
    // The forwarder holds the reader's receiving end; once it is gone the reader ends at the
    // next line it reads.
    m_forward_stop.cancel();
    // Not joinable when start() returned before creating the thread. Otherwise the join is
    // required, since destroying a joinable std::thread terminates the process.
    if (m_forwarder.joinable()) m_forwarder.join();
}

// Goes to m_out and not to m_gate, so the session's own events still get through while the
// engine's gate is closed.
void StreamSession::write(const qp::ProtocolEvent& event) const {
    // A closed standard output or a poisoned writer changes nothing for the run.
    (void)m_out->write_event(event);
}

void StreamSession::write_info(std::string message) const {
    write(qp::event::Info{.msg_id = std::string(), .message = std::move(message)});
}

// The MCP flag is a parameter because the callers know it from different sources: start() looks at
// the bootstrap's managers, while later reports use m_mcp_flag, which run() sets once the first
// phase is over. The approval mode is read at the time of the call.
qp::ProtocolCapabilities StreamSession::capabilities(bool mcp) const {
    return build_capabilities(*m_sink, engine_features(m_boot->engine), mcp,
                              m_approvals->mode_name(),
                              BootFlags{.plugins = m_boot->plugin_contributions,
                                        .browser_suite = m_boot->browser_plugin,
                                        .computer_use = m_boot->computer_use_plugin});
}

void StreamSession::write_config_changed() const {
    write(qp::event::ConfigChanged{.capabilities = capabilities(m_mcp_flag)});
}

std::expected<void, qorva_base::Error> StreamSession::start() {
    // Checked before anything else because the runtime pointer is dereferenced for the bootstrap
    // further down.
    if (m_inputs.runtime == nullptr) return std::unexpected(qorva_base::Error("no runtime to run on"));
    // A connector given by the caller is kept; the default one is used only when none was given,
    // so add_mcp_server can rely on a connector being there.
    if (!m_inputs.mcp) m_inputs.mcp = mcp_client_connector();
    const auto& config = m_inputs.config;

    // The writer, and the gate through which everything of the engine passes.
    m_writer = m_inputs.output ? std::make_shared<qp::ProtocolWriter>(m_inputs.output)
                               : std::make_shared<qp::ProtocolWriter>();
    m_out = std::make_shared<EventGate>(m_writer);
    // The gates are chained: an engine event passes m_gate, then m_out, then m_writer. With two
    // gates the engine's output can be cut off while the session itself can still write.
    m_gate = std::make_shared<EventGate>(m_out);
    m_interrupt = std::make_shared<InterruptEnd>(m_writer, m_out);
    // The sink's switch record: the engine's switches as the bootstrap sets them, but script-driven
    // tool calls off (the sink reads only cost attribution).
    const qe::AgentSettings engine_settings = qorva_agent::bootstrap::settings_from_config(config);
    auto switches = std::make_shared<qp::EngineSwitches>(
        qp::EngineSwitches{.rpc_tool_script = false,
                           .cost_attribution = engine_settings.cost_attribution,
                           .online_evolution = engine_settings.online_evolution});
    m_sink = std::make_shared<qp::ProtocolOutput>(
        m_gate, qp::ProtocolOutputOptions{.structured_traces = config.observability.structured_traces,
                                          .sub_agent_traces = true,
                                          .streaming_tools = false,
                                          .hitl_suspend = false,
                                          .switches = std::move(switches)});

    m_approvals = std::make_shared<qp::ApprovalRegistry>(kApprovalTimeout);
    // Set before the ready event, whose capabilities report the registry's current mode.
    m_approvals->set_mode(initial_mode(m_inputs));

    auto builder = qorva_agent::bootstrap::agent_builder(config, m_inputs.working_dir.string(), m_sink);
    builder.plugin_runtimes = program_plugin_runtimes();
    // A session the caller has already loaded takes precedence over the id in m_inputs.resume;
    // with it, the store is not read here.
    if (m_inputs.resumed) {
        builder = std::move(builder).with_session(std::move(m_inputs.resumed->session),
                                                  std::move(m_inputs.resumed->read));
        // The session and its read state were moved out above, but the optional would still count
        // as filled, so it is emptied explicitly.
        m_inputs.resumed.reset();
    } else if (m_inputs.resume) {
        qorva_agent::session::SessionStore store(config.session.directory,
                                                 config.session.max_sessions);
        qorva_agent::session::SessionOnDisk read;
        auto loaded = store.load_session(*m_inputs.resume, read);
        if (!loaded) return std::unexpected(qorva_base::Error(loaded.error().display()));
        builder = std::move(builder).with_session(std::move(*loaded), std::move(read));
    }
    auto boot = qorva_agent::bootstrap::bootstrap_engine(std::move(builder), config, *m_inputs.runtime);
    if (!boot) return std::unexpected(boot.error());
    m_boot.emplace(std::move(*boot));
    // Set up directly after the boot result is stored, so that a later error return, such as a
    // failing init_session, still closes the managers. The member is declared after m_boot and is
    // therefore destroyed before it.
    m_boot_mcp_shutdown.emplace(m_boot->mcp_managers);
    m_boot_mcp = bootstrap_mcp_groups(*m_boot);
    qe::Engine& eng = engine();
    // A child of the engine's token in its place: the budget's stop still reaches it.
    m_engine_stop = eng.new_run_token();
    eng.set_cancel_token(m_engine_stop);

    // Decided by the resume id alone, since m_inputs.resumed has been reset by now. A caller that
    // hands over a loaded session must set the id as well if no new session is to be created.
    if (!m_inputs.resume) {
        auto created = eng.init_session(m_inputs.working_dir.string(), config.provider_name,
                                        m_inputs.session_id);
        if (!created) return std::unexpected(qorva_base::Error(created.error().display()));
    }
    // Runs once the session is settled, whether loaded or just created. The slash registry below
    // takes eng.memory() after this step, so keep the order.
    eng.rebind_session_memory();
    eng.fire_session_start();
    m_slash.emplace(qorva_agent::slash::build_host_slash_registry(
        eng.memory(), session_plugin_registry(*m_boot), m_boot->skill_registry));
    if (auto backend = eng.user_model_name()) m_sink->set_user_model_backend(*backend);

    // Sent before the reader is started, so no reply to a command can precede it. The flag is
    // computed here because m_mcp_flag is still false at this point.
    send_ready(*m_out, eng.session_id(), capabilities(!m_boot->mcp_managers.empty()));
    for (const auto& group : m_boot_mcp) announce_servers(*group);

    eng.set_approval_registry(m_approvals, m_inputs.runtime);
    // The emitter writes to m_gate like the sink does, so approval events share the engine's path
    // and stop with it when that gate closes.
    eng.set_protocol_writer(std::make_shared<qp::ProtocolApprovalEmitter>(m_gate, m_approvals));
    if (eng.approval_broker())
        qp::share_string_list(*m_sink->redaction_list(), eng.approval_broker()->shared_list());

    // Comes after the steps that can return an error, so a start that fails that way leaves no
    // reader consuming the host's input.
    auto reader = qp::spawn_command_reader(m_inputs.input_fd, &qp::write_stderr_line);
    // The thread owns the reader and its own copies of the sender and the stop token. It does not
    // touch the session object, and the destructor ends it by cancelling m_forward_stop.
    m_forwarder = qorva_base::start_thread_or_throw([reader = std::move(reader), tx = m_loop_tx,
                               stop = m_forward_stop]() mutable {
        for (;;) {
            auto command = reader.commands.recv(stop);
            if (!command) {
                // Only a closed channel is reported to the loop. When the wait was cancelled the
                // session is already being destroyed, and the thread just returns.
                if (command.error().kind() == qorva_runtime::RecvError::Kind::Closed) {
                    // Closed: the reader has ended; how it ended is set as it returns.
                    const qp::ReaderEnd& ended = reader.ended.get();
                    InputClosed closed;
                    if (ended.kind == qp::ReaderEnd::Kind::ReadFailed) closed.read_error = ended.error;
                    (void)tx.send(std::move(closed));
                }
                return;
            }
            // A failed send means that nobody receives any more, so there is no point in reading
            // on.
            if (!tx.send(std::move(*command))) return;
        }
    });
    return {};
}

void StreamSession::announce_servers(const McpServerGroup& group) {
    for (auto& [name, tools] : mcp_announcements(group))
        write(qp::event::McpReady{.name = std::move(name), .tools = std::move(tools)});
}

LoopInput StreamSession::next_input() {
    // Once the end has been seen, later calls return it at once instead of waiting on the channel.
    // run() relies on this: its first phase can break on the end and its second loop meets the
    // same end again.
    if (m_input_closed) return InputClosed{};
    // The wait has no cancel token of its own. A signal stop wakes it by queueing a Stop command.
    auto got = m_loop_rx.recv(qorva_runtime::CancelToken::never());
    // The run holds a sender itself, so the channel cannot report closed; treat it as the end.
    if (!got || std::holds_alternative<InputClosed>(*got)) {
        m_input_closed = true;
        // The error is kept in m_input_error, because the InputClosed returned below is an empty
        // one. The check is needed as recv itself may have failed and then there is nothing to
        // read.
        if (got) note_input_closed(std::get<InputClosed>(*got));
        return InputClosed{};
    }
    return std::move(*got);
}

void StreamSession::note_input_closed(const InputClosed& closed) {
    // The first error wins, and a normal end of input carries none, so it leaves the run
    // successful.
    if (closed.read_error && !m_input_error) m_input_error = closed.read_error;
}

void StreamSession::end_for_input_error() {
    // During a turn the error went out under its message, and the turn's stream end followed.
    if (!m_input_error || m_input_error_reported) return;
    write(qp::event::Error{.msg_id = std::nullopt,
                           .error = {.code = "input_error", .message = *m_input_error, .retryable = false}});
    write(qp::event::StreamEnd{.msg_id = std::string(),
                               .finish_reason = qp::StreamFinishReason::Error,
                               .usage = std::nullopt});
}

// A failure here does not end the run: it is logged to standard error, sent as an engine error
// event, and the method returns so that the next command can be handled. Only the busy registry is
// marked retryable, as the same command may succeed later.
void StreamSession::add_mcp_server(const qp::command::AddMcpServer& command) {
    qp::write_stderr_line(fmt::format("[mcp] AddMcpServer received: name={}, transport={}, command={}",
                                      command.name, command.transport,
                                      qorva_base::debug_optional(command.command)));
    auto transport = parse_mcp_transport(command.transport);
    if (!transport) {
        m_sink->emit(qorva_protocol::engine_error(
            fmt::format("AddMcpServer '{}': {}", command.name, transport.error()), false));
        return;
    }
    qorva_config::McpServerConfig server{.transport = *transport,
                                         .command = command.command,
                                         .args = command.args,
                                         .env = command.env,
                                         .url = command.url,
                                         .headers = command.headers,
                                         .deferred = false};
    qp::write_stderr_line(fmt::format("[mcp] Connecting to '{}'...", command.name));
    // A map with one entry, so the group holds this server alone and can be shut down without
    // affecting others.
    auto group = m_inputs.mcp->connect_all({{command.name, std::move(server)}});
    if (!group) {
        qp::write_stderr_line(
            fmt::format("[mcp] connect_one failed for '{}': {}", command.name, group.error()));
        m_sink->emit(qorva_protocol::engine_error(
            fmt::format("AddMcpServer '{}' failed: {}", command.name, group.error()), false));
        return;
    }
    std::vector<std::string> tools;
    for (auto& [server_name, tool] : (*group)->list_all_tools())
        if (server_name == command.name) tools.push_back(std::move(tool));
    qp::write_stderr_line(
        fmt::format("[mcp] Connected to '{}': {} tools", command.name, tools.size()));
    qorva_tools::ToolRegistry* registry = engine().registry_mut();
    // The server is already connected here, so this path has to shut the group down itself: it has
    // not been added to m_added_mcp, and orderly_end would not reach it.
    if (registry == nullptr) {
        qp::write_stderr_line(fmt::format(
            "[mcp] cannot register tools for '{}': registry is currently borrowed", command.name));
        m_sink->emit(qorva_protocol::engine_error(
            fmt::format("AddMcpServer '{}': registry busy", command.name), true));
        (*group)->shutdown();
        return;
    }
    (*group)->register_tools(*registry, command.name, registry->tool_names(), false);
    // Keeps the group alive for as long as the session and puts it on the list that orderly_end
    // closes. It also makes run() set m_mcp_flag.
    m_added_mcp.push_back(*group);
    write(qp::event::McpReady{.name = command.name, .tools = std::move(tools)});
}

void StreamSession::apply_set_mode(qp::ApprovalMode mode, bool during_turn) {
    // Takes effect in the registry at once, also in the middle of a turn; only the
    // "config_changed" event depends on during_turn.
    m_approvals->set_mode(mode);
    write_info(fmt::format("mode updated: {}", m_approvals->mode_name()));
    if (during_turn) {
        // Leaves a mark for the turn's bookkeeping in place of the event, so the new capabilities
        // are not announced from here while the turn runs.
        m_mode_changed = true;
        return;
    }
    write_config_changed();
    qp::write_stderr_line(fmt::format("[protocol] SetMode applied: {}", variant_name(mode)));
}

void StreamSession::resolve_approval_resume(const qp::command::ApprovalResume& command) {
    // The broker publishes the ids still pending into the list the sink masks with.
    const auto& broker = engine().approval_broker();
    const bool known =
        broker && broker->resolve(command.resume_token,
                                  {.approved = command.approved, .answer = command.modifications});
    // Written whether or not the token was known; an unknown token, or an engine without a broker,
    // adds the info line after it.
    write(qp::event::ApprovalResume{.resume_token = command.resume_token,
                                    .approved = command.approved});
    if (!known) {
        write_info(fmt::format("approval_resume received for unknown token: {} (stale resume?)",
                               command.resume_token));
    }
}

Next StreamSession::handle_idle(qp::ProtocolCommand command) {
    namespace cmd = qp::command;
    // The visitor takes the alternative by mutable reference because deliver_answer moves text out
    // of it. A command type without a branch of its own falls through to Continue and has no
    // effect.
    return std::visit(
        [this](auto& c) -> Next {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, cmd::Message>) {
                // The result is passed on unchanged, so a message can also end or abandon the run.
                return handle_message(c);
            } else if constexpr (std::is_same_v<T, cmd::Stop>) {
                return Next::End;
            } else if constexpr (std::is_same_v<T, cmd::ToolApprove> ||
                                 std::is_same_v<T, cmd::ToolDeny>) {
                deliver_answer(*m_approvals, c);
            } else if constexpr (std::is_same_v<T, cmd::InitHistory>) {
                // Logs the length of the text, not the text itself.
                QLOG_INFO(kProtocolLogTarget, "init_history injected into engine system prompt",
                          {{"chars", static_cast<std::uint64_t>(c.text.size())}});
                qorva_agent::slash::append_system_prompt(engine(), c.text);
            } else if constexpr (std::is_same_v<T, cmd::SetMode>) {
                apply_set_mode(c.mode, false);
            } else if constexpr (std::is_same_v<T, cmd::SetConfig>) {
                auto changes = engine().apply_runtime_setting(c.model, c.thinking,
                                                              c.thinking_budget, c.effort,
                                                              c.compaction);
                // An empty list means that nothing was altered, so the host gets only an info line
                // and no "config_changed". With two entries "a" and "b" the line reads "config
                // updated: a, b", and the capabilities follow.
                if (changes.empty()) {
                    write_info("set_config: no changes");
                } else {
                    write_info(fmt::format("config updated: {}", fmt::join(changes, ", ")));
                    write_config_changed();
                }
            } else if constexpr (std::is_same_v<T, cmd::AddMcpServer>) {
                // run() handles this command itself during the first phase, so one that arrives
                // here came too late. It is refused without a connection attempt.
                m_sink->emit(qorva_protocol::engine_error(
                    fmt::format("AddMcpServer '{}': rejected \xE2\x80\x94 only allowed before "
                                "first Message",
                                c.name),
                    false));
            } else if constexpr (std::is_same_v<T, cmd::ApprovalResume>) {
                resolve_approval_resume(c);
            } else if constexpr (std::is_same_v<T, cmd::Ping>) {
                write(qp::event::Pong{});
            }
            return Next::Continue;
        },
        command);
}

void StreamSession::stop_for_signal() {
    // The stop first: it is read before the end of the turn that the cut brings about.
    (void)m_loop_tx.send(qp::ProtocolCommand{qp::command::Stop{}});
    // Cancels the engine's token only. The forwarder keeps running until the destructor stops it.
    m_engine_stop.cancel();
}

// Skipped on the early returns of run(); for those the bootstrap's managers still have
// m_boot_mcp_shutdown, and the added groups are released with the session.
void StreamSession::orderly_end() {
    for (const auto& group : m_boot_mcp) group->shutdown();
    for (const auto& group : m_added_mcp) group->shutdown();
}

void StreamSession::run() {
    // Before the first message: MCP servers may be added; any other command closes the phase.
    std::optional<qp::ProtocolCommand> first;
    while (!first) {
        LoopInput input = next_input();
        // Leaves first empty. The second loop then asks for input, gets the end again and breaks,
        // so a host that sends nothing still gets the orderly end.
        if (std::holds_alternative<InputClosed>(input)) break;
        auto* command = std::get_if<qp::ProtocolCommand>(&input);
        // A TurnEnded has no meaning while no turn is running, so it is dropped.
        if (command == nullptr) continue;
        if (auto* add = std::get_if<qp::command::AddMcpServer>(command)) {
            add_mcp_server(*add);
        } else if (std::holds_alternative<qp::command::Stop>(*command)) {
            // Released with the session: the MCP groups end their servers as they go.
            return;
        } else {
            first = std::move(*command);
        }
    }
    // Fixed once for the rest of the run, as no server can be added after this point. Servers that
    // failed to connect do not count: with no bootstrap manager and one failed addition the flag
    // stays false.
    m_mcp_flag = !m_boot->mcp_managers.empty() || !m_added_mcp.empty();

    for (;;) {
        // The command that closed the first phase is handled first and exactly once; the exchange
        // empties first, so later rounds read from the channel.
        std::optional<qp::ProtocolCommand> command = std::exchange(first, std::nullopt);
        if (!command) {
            LoopInput input = next_input();
            if (std::holds_alternative<InputClosed>(input)) break;
            auto* received = std::get_if<qp::ProtocolCommand>(&input);
            if (received == nullptr) continue;
            command = std::move(*received);
        }
        const Next next = handle_idle(std::move(*command));
        // Returns past both closing steps below, while End and a closed input go through them.
        if (next == Next::Abandon) return;
        if (next == Next::End) break;
    }
    orderly_end();
    // Comes after the servers are shut down, so the error and its "stream_end" are the last events
    // run() writes.
    end_for_input_error();
}

} // namespace detail

namespace {

/// How long a Ctrl-C waits for the stream's last line: a host that stopped reading must not
/// keep the process from ending.
constexpr std::chrono::seconds kInterruptWriteWait{2};

/// While it lives, Ctrl-C ends the run's stream (InterruptEnd) before it ends the process with
/// the interrupted status.
class InterruptHook {
public:
    explicit InterruptHook(std::shared_ptr<detail::InterruptEnd> end) {
        // The hook holds its own shared pointer, so InterruptEnd stays valid however the session
        // is torn down.
        set_interrupt_hook([end = std::move(end)] {
            // Shared between the hook and the detached thread: if the wait times out, the hook
            // moves on while the thread may still set the promise later.
            auto written = std::make_shared<std::promise<void>>();
            auto done = written->get_future();
            // The write can block when the host does not read its pipe, so it gets a thread of its
            // own and only the wait for it is bounded. If the line is out after 10 ms the hook
            // goes on then; if it never gets out, after 2 seconds.
            qorva_base::start_thread_or_throw([end, written] {
                end->close_for_interrupt();
                written->set_value();
            }).detach();
            (void)done.wait_for(kInterruptWriteWait);
            on_interrupt(crash_sentinel_path());
        });
    }
    // Removes the hook, so an interrupt after the run no longer writes to its stream.
    ~InterruptHook() { set_interrupt_hook(nullptr); }
    InterruptHook(const InterruptHook&) = delete;
    InterruptHook& operator=(const InterruptHook&) = delete;
};

} // namespace

std::expected<JsonStreamEnd, qorva_base::Error> run_json_stream(JsonStreamInputs inputs) {
    bool failed = false;
    {
        // The block makes the session's destructor run before the signal check below. Inside it,
        // the two hooks are declared after the session and so are destroyed first; the termination
        // callback holds a reference to the session and must not outlive it.
        detail::StreamSession session(std::move(inputs));
        if (auto started = session.start(); !started) return std::unexpected(std::move(started.error()));
        // Must follow a successful start(), since interrupt_end() is null until then.
        const InterruptHook interrupt(session.interrupt_end());
        const StopSignals term([&session] { session.stop_for_signal(); }, StopOn::TermOnly);
        session.run();
        // Read here because the session no longer exists after the block.
        failed = session.input_failed();
    }
    // Stopped by SIGTERM or SIGHUP: the session is saved and closed; the run ends as a
    // signalled one.
    if (terminated_by_signal()) end_process_now(crash_sentinel_path(), terminated_status());
    // A broken input is a normal return value with its own status; the error side of the result is
    // used only for a start that failed.
    return failed ? JsonStreamEnd::InputFailed : JsonStreamEnd::Finished;
}

} // namespace qorva_cli::json_stream
