#pragma once
// The state of one JSON-stream run, shared by the start-up and command loop (run.cpp) and the
// handling of messages and turns (message.cpp).

#include <qorva_agent/bootstrap/bootstrap.hpp>
#include <qorva_cli/json_stream/capabilities.hpp>
#include <qorva_cli/json_stream/event_gate.hpp>
#include <qorva_cli/json_stream/mcp.hpp>
#include <qorva_cli/json_stream/run.hpp>

#include <qorva_agent/slash/registry.hpp>
#include <qorva_mcp/client/manager.hpp>
#include <qorva_protocol/approval.hpp>
#include <qorva_protocol/commands.hpp>
#include <qorva_protocol/protocol_output.hpp>
#include <qorva_protocol/writer.hpp>
#include <qorva_runtime/channel.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace qorva_cli::json_stream::detail {

/// The host's input has ended, or could not be read further (`read_error` says why).
struct InputClosed {
    std::optional<std::string> read_error;
};
/// The running turn's task has returned.
struct TurnEnded {};

/// What the command loop waits for: the reader's commands and the turn's end, in arrival order.
using LoopInput = std::variant<qorva_protocol::ProtocolCommand, InputClosed, TurnEnded>;

/// How a handled command leaves the run.
enum class Next {
    Continue,
    /// The orderly end: session-end hooks, MCP servers closed.
    End,
    /// At once: no session-end step, no explicit MCP shutdown (everything is released).
    Abandon,
};

/// Hands the host's answer to the call that waits for it; a call id nobody waits for changes
/// nothing. The same while idle and during a turn.
void deliver_answer(qorva_protocol::ApprovalRegistry& approvals,
                    qorva_protocol::command::ToolApprove& answer);
void deliver_answer(qorva_protocol::ApprovalRegistry& approvals,
                    qorva_protocol::command::ToolDeny& answer);

/// What a Ctrl-C finds of the run: the message being answered and the gate that every line of
/// the run passes last. The interrupt closes that gate (a line being written is finished first),
/// ends the message with its "stream_end" and then the process, so that standard output holds
/// nothing but whole events and the host learns that the answer ended.
class InterruptEnd {
public:
    InterruptEnd(std::shared_ptr<qorva_protocol::ProtocolWriter> writer,
                 std::shared_ptr<EventGate> out)
        : m_writer(std::move(writer)), m_out(std::move(out)) {}

    /// A message is being answered from now on.
    void begin_message(std::string msg_id);
    /// The message's own "stream_end" is about to be written: the interrupt writes none for it.
    /// Held while that line is written, so that the two never both go out.
    [[nodiscard]] std::unique_lock<std::mutex> end_message();
    /// The interrupt's part: the gate closed, then the running message's "stream_end" (finish
    /// reason stop), written past the gate.
    void close_for_interrupt();

private:
    std::mutex m_mutex;
    std::optional<std::string> m_running; ///< guarded by m_mutex
    std::shared_ptr<qorva_protocol::ProtocolWriter> m_writer;
    std::shared_ptr<EventGate> m_out;
};

class StreamSession {
public:
    explicit StreamSession(JsonStreamInputs inputs);
    StreamSession(const StreamSession&) = delete;
    StreamSession& operator=(const StreamSession&) = delete;
    ~StreamSession();

    /// Start-up up to the reader; nothing is written when it fails.
    [[nodiscard]] std::expected<void, qorva_base::Error> start();
    /// The first phase and the command loop, then the end.
    void run();
    /// Whether the host's stream broke (a read error, bytes that are not UTF-8): the run fails.
    [[nodiscard]] bool input_failed() const { return m_input_error.has_value(); }
    /// What an interrupt of the run needs; set once start() has succeeded.
    [[nodiscard]] const std::shared_ptr<InterruptEnd>& interrupt_end() const { return m_interrupt; }
    /// SIGTERM: the run stops as at the host's "stop" (a turn in progress ends with its stream
    /// end), except that the turn's stream is cut at once and what it answered is saved; then
    /// the run ends. Any thread, once start() has succeeded.
    void stop_for_signal();

private:
    // run.cpp
    void announce_servers(const McpServerGroup& group);
    void add_mcp_server(const qorva_protocol::command::AddMcpServer& command);
    [[nodiscard]] Next handle_idle(qorva_protocol::ProtocolCommand command);
    void apply_set_mode(qorva_protocol::ApprovalMode mode, bool during_turn);
    void resolve_approval_resume(const qorva_protocol::command::ApprovalResume& command);
    void orderly_end();
    /// The next loop input; InputClosed for good once the input has ended.
    [[nodiscard]] LoopInput next_input();
    /// Keeps the read error an InputClosed carries.
    void note_input_closed(const InputClosed& closed);
    /// A stream that could not be read ends the run as a failure: its "error" event and a
    /// "stream_end" with finish reason error (nothing when a turn carried them already).
    void end_for_input_error();

    // message.cpp
    [[nodiscard]] Next handle_message(const qorva_protocol::command::Message& message);
    [[nodiscard]] Next run_turn(const qorva_protocol::command::Message& message);
    /// A command that arrived while the turn runs; true when it was a stop.
    [[nodiscard]] bool handle_during_turn(qorva_protocol::ProtocolCommand command);
    void after_turn();

    // shared
    void write(const qorva_protocol::ProtocolEvent& event) const;
    /// "info" with an empty "msg_id".
    void write_info(std::string message) const;
    void write_config_changed() const;
    [[nodiscard]] qorva_protocol::ProtocolCapabilities capabilities(bool mcp) const;
    [[nodiscard]] qorva_agent::engine::Engine& engine() { return m_boot->engine; }

    JsonStreamInputs m_inputs;
    std::shared_ptr<qorva_protocol::ProtocolWriter> m_writer;
    /// Every line of the run passes it last; only an interrupt closes it.
    std::shared_ptr<EventGate> m_out;
    /// What the engine writes during a turn passes it first (it then passes m_out).
    std::shared_ptr<EventGate> m_gate;
    std::shared_ptr<InterruptEnd> m_interrupt;
    std::shared_ptr<qorva_protocol::ProtocolOutput> m_sink;
    std::shared_ptr<qorva_protocol::ApprovalRegistry> m_approvals;
    std::optional<qorva_agent::bootstrap::BootstrapResult> m_boot;
    /// Closes the bootstrap's MCP managers on every way out of the run.
    std::optional<qorva_mcp::McpShutdownGuard> m_boot_mcp_shutdown;
    std::optional<qorva_agent::slash::SlashRegistry> m_slash;
    std::vector<std::shared_ptr<McpServerGroup>> m_boot_mcp;
    std::vector<std::shared_ptr<McpServerGroup>> m_added_mcp;
    bool m_mcp_flag = false;

    /// The engine's own token: cancelled by stop_for_signal, it cuts the turn's stream.
    qorva_runtime::CancelToken m_engine_stop;
    qorva_runtime::UnboundedSender<LoopInput> m_loop_tx;
    qorva_runtime::Receiver<LoopInput> m_loop_rx;
    qorva_runtime::CancelToken m_forward_stop;
    std::thread m_forwarder;
    bool m_input_closed = false;
    /// Why the host's stream could not be read, once it could not; the run then fails.
    std::optional<std::string> m_input_error;
    /// Whether its "error" event went out already (during a turn, before the turn's end).
    bool m_input_error_reported = false;

    // Turn bookkeeping, reset at the start of every engine turn.
    bool m_stop = false;
    bool m_mode_changed = false;
    std::optional<qorva_protocol::command::SetConfig> m_deferred;
};

} // namespace qorva_cli::json_stream::detail
