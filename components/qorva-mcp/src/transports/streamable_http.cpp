#include <qorva_mcp/transports/streamable_http.hpp>

#include "transports/http_common.hpp"

#include <qorva_base/utf8.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace qorva_mcp {

namespace {

/// Tabs and visible ASCII only: anything else in a header is not taken as text.
bool is_plain_header_text(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c <= 0x7E);
    });
}

} // namespace

struct StreamableHttpTransport::State {
    qorva_egress::EgressClient client;
    std::string url;
    qorva_egress::Headers headers;
    mutable std::mutex session_mutex;
    std::optional<std::string> session_id;
    detail::InFlight in_flight;

    explicit State(qorva_egress::EgressClient c) : client(std::move(c)) {}

    [[nodiscard]] qorva_egress::Request build_post(std::string body) const {
        qorva_egress::Request request;
        request.method = "POST";
        request.url = url;
        request.headers = headers;
        request.headers.append("Content-Type", "application/json");
        request.headers.append("Accept", "application/json, text/event-stream");
        {
            std::lock_guard lock(session_mutex);
            if (session_id) request.headers.append("Mcp-Session-Id", *session_id, qorva_egress::Sensitivity::Sensitive);
        }
        request.body = std::move(body);
        return request;
    }

    std::expected<JsonRpcResponse, McpError> read_reply(qorva_egress::ResponseStream& response,
                                                        const qorva_runtime::CancelToken& cancel) {
        if (auto session = response.headers().get("mcp-session-id"); session && is_plain_header_text(*session)) {
            std::lock_guard lock(session_mutex);
            session_id = std::string(*session);
        }
        std::string_view content_type = response.headers().get("content-type").value_or("");
        if (!is_plain_header_text(content_type)) content_type = {};

        if (content_type.find("text/event-stream") != std::string_view::npos) {
            qorva_egress::SseDecoder decoder(sse_buffer_cap);
            std::vector<qorva_egress::SseEvent> events;
            for (;;) {
                auto chunk = response.next_chunk(cancel);
                if (!chunk) return std::unexpected(McpError::transport("SSE read error: " + chunk.error().display()));
                if (!*chunk) return std::unexpected(McpError::transport("SSE stream ended without JSON-RPC response"));
                events.clear();
                auto fed = decoder.feed(**chunk, events);
                // Event names do not matter: the first data that reads as a message with an id
                // is the reply (the server's own notifications have none).
                for (const auto& event : events) {
                    const std::string data = detail::trimmed_data(event);
                    if (data.empty()) continue;
                    auto reply = read_jsonrpc_response(data);
                    if (reply && reply->id) return std::move(*reply);
                }
                if (!fed) {
                    return std::unexpected(McpError::transport(fmt::format(
                        "SSE response buffer exceeded {} bytes without a complete JSON-RPC frame — server is misbehaving",
                        sse_buffer_cap)));
                }
            }
        }

        auto body = response.read_to_end(streamable_json_cap, cancel);
        if (!body) {
            if (body.error().kind() == qorva_egress::EgressError::Kind::TooLarge) {
                return std::unexpected(McpError::transport("Read response body failed: body exceeds 8 MiB cap"));
            }
            return std::unexpected(McpError::transport("Read response body failed: " + body.error().display()));
        }
        const std::string text = qorva_base::to_utf8_lossy(*body);
        auto reply = read_jsonrpc_response(text);
        if (!reply) {
            return std::unexpected(McpError::transport("Parse JSON response failed: " + reply.error().display() +
                                                       " — raw: " + text));
        }
        return std::move(*reply);
    }
};

StreamableHttpTransport::StreamableHttpTransport(std::shared_ptr<State> state) : m_state(std::move(state)) {}

StreamableHttpTransport::~StreamableHttpTransport() { m_state->in_flight.abort_all(); }

std::expected<std::unique_ptr<StreamableHttpTransport>, McpError>
StreamableHttpTransport::create(const std::string& url, const std::optional<std::map<std::string, std::string>>& headers,
                                const HttpTransportOptions& options) {
    if (!options.allows(url)) {
        return std::unexpected(McpError::transport(
            "Streamable-HTTP MCP url rejected — resolves to a private or internal network address (SSRF guard): " + url));
    }
    auto header_map = build_header_map(headers);
    if (!header_map) return std::unexpected(header_map.error());
    auto client = build_mcp_http_client(options.request_timeout, options.guard());
    if (!client) return std::unexpected(client.error());
    auto state = std::make_shared<State>(std::move(*client));
    state->url = url;
    state->headers = std::move(*header_map);
    return std::unique_ptr<StreamableHttpTransport>(new StreamableHttpTransport(std::move(state)));
}

std::expected<JsonRpcResponse, McpError> StreamableHttpTransport::send_request(const JsonRpcRequest& request) {
    const auto cancel = m_state->in_flight.token();
    auto response = m_state->client.send_streaming(m_state->build_post(write_jsonrpc_request(request)), cancel);
    if (!response) return std::unexpected(McpError::transport("HTTP request failed: " + response.error().display()));
    if (!response->is_success()) {
        return std::unexpected(McpError::transport("HTTP request returned status: " + detail::status_text(response->status())));
    }
    auto reply = m_state->read_reply(*response, cancel);
    if (!reply) return std::unexpected(reply.error());
    if (reply->error) return std::unexpected(McpError::json_rpc(reply->error->code, reply->error->message));
    return reply;
}

std::expected<void, McpError> StreamableHttpTransport::send_notification(const JsonRpcRequest& notification) {
    auto response = m_state->client.send_streaming(m_state->build_post(write_jsonrpc_request(notification)),
                                                   m_state->in_flight.token());
    if (!response) return std::unexpected(McpError::transport("Notification request failed: " + response.error().display()));
    return {};
}

std::expected<void, McpError> StreamableHttpTransport::close() {
    m_state->in_flight.abort_all();
    return {};
}

std::optional<std::string> StreamableHttpTransport::session_id() const {
    std::lock_guard lock(m_state->session_mutex);
    return m_state->session_id;
}

} // namespace qorva_mcp
