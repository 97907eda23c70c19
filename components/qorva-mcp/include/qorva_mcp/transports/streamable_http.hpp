#pragma once
// The streamable HTTP binding of MCP: every message is one POST to the server's URL; the reply
// to a request comes back in that POST's response, as one JSON document or as a short stream of
// server-sent events that carries it.
//
//     auto transport = qorva_mcp::StreamableHttpTransport::create("https://mcp.example.com/mcp",
//                                                                 config.headers, {});
//     auto reply = (*transport)->send_request({"2.0", 1, "initialize", params});
//
// A session id the server hands out in "Mcp-Session-Id" is sent back with every later message;
// a later reply may replace it, a malformed one is ignored. A 404 to a request that carried it
// means the server ended the session: the transport starts one new session (its "initialize"
// again, without the id, then the initialized notice) and sends the request once more. The
// server's own messages in a reply's event stream are answered ("ping" with an empty result,
// other requests with -32601, each in a POST of its own) or passed to the notice handler. Each
// exchange is bounded by the request limit (120 s); a JSON reply is capped at 8 MiB, unconsumed
// event-stream text at 4 MiB.

#include <qorva_mcp/transports/sse.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace qorva_mcp {

/// Cap of a JSON reply body.
inline constexpr std::size_t streamable_json_cap = 8u << 20;

class StreamableHttpTransport final : public McpTransport {
public:
    /// Checks the URL and the headers; sends nothing yet.
    [[nodiscard]] static std::expected<std::unique_ptr<StreamableHttpTransport>, McpError>
    create(const std::string& url, const std::optional<std::map<std::string, std::string>>& headers,
           const HttpTransportOptions& options);

    ~StreamableHttpTransport() override;

    /// POSTs the request and reads its reply (its id is not compared with the request's).
    [[nodiscard]] std::expected<JsonRpcResponse, McpError> send_request(const JsonRpcRequest& request) override;
    /// POSTs the notification; any status is a success.
    [[nodiscard]] std::expected<void, McpError> send_notification(const JsonRpcRequest& notification) override;
    /// Aborts the exchanges in flight (a cancelled tool call tears its server down this way);
    /// the session is not ended on the server and later calls still go out.
    std::expected<void, McpError> close() override;
    [[nodiscard]] bool is_alive() const override { return true; }
    /// Ends the session on the server (DELETE with its id, within 5 s, any answer taken) and
    /// forgets it; nothing without a session.
    void end_session();

    /// The session id in use; empty before the server gave one.
    [[nodiscard]] std::optional<std::string> session_id() const;

    struct State;

private:
    explicit StreamableHttpTransport(std::shared_ptr<State> state);
    std::shared_ptr<State> m_state;
};

} // namespace qorva_mcp
