#pragma once
// The stdio transport: an MCP server run as a child process, one JSON-RPC message per line on
// its standard input and output.
//
//     auto transport = qorva_mcp::StdioTransport::spawn("npx", {"-y", "server"}, {{"KEY", "v"}});
//     auto reply = (*transport)->send_request(request);     // ids 1, 2, 3, … in send order
//
// The child is started directly from the command and its arguments (no shell: arguments are
// never re-parsed), in its own process group, killed with the group when this program dies
// (PR_SET_PDEATHSIG) or the transport goes away, and always reaped. Its environment holds only
// the passed-through names below that are set here, then the entry's own variables. A reader
// matches each output line to its waiting request by id; a line holding "method" is the
// server's own request (answered at once: "ping" with an empty result, anything else with
// -32601) or notification (passed to the transport's notice handler), never a reply. An output
// line over 8 MiB is read to its end and dropped without being kept: the call it answers fails
// with "Result too large: …" and the server goes on. The child's standard error goes to the log
// at debug level, bounded per server (the first and the last lines, the others counted). The
// transport is dead for good once the server is gone: its process exited (even while a process
// it started still holds its output), its output ended, a write failed or a request timed out.

#include <qorva_mcp/client/transport.hpp>
#include <qorva_runtime/server_env.hpp>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_mcp {

/// The variables a stdio server inherits from this program, when set.
inline constexpr const auto& stdio_passed_variables = qorva_runtime::server_passed_variables;

/// Output lines longer than this, counted with their newline, are dropped (the call they answer
/// fails).
inline constexpr std::size_t stdio_line_cap = 8u << 20;

class StdioTransport final : public McpTransport {
public:
    struct Options {
        std::chrono::milliseconds request_timeout{std::chrono::seconds(120)};
        std::size_t line_cap = stdio_line_cap;
    };

    /// Starts the child; fails with "Failed to spawn '<command>': <reason>".
    [[nodiscard]] static std::expected<std::unique_ptr<StdioTransport>, McpError>
    spawn(const std::string& command, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env, Options options);
    [[nodiscard]] static std::expected<std::unique_ptr<StdioTransport>, McpError>
    spawn(const std::string& command, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env) {
        return spawn(command, args, env, Options{});
    }

    ~StdioTransport() override;

    [[nodiscard]] std::expected<JsonRpcResponse, McpError> send_request(const JsonRpcRequest& request) override;
    /// Ends the wait with "MCP request cancelled" when `cancel` fires; the server is left
    /// running (its late reply is dropped).
    [[nodiscard]] std::expected<JsonRpcResponse, McpError>
    send_cancellable_request(const JsonRpcRequest& request, const qorva_runtime::CancelToken& cancel) override;
    [[nodiscard]] bool waits_cancellably() const override { return true; }
    [[nodiscard]] std::expected<void, McpError> send_notification(const JsonRpcRequest& notification) override;
    /// Kills the child, waits for it and the reader; always succeeds.
    std::expected<void, McpError> close() override;
    [[nodiscard]] bool is_alive() const override;

    /// The child's process id (tests check that it is gone).
    [[nodiscard]] int pid() const;

    struct State;

private:
    explicit StdioTransport(std::shared_ptr<State> state);
    std::shared_ptr<State> m_state;
};

} // namespace qorva_mcp
