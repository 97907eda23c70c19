#pragma once
// The JSON-stream run mode (`--json-stream`): another program, the host, drives one agent
// session through the host protocol. Commands arrive as JSON lines on standard input, every
// event of the run leaves as a JSON line on standard output, and diagnostics go to standard
// error only.
//
//     qorva_cli::json_stream::JsonStreamInputs inputs{.config = config, .working_dir = cwd,
//                                                     .resume = resume, .runtime = &runtime};
//     auto done = qorva_cli::json_stream::run_json_stream(std::move(inputs));
//     if (!done) return std::unexpected(done.error());   // nothing was written to stdout
//
// The run: start-up (writer, sink, approval registry, engine, session), "ready" and one
// "mcp_ready" per MCP server, a first phase in which the host may add MCP servers, then the
// command loop. A message runs a slash command at once or one engine turn on a runtime task;
// while the turn runs the loop keeps reading commands (approvals, mode, queued settings, ping,
// stop) from the one channel that also reports the turn's end. The run ends at the end of input
// (a stream that cannot be read ends it as a failure, JsonStreamEnd::InputFailed) or on stop, with the session-end hooks and the MCP servers closed, or at once on a stop
// before the first message and on an exit slash command.

#include <qorva_cli/json_stream/mcp.hpp>

#include <qorva_agent/session/store.hpp>
#include <qorva_base/error.hpp>
#include <qorva_config/loader.hpp>
#include <qorva_protocol/writer.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qorva_runtime {
class Runtime;
} // namespace qorva_runtime

namespace qorva_cli::json_stream {

/// The log target of this mode.
inline constexpr std::string_view kProtocolLogTarget = "qorva_cli::protocol";

/// How long a tool call waits for the host's answer.
inline constexpr std::chrono::seconds kApprovalTimeout{300};

struct JsonStreamInputs {
    qorva_config::LoadedConfig config;
    std::filesystem::path working_dir;
    /// The session to resume (`--resume`, `--continue`).
    std::optional<std::string> resume;
    /// The id a new session must get (`--session-id`).
    std::optional<std::string> session_id;
    /// `--force`: the approval registry starts in mode force.
    bool force = false;
    /// Where the turn, the tool calls and the sweepers run; outlives the run.
    qorva_runtime::Runtime* runtime = nullptr;
    /// Connects the servers a host adds; null: the MCP client (`mcp_client_connector`).
    std::shared_ptr<McpConnector> mcp;
    /// Where commands are read from (not closed).
    int input_fd = 0;
    /// Where events go; null: standard output.
    std::shared_ptr<qorva_protocol::WriterOutput> output;
    /// The session of `resume` as the start read it; absent: read here.
    std::optional<qorva_agent::session::LoadedSession> resumed = std::nullopt;
};

/// How a run that started ended.
enum class JsonStreamEnd {
    /// At the end of input, on stop, or on an exit command.
    Finished,
    /// The host's stream could not be read (a read error, bytes that are not UTF-8): the run
    /// wrote an "error" event (code "input_error") and a "stream_end" with finish reason
    /// "error", and the process exits with status 1.
    InputFailed,
};

/// Runs the session to its end. Errors: the start-up's (a session that cannot be resumed, a
/// bootstrap failure, a session record that cannot be created), returned before anything is
/// written to the output; once "ready" is written the run says how it ended.
[[nodiscard]] std::expected<JsonStreamEnd, qorva_base::Error> run_json_stream(JsonStreamInputs inputs);

} // namespace qorva_cli::json_stream
