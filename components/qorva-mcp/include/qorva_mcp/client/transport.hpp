#pragma once
// The MCP client's transport: one connected server, whatever carries the messages (a child's
// standard streams, legacy HTTP with server-sent events, streamable HTTP).
//
// Every operation may be called from several threads at once; the transport matches replies to
// requests and keeps concurrent messages from interleaving.

#include <qorva_mcp/client/error.hpp>
#include <qorva_mcp/records/jsonrpc.hpp>

#include <qorva_runtime/cancel.hpp>

#include <expected>

namespace qorva_mcp {

class McpTransport {
public:
    virtual ~McpTransport() = default;
    /// Sends a request and waits for the reply of the same id (the transport may number requests
    /// itself). A reply carrying "error" fails with McpError::JsonRpc.
    [[nodiscard]] virtual std::expected<JsonRpcResponse, McpError> send_request(const JsonRpcRequest& request) = 0;
    /// As `send_request`, but the wait for the reply also ends when `cancel` fires (an error
    /// then; a reply that still comes is dropped). Only a transport whose `waits_cancellably()`
    /// is true stops early; the others wait as `send_request` does.
    [[nodiscard]] virtual std::expected<JsonRpcResponse, McpError>
    send_cancellable_request(const JsonRpcRequest& request, const qorva_runtime::CancelToken& cancel) {
        (void)cancel;
        return send_request(request);
    }
    /// True when `send_cancellable_request` stops waiting on cancellation, so that a caller
    /// can wait on its own thread instead of racing the call on another.
    [[nodiscard]] virtual bool waits_cancellably() const { return false; }
    /// Sends a message without id; no reply is awaited.
    [[nodiscard]] virtual std::expected<void, McpError> send_notification(const JsonRpcRequest& notification) = 0;
    virtual std::expected<void, McpError> close() = 0;
    [[nodiscard]] virtual bool is_alive() const = 0;
};

} // namespace qorva_mcp
