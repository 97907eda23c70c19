#pragma once
// The program's WebSocket client (Boost.Beast over Asio, TLS through OpenSSL for wss).
//
//     auto ws = qorva_egress::WebSocket::connect("wss://gateway.example/?v=10", cancel);
//     if (!ws) return fail("connect: " + ws.error().display());
//     (void)ws->send_text(R"({"op":1,"d":null})", cancel);
//     auto frame = ws->read_until(std::chrono::steady_clock::now() + 1s, cancel);
//     if (!frame) ...                  // Closed (stream ended), Io, Cancelled
//     else if (!*frame) ...            // the deadline came first; the read stays pending
//     else if ((*frame)->kind == qorva_egress::WsFrameKind::Close) ...
//
// One connection is driven by one thread at a time: every operation runs the connection's own
// I/O loop on the calling thread until it is done, its deadline passes or `cancel` fires (which
// closes the socket, so a connect, handshake or read never outlives its token). A read that
// reached its deadline stays pending and completes in a later `read_until` or while a frame is
// being sent. Pings are answered by the library; frames larger than the cap fail the read.
// Destroying the connection drops it without a closing handshake. These connections are not
// HTTP requests and do not pass through the egress policy: the caller decides where to connect.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qorva_runtime {
class CancelToken;
}

namespace qorva_egress {

class WebSocketError {
public:
    enum class Kind {
        InvalidUrl, ///< not a ws:// or wss:// URL with a host
        Connect,    ///< name resolution, TCP, TLS or the upgrade failed
        Closed,     ///< the stream ended without a Close frame
        Io,         ///< a read or write failed
        Cancelled,  ///< the caller's token was cancelled
    };

    WebSocketError(Kind kind, std::string message) : m_kind(kind), m_message(std::move(message)) {}

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] const std::string& display() const { return m_message; }

private:
    Kind m_kind;
    std::string m_message;
};

enum class WsFrameKind { Text, Binary, Close };

/// A data frame (the whole message), or the peer's Close frame (`payload` its reason).
struct WsFrame {
    WsFrameKind kind = WsFrameKind::Text;
    std::string payload;
};

struct WebSocketOptions {
    /// Largest message accepted; a bigger one fails the read.
    std::size_t max_message_bytes = 8u * 1024 * 1024;
};

class WebSocket {
public:
    /// Opens the connection: resolves, connects, runs TLS for wss (system trust store, host name
    /// checked) and the upgrade. Fails with InvalidUrl, Connect or Cancelled.
    [[nodiscard]] static std::expected<WebSocket, WebSocketError>
    connect(std::string_view url, const qorva_runtime::CancelToken& cancel,
            WebSocketOptions options = {});

    WebSocket(WebSocket&&) noexcept;
    WebSocket& operator=(WebSocket&&) noexcept;
    ~WebSocket();

    /// The next frame, nullopt when `deadline` passed first, or the error that ended the stream
    /// (every later read reports it again).
    [[nodiscard]] std::expected<std::optional<WsFrame>, WebSocketError>
    read_until(std::chrono::steady_clock::time_point deadline,
               const qorva_runtime::CancelToken& cancel);
    /// Waits for the next frame without a deadline.
    [[nodiscard]] std::expected<WsFrame, WebSocketError>
    read(const qorva_runtime::CancelToken& cancel);

    /// Sends one text frame.
    [[nodiscard]] std::expected<void, WebSocketError>
    send_text(std::string_view text, const qorva_runtime::CancelToken& cancel);

    struct Impl;

private:
    explicit WebSocket(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace qorva_egress
