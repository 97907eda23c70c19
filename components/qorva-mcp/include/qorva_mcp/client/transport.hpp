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
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

namespace qorva_mcp {

/// Who hears the notifications a server sends (their method names): shared between a transport
/// and the threads that read its server, so that it outlives neither.
class ServerNotices {
public:
    using Handler = std::function<void(std::string_view method)>;
    void set(Handler handler) {
        std::lock_guard lock(m_mutex);
        m_handler = std::move(handler);
    }
    /// Runs the handler, if any, on the calling thread (a transport's reader).
    void heard(std::string_view method) const {
        Handler handler;
        {
            std::lock_guard lock(m_mutex);
            handler = m_handler;
        }
        if (handler) handler(method);
    }

private:
    mutable std::mutex m_mutex;
    Handler m_handler;
};

class McpTransport {
public:
    McpTransport() = default;
    /// A transport whose readers started before it was made share `notices` with them.
    explicit McpTransport(std::shared_ptr<ServerNotices> notices) : m_notices(std::move(notices)) {}
    McpTransport(const McpTransport&) = delete;
    McpTransport& operator=(const McpTransport&) = delete;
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

    /// Who hears the method names of the server's notifications ("notifications/tools/
    /// list_changed" among them); set before the handshake, called on a reader thread. The
    /// server's requests are answered by the transport itself.
    void on_server_notification(ServerNotices::Handler handler) { m_notices->set(std::move(handler)); }

protected:
    [[nodiscard]] const std::shared_ptr<ServerNotices>& notices() const { return m_notices; }

private:
    std::shared_ptr<ServerNotices> m_notices = std::make_shared<ServerNotices>();
};

} // namespace qorva_mcp
