#pragma once
// The HTTP transport of the built-in MCP server ("sse"): one POST per connection whose body is
// one JSON-RPC message; the reply is one server-sent event holding the JSON-RPC reply, then the
// connection closes.
//
//     qorva_mcp::SseConfig config{.bind = "127.0.0.1:9876", .token = token};
//     auto done = qorva_mcp::serve_sse(server, config);   // returns only when accepting fails
//
// Every request must pass, in this order: the method (POST, else 405), the head limits (a line of
// at most 8 KiB, at most 100 header lines, else 431), the Host and Origin guard (403), the bearer
// token (401), then the Content-Length rules (400, 413): every refusal is sent as soon as the
// head is in, before any byte of the body is waited for. The head must arrive within the
// deadline of the connection's accept (waiting for it, a connection holds no thread and no
// slot; past it the connection closes without a reply), the body within the deadline of the
// head, else it is refused with 408. While its body is still coming a connection counts among
// the listener's idle ones, not among the `max_connections` being served: past `max_idle` of
// them the one idle longest is closed, so slow bodies never shut a normal request out. A
// notification gets "202 Accepted" with an empty body. Replies are followed by a lingering close, so a refusal sent while request bytes
// remain unread still reaches the client.

#include <qorva_mcp/server/server.hpp>

#include <qorva_base/error.hpp>
#include <qorva_server/guard.hpp>
#include <qorva_server/listener.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace qorva_server {
class Connection;
}

namespace qorva_mcp {

inline constexpr std::size_t http_max_body_bytes = 1u << 20;
inline constexpr std::string_view text_plain = "text/plain; charset=utf-8";
inline constexpr std::string_view event_stream = "text/event-stream; charset=utf-8";

struct HttpLimits {
    std::size_t max_line_bytes = 8192;
    std::size_t max_header_lines = 100;
    std::chrono::milliseconds request_deadline{10000};
    std::size_t max_connections = 64;
    /// Connections whose body is still coming (or that linger after their reply) at once; the
    /// one waiting longest is closed to make room.
    std::size_t max_idle = 64;
};

struct SseConfig {
    std::string bind = "127.0.0.1:9876";
    /// The bearer token every request must carry; never empty when serving.
    std::string token;
    HttpLimits limits;
    /// Called once after the bind succeeded, before the first accept: tests learn the port and
    /// may later stop() the listener from another thread, which makes serve_sse return.
    std::function<void(qorva_server::Listener&)> on_bound;
};

/// The exact head of every reply: "HTTP/1.1 {status} {reason}\r\nContent-Type: …\r\n
/// Content-Length: …\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n".
[[nodiscard]] std::string http_response_head(std::uint16_t status, std::string_view reason,
                                             std::string_view content_type, std::size_t length);
/// Writes one complete reply (head, then body); false on a write failure.
bool write_http_response(qorva_server::Connection& conn, std::uint16_t status,
                         std::string_view reason, std::string_view content_type,
                         std::string_view body);

/// What one connection needs besides the server.
struct HttpRequestRules {
    qorva_server::HostGuard guard;
    std::string token;
    HttpLimits limits;
};

/// Serves one request on `conn` and closes it.
void handle_sse_connection(qorva_server::Connection& conn, const McpServer& server,
                           const HttpRequestRules& rules);

/// Binds `config.bind` and accepts until accepting fails; each connection on its own thread, at
/// most `limits.max_connections` at once (a further one gets 503 "too many connections").
[[nodiscard]] std::expected<void, qorva_base::Error> serve_sse(const McpServer& server,
                                                               const SseConfig& config);

} // namespace qorva_mcp
