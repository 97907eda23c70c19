#pragma once
// The legacy HTTP binding of MCP: one long-lived GET whose response is a stream of server-sent
// events. Its first "endpoint" event names the URL the client POSTs its messages to; replies
// come back as events on the stream and are matched to the waiting requests by id.
//
//     auto transport = qorva_mcp::SseTransport::connect("https://mcp.example.com/sse",
//                                                       config.headers, {});
//     auto reply = (*transport)->send_request({"2.0", 1, "initialize", params});
//
// Only public addresses are contacted: the configured URL, the endpoint, every redirect target
// and every address a host name resolves to (pinned per hop). An endpoint on another origin
// than the configured URL is refused, because the configured headers (authorization, usually)
// go with every POST. Streams are framed by the egress SSE decoder (LF, CR LF or CR line ends;
// a UTF-8 character split across reads kept whole); unconsumed stream text is capped at 4 MiB.
//
// The two helpers that turn an entry's headers into a header map and build the HTTP client are
// shared with the streamable HTTP transport.

#include <qorva_mcp/client/transport.hpp>

#include <qorva_egress/address_guard.hpp>
#include <qorva_egress/client.hpp>
#include <qorva_egress/request.hpp>
#include <qorva_runtime/cancel.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qorva_mcp {

/// Cap of stream text not yet consumed, while waiting for the endpoint and in the reader.
inline constexpr std::size_t sse_buffer_cap = 4u << 20;

/// How the HTTP transports reach their server.
struct HttpTransportOptions {
    /// The limit of one reply wait (SSE) or of one whole HTTP exchange (streamable HTTP).
    std::chrono::milliseconds request_timeout{std::chrono::seconds(120)};
    /// The addresses connections may dial and redirects may reach; public ones when empty.
    std::optional<qorva_egress::AddressGuard> address_guard;
    /// Whether a URL (the configured one, the SSE endpoint) may be contacted; the address guard's
    /// answer when empty.
    std::function<bool(std::string_view url)> url_allowed;
    /// Cancelling it gives up a connect that is still waiting for its endpoint event.
    qorva_runtime::CancelToken cancel = qorva_runtime::CancelToken::never();

    [[nodiscard]] qorva_egress::AddressGuard guard() const {
        return address_guard ? *address_guard : qorva_egress::AddressGuard{};
    }
    [[nodiscard]] bool allows(std::string_view url) const {
        return url_allowed ? url_allowed(url) : guard().permits_url(url);
    }
};

/// The entry's headers as a header map, every value marked sensitive (values never appear in
/// logs or error texts). Fails with "Invalid header name '<name>': …" or "Invalid header value
/// '<name>': …"; a later entry of the same (case-insensitive) name replaces an earlier one.
[[nodiscard]] std::expected<qorva_egress::Headers, McpError>
build_header_map(const std::optional<std::map<std::string, std::string>>& headers);

/// The HTTP client of both HTTP transports: connect limit 15 s, idle pooled connections closed
/// after 5 s, addresses pinned and vetted by `guard`, at most 9 redirects in a row and only to
/// addresses the guard permits, `total_limit` over each whole exchange when given. Requests pass
/// the egress policy like every other request. When it cannot be built (libcurl missing), the
/// failure is returned: a client without the guard would dial any address.
[[nodiscard]] std::expected<qorva_egress::EgressClient, McpError>
build_mcp_http_client(std::optional<std::chrono::milliseconds> total_limit,
                      const qorva_egress::AddressGuard& guard = {});

/// The POST URL an "endpoint" event names, resolved against the configured URL. Refused when it
/// is not a URL, lies on another origin, or is not allowed by `allowed`.
[[nodiscard]] std::expected<std::string, McpError>
resolve_sse_endpoint(std::string_view configured_url, std::string_view endpoint,
                     const std::function<bool(std::string_view)>& allowed);

class SseTransport final : public McpTransport {
public:
    /// Opens the event stream and waits for its endpoint.
    [[nodiscard]] static std::expected<std::unique_ptr<SseTransport>, McpError>
    connect(const std::string& url, const std::optional<std::map<std::string, std::string>>& headers,
            const HttpTransportOptions& options);

    /// Ends the reader (the stream's connection is released).
    ~SseTransport() override;

    /// POSTs the request (its own id, which it must carry) and waits for the reply on the stream.
    [[nodiscard]] std::expected<JsonRpcResponse, McpError> send_request(const JsonRpcRequest& request) override;
    /// POSTs the notification; whatever the status, nothing is awaited.
    [[nodiscard]] std::expected<void, McpError> send_notification(const JsonRpcRequest& notification) override;
    /// Ends the reader and aborts the POSTs in flight; later calls still post.
    std::expected<void, McpError> close() override;
    /// Always true: a server whose stream has ended shows up as requests that time out.
    [[nodiscard]] bool is_alive() const override { return true; }

    /// The URL messages are posted to.
    [[nodiscard]] const std::string& endpoint_url() const;

    struct State;

private:
    explicit SseTransport(std::shared_ptr<State> state);
    std::shared_ptr<State> m_state;
};

} // namespace qorva_mcp
