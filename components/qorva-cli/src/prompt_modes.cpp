#include <qorva_cli/prompt_modes.hpp>

#include <qorva_mcp/client/manager.hpp>

#include <qorva_agent/bootstrap/bootstrap.hpp>
#include <qorva_cli/builtin_plugins.hpp>
#include <qorva_agent/budget/budget.hpp>
#include <qorva_cli/terminal_egress_doorbell.hpp>
#include <qorva_cli/tui/engine_bridge.hpp>
#include <qorva_cli/crash_sentinel.hpp>
#include <qorva_cli/startup.hpp>
#include <qorva_cli/stop_signals.hpp>

#include <qorva_agent/engine/session_start.hpp>
#include <qorva_agent/engine/turn_loop.hpp>
#include <qorva_agent/slash/commands.hpp>
#include <qorva_cli/auth/oauth_signin.hpp>
#include <qorva_agent/slash/handles.hpp>
#include <qorva_agent/slash/loop.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_cua/tool/approval.hpp>
#include <qorva_egress/egress_policy.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include <unistd.h>

namespace qorva_cli {

namespace qe = qorva_agent::engine;

std::shared_ptr<const qorva_agent::slash::PluginRegistry>
session_plugin_registry(const qorva_agent::bootstrap::BootstrapResult& boot) {
    // Always the session's registry, an empty one too: `/plugin` then lists what was loaded,
    // which may be nothing.
    if (!boot.plugin_handles) return std::make_shared<const qorva_agent::slash::PluginRegistry>();
    return boot.plugin_handles;
}

qorva_protocol::StreamFinishReason stream_finish_reason(qorva_providers::FinishReason flag) {
    switch (flag) {
        case qorva_providers::FinishReason::Stop: return qorva_protocol::StreamFinishReason::Stop;
        case qorva_providers::FinishReason::Length:
            return qorva_protocol::StreamFinishReason::Length;
        case qorva_providers::FinishReason::Error: return qorva_protocol::StreamFinishReason::Error;
    }
    return qorva_protocol::StreamFinishReason::Stop;
}

namespace {

/// One line of `in` without its line feed; nothing at end of input.
std::expected<std::optional<std::string>, qorva_base::Error> read_line(std::FILE* in) {
    char* buffer = nullptr;
    std::size_t capacity = 0;
    errno = 0;
    const ssize_t length = getline(&buffer, &capacity, in);
    const int error = errno;
    std::optional<std::string> line;
    if (length >= 0) line.emplace(buffer, static_cast<std::size_t>(length));
    std::free(buffer);
    if (length < 0) {
        if (std::ferror(in) != 0)
            return std::unexpected(qorva_base::Error(
                fmt::format("failed to read standard input: {}", std::strerror(error))));
        return std::optional<std::string>();
    }
    if (!qorva_base::is_valid_utf8(*line))
        return std::unexpected(qorva_base::Error("stream did not contain valid UTF-8"));
    return line;
}

/// Steps of the engine preparation that follow the bootstrap: a fresh session record unless one
/// was resumed, the memory rebind and the session-start hooks.
std::expected<void, qorva_base::Error> start_session(qe::Engine& engine,
                                                    const PromptModeInputs& inputs) {
    auto started = engine.start_session(inputs.working_dir.string(), inputs.config.provider_name,
                                        inputs.session_id);
    if (!started) return std::unexpected(qorva_base::Error(started.error().display()));
    return {};
}

/// The session's slash commands. `agent new` reads its answers from `in`, the stream the loop
/// reads its lines from, so that no buffered input is lost between the two.
qorva_agent::slash::SlashRegistry session_slash_registry(const qorva_agent::bootstrap::BootstrapResult& boot,
                                                         std::FILE* in, const PromptModeInputs& inputs) {
    auto registry = qorva_agent::slash::build_slash_registry(
        boot.engine.memory(), session_plugin_registry(boot), boot.skill_registry);
    registry.register_command(std::make_shared<qorva_agent::slash::AgentCommand>(in, stdout));
    // The sign-in's outcome arrives later as one info line on the session's output.
    registry.register_command(std::make_shared<AuthSlashCommand>(inputs.output, inputs.runtime));
    return registry;
}

} // namespace

LineOutcome handle_input_line(qe::Engine& engine, const qorva_agent::slash::SlashRegistry& registry,
                              std::string_view line, std::string_view message_id,
                              const qorva_protocol::OutputSink& sink) {
    namespace qs = qorva_agent::slash;
    LineOutcome outcome;
    // The full-screen UI's "/compact", which the line prompt's registry does not hold.
    if (qorva_base::trim(line) == "/compact") {
        sink.emit(qorva_protocol::event::Info{.message = tui::compact_conversation_now(engine)});
        outcome.kind = LineOutcome::Kind::Handled;
        return outcome;
    }
    switch (qs::handle_slash_line(engine, registry, line, sink, qs::SlashLoop::Line)) {
        case qs::SlashLineAction::Handled: outcome.kind = LineOutcome::Kind::Handled; return outcome;
        case qs::SlashLineAction::Refused: outcome.kind = LineOutcome::Kind::Refused; return outcome;
        case qs::SlashLineAction::Exit: outcome.kind = LineOutcome::Kind::Exit; return outcome;
        case qs::SlashLineAction::UserMessage: break;
    }
    outcome.kind = LineOutcome::Kind::TurnFinished;
    outcome.turn = qe::engine_turn_body(engine, line, message_id);
    return outcome;
}

bool report_turn(const LineOutcome& outcome, std::string_view message_id,
                 const TerminalOutput& sink, const qorva_config::LoadedConfig& config) {
    if (outcome.kind != LineOutcome::Kind::TurnFinished || !outcome.turn) return true;
    const auto& turn = *outcome.turn;
    if (!turn) {
        // A failed stream's final error was shown by the turn loop as it gave up: once is
        // enough.
        const auto& error = turn.error();
        if (error.kind() == qe::AgentError::Kind::Provider && error.provider_error()) {
            sink.emit(qorva_protocol::engine_error(error.display_for(qorva_providers::error_party(config)), false));
        } else if (error.kind() != qe::AgentError::Kind::Api || !sink.last_error_ends_with(error.message())) {
            sink.emit(qorva_protocol::engine_error(std::string(error.display()), false));
        }
        return false;
    }
    // Every stop through the turn limit, the size guard or a budget carries the length flag;
    // only an answer cut at the token limit is shown as truncated.
    auto finish = stream_finish_reason(turn->flag);
    if (finish == qorva_protocol::StreamFinishReason::Length &&
        turn->stop_reason != qe::StopReason::MaxTokens)
        finish = qorva_protocol::StreamFinishReason::Stop;
    sink.emit(qorva_protocol::event::StreamEnd{
        .msg_id = std::string(message_id),
        .finish_reason = finish,
        .usage = qorva_protocol::stream_usage(turn->usage.input_tokens, turn->usage.output_tokens,
                                              turn->usage.cache_creation_tokens,
                                              turn->usage.cache_read_tokens),
        .turns = turn->turns});
    return true;
}

bool stopped_without_answer(const LineOutcome& outcome) {
    if (outcome.kind != LineOutcome::Kind::TurnFinished || !outcome.turn || !*outcome.turn)
        return false;
    const auto& turn = **outcome.turn;
    // Every stop through a limit (turn limit, request-size ceiling, budget) ends this way.
    return turn.stop_reason == qe::StopReason::MaxTurns && turn.text.empty();
}

namespace {

/// The first Ctrl-C, SIGTERM (what `timeout`, service managers and `docker stop` send) or SIGHUP
/// (the terminal went away) in the prompt modes, all one road: a turn in progress is stopped
/// (its stream is cut, a question on the terminal ends, a running call is told to stop) and
/// what it answered is saved with every call it started; the run then ends through its usual
/// close with `status()`. Outside a turn the session is written whole (its log merged, as the
/// engine's end does) and the process ends at once. Once the run is closing by itself, the
/// signal only changes its status. A second Ctrl-C ends the process at once.
class TermStop {
public:
    explicit TermStop(qe::Engine& engine) : m_engine(&engine), m_token(engine.new_run_token()) {
        // The engine's token becomes a child of its own: the budget's stop still reaches it.
        engine.set_cancel_token(m_token);
        m_signals.emplace([this] { on_term(); }, StopOn::TermAndInterrupt);
    }
    ~TermStop() { m_signals.reset(); }
    TermStop(const TermStop&) = delete;
    TermStop& operator=(const TermStop&) = delete;

    /// Before a turn: false once the signal came (the run ends instead).
    bool begin_turn() {
        std::lock_guard lock(m_mutex);
        m_in_turn = !m_stopped;
        return m_in_turn;
    }
    /// After a turn: whether the signal came.
    bool end_turn() {
        std::lock_guard lock(m_mutex);
        m_in_turn = false;
        return m_stopped;
    }
    /// From here on the run closes by itself; whether the signal came.
    bool closing() {
        std::lock_guard lock(m_mutex);
        m_closing = true;
        // A signal whose stop has not run yet (it may have cut the read of the next line) is
        // the run's end all the same: the usual close writes the session whole.
        if (signal_came()) m_stopped = true;
        return m_stopped;
    }
    /// Whether a stop signal came, whether or not its stop ran yet.
    [[nodiscard]] bool signal_came() const { return m_signals && m_signals->received() != 0; }
    /// The status of a run the signal stopped: 130 for Ctrl-C, else 128 + the signal.
    [[nodiscard]] static int status() {
        return terminated_by_signal() ? terminated_status() : kInterruptedStatus;
    }

private:
    void on_term() {
        std::unique_lock lock(m_mutex);
        m_stopped = true;
        if (m_in_turn) {
            m_token.cancel();
            return;
        }
        if (m_closing) return;
        // No turn runs and none begins while the lock is held: the engine is idle.
        m_engine->close_session_log();
        lock.unlock();
        end_process_now(crash_sentinel_path(), status());
    }

    qe::Engine* m_engine;
    qorva_runtime::CancelToken m_token;
    std::mutex m_mutex;
    bool m_in_turn = false; ///< guarded by m_mutex
    bool m_closing = false; ///< guarded by m_mutex
    bool m_stopped = false; ///< guarded by m_mutex
    std::optional<StopSignals> m_signals; ///< last: its thread calls on_term
};

/// Whether the turn ended because a stop signal cut it: it was stopped, not failed, so no error is
/// shown for it.
bool cut_by_term(const LineOutcome& outcome) {
    return outcome.kind == LineOutcome::Kind::TurnFinished && outcome.turn && !*outcome.turn &&
           outcome.turn->error().kind() == qe::AgentError::Kind::UserAborted;
}

/// Whether the turn ended in a provider's or the connection's failure (not a stop by the user,
/// nor a full context).
bool failed_at_provider(const LineOutcome& outcome) {
    if (outcome.kind != LineOutcome::Kind::TurnFinished || !outcome.turn || *outcome.turn)
        return false;
    const auto kind = outcome.turn->error().kind();
    return kind == qe::AgentError::Kind::Api || kind == qe::AgentError::Kind::Provider;
}

/// The prompt mode from its bootstrap to its end; `last_save` receives the save a one-shot left
/// running. Everything the bootstrap started has closed when this returns.
RunResult run_booted(qorva_agent::engine::AgentBuilder builder, const PromptModeInputs& inputs,
                     std::FILE* in, std::future<std::vector<std::string>>& last_save,
                     std::optional<qorva_agent::session::SessionClaim>& claim) {
    auto boot = qorva_agent::bootstrap::bootstrap_engine(std::move(builder), inputs.config, *inputs.runtime);
    if (!boot) return std::unexpected(boot.error());
    const qorva_mcp::McpShutdownGuard mcp_shutdown(boot->mcp_managers); // on every way out
    qe::Engine& engine = boot->engine;
    // The terminal sink shows no approval requests: egress consent is asked on the terminal.
    if (auto guard = qorva_egress::installed_egress_policy())
        guard->set_doorbell(std::make_shared<TerminalEgressDoorbell>(in, stderr));
    // So are the computer-use policy's approval questions.
    if (boot->cua_approvals) boot->cua_approvals->set(std::make_shared<qorva_cua::TerminalApprover>(in, stderr));
    if (auto started = start_session(engine, inputs); !started)
        return std::unexpected(started.error());

    const TerminalOutput& sink = *inputs.output;
    if (auto note = qorva_agent::budget::unenforced_caps_note(inputs.config.budget))
        sink.emit(qorva_protocol::event::Info{.message = std::string(*note)});
    const auto registry = session_slash_registry(*boot, in, inputs);
    // The runtime is shut down only after the last save was settled (run_prompt_mode).
    engine.run_saves_on(inputs.runtime);
    TermStop term(engine);
    std::uint32_t status = 0;
    std::uint64_t counter = 0;
    auto next_id = [&counter] { return fmt::format("msg-{}", ++counter); };
    if (!inputs.prompt.empty()) {
        // The message is on the command line: a run killed before its first save loses nothing
        // the user cannot give again, so that save need not hold the request back.
        engine.save_first_message_beside_request();
        engine.leave_last_save_to_front_end();
        const std::string id = next_id();
        if (!term.begin_turn()) return static_cast<std::uint32_t>(TermStop::status());
        const LineOutcome outcome = handle_input_line(engine, registry, inputs.prompt, id, sink);
        const bool terminated = term.end_turn();
        // The answer's last line is ended, so that the output ends with a line feed.
        sink.end_answer_line();
        // A refused command is a failed run, as a failed turn is, a run that stopped before it
        // had an answer, and one whose conversation did not reach the disk.
        if (terminated) {
            status = static_cast<std::uint32_t>(TermStop::status());
            if (!cut_by_term(outcome)) (void)report_turn(outcome, id, sink, inputs.config);
        } else if (outcome.kind == LineOutcome::Kind::Refused || !report_turn(outcome, id, sink, inputs.config) ||
                   stopped_without_answer(outcome)) {
            status = 1;
        }
    } else {
        // Lines piped in are a script: a turn the provider failed fails the run, as a one-shot
        // prompt's does. At a terminal the user saw the error and went on.
        const bool piped = ::isatty(::fileno(in)) != 1;
        for (;;) {
            sink.print_prompt();
            auto read = read_line(in);
            // The signal may have cut the read short: the run ends as stopped, not as failed.
            if (term.signal_came()) break;
            if (!read) return std::unexpected(read.error());
            if (!*read) break;
            const std::string_view line = qorva_base::trim(**read);
            if (line.empty() || line == "/quit") break;
            const std::string id = next_id();
            if (!term.begin_turn()) break;
            const LineOutcome outcome = handle_input_line(engine, registry, line, id, sink);
            const bool terminated = term.end_turn();
            if (outcome.kind == LineOutcome::Kind::Exit) break;
            if (terminated && cut_by_term(outcome))
                sink.end_answer_line();
            else
                (void)report_turn(outcome, id, sink, inputs.config);
            if (piped && failed_at_provider(outcome)) status = 1;
            if (terminated) break;
        }
    }
    if (term.closing()) status = static_cast<std::uint32_t>(TermStop::status());
    last_save = engine.take_pending_save();
    // The session stays held until that save is on the disk.
    claim = engine.take_session_claim();
    // Some of the conversation is not where the session list and --continue look for it.
    if (engine.session_store_failed()) status = 1;
    return status;
}

} // namespace

RunResult run_prompt_mode(PromptModeInputs inputs, std::FILE* in) {
    std::optional<qorva_agent::session::Session> resumed;
    std::optional<qorva_agent::session::SessionOnDisk> resumed_read;
    if (inputs.resume) {
        qorva_agent::session::SessionStore store(inputs.config.session.directory,
                                                 inputs.config.session.max_sessions);
        qorva_agent::session::SessionOnDisk read;
        qorva_agent::session::SessionResult<qorva_agent::session::Session> loaded =
            inputs.resumed ? std::move(inputs.resumed->session) : store.load_session(*inputs.resume, read);
        if (inputs.resumed) read = std::move(inputs.resumed->read);
        inputs.resumed.reset();
        if (!loaded) return std::unexpected(qorva_base::Error(loaded.error().display()));
        // The session goes on with the model it ran, unless this run chose one itself.
        if (!inputs.model_chosen && !loaded->model.empty() && loaded->model != "unknown")
            inputs.config.model = loaded->model;
        inputs.output->print_styled_stderr(
            fmt::format("Resumed session {} ({} messages, {} model)", loaded->id,
                        loaded->messages.size(), loaded->model));
        resumed = std::move(*loaded);
        resumed_read = std::move(read);
    }
    auto builder = qorva_agent::bootstrap::agent_builder(inputs.config, inputs.working_dir.string(), inputs.output);
    builder.plugin_runtimes = program_plugin_runtimes();
    // A message on the command line: the run answers it and ends.
    builder.single_message = !inputs.prompt.empty();
    if (resumed) builder = std::move(builder).with_session(std::move(*resumed), std::move(resumed_read));
    if (inputs.runtime == nullptr) return std::unexpected(qorva_base::Error("no runtime to run on"));
    std::future<std::vector<std::string>> last_save;
    std::optional<qorva_agent::session::SessionClaim> claim;
    RunResult result = run_booted(std::move(builder), inputs, in, last_save, claim);
    // The one-shot's last save went on reaching the disk while the engine, its databases and its
    // threads closed; the run fails if it did not get there.
    if (!qorva_agent::engine::settle_session_save(last_save, *inputs.output) && result) result = 1;
    claim.reset(); // nothing more is written: another run may open the session
    return result;
}

} // namespace qorva_cli
