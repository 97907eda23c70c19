#include <qorva_mcp/transports/streamable_http.hpp>

#include "client/server_messages.hpp"
#include "transports/http_common.hpp"

#include <qorva_base/log.hpp>

#include <qorva_base/utf8.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>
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

/// How long the session's end may take at exit.
constexpr std::chrono::seconds session_end_limit{5};

struct StreamableHttpTransport::State {
    qorva_egress::EgressClient client;
    std::string url;
    qorva_egress::Headers headers;
    std::shared_ptr<ServerNotices> notices;
    mutable std::mutex session_mutex;
    std::optional<std::string> session_id;
    /// The "initialize" this transport sent, to start a new session with when one expires.
    std::optional<JsonRpcRequest> initialize;
    std::mutex renew_mutex; // one renewal at a time
    detail::InFlight in_flight;

    explicit State(qorva_egress::EgressClient c) : client(std::move(c)) {}

    /// The outcome of one POST of a request, and whether it was refused for an expired session.
    struct Exchange {
        std::expected<JsonRpcResponse, McpError> reply;
        /// The session the request carried when the server answered 404 to it.
        std::optional<std::string> expired_session;
    };

    [[nodiscard]] std::optional<std::string> current_session() const {
        std::lock_guard lock(session_mutex);
        return session_id;
    }

    [[nodiscard]] qorva_egress::Request build_post(std::string body, const std::optional<std::string>& session) const {
        qorva_egress::Request request;
        request.method = "POST";
        request.url = url;
        request.headers = headers;
        request.headers.append("Content-Type", "application/json");
        request.headers.append("Accept", "application/json, text/event-stream");
        if (session) request.headers.append("Mcp-Session-Id", *session, qorva_egress::Sensitivity::Sensitive);
        request.body = std::move(body);
        return request;
    }

    Exchange exchange(const JsonRpcRequest& request, const qorva_runtime::CancelToken& cancel) {
        const std::optional<std::string> session = current_session();
        auto response = client.send_streaming(build_post(write_jsonrpc_request(request), session), cancel);
        if (!response) return {std::unexpected(McpError::transport("HTTP request failed: " + response.error().display())), {}};
        if (!response->is_success()) {
            Exchange failed{std::unexpected(McpError::transport("HTTP request returned status: " +
                                                                detail::status_text(response->status()))),
                            {}};
            if (response->status() == 404 && session) failed.expired_session = session;
            return failed;
        }
        return {read_reply(*response, cancel), {}};
    }

    /// A new session after the server forgot `expired`: "initialize" again without the id, then
    /// the initialized notice. Nothing to do when another call renewed it meanwhile.
    std::expected<void, McpError> renew_session(const std::string& expired, const qorva_runtime::CancelToken& cancel) {
        std::lock_guard renewing(renew_mutex);
        {
            std::lock_guard lock(session_mutex);
            if (session_id && *session_id != expired) return {};
            session_id.reset();
        }
        if (!initialize) return std::unexpected(McpError::transport("HTTP session expired and no initialize to renew it"));
        // The URL stays out of the line: a configured one may carry a token in its query.
        QLOG_INFO("qorva_mcp::transport::streamable_http", "[mcp] session expired \u2014 starting a new one");
        auto again = exchange(*initialize, cancel);
        if (!again.reply) return std::unexpected(again.reply.error());
        if (again.reply->error) {
            return std::unexpected(McpError::json_rpc(again.reply->error->code, again.reply->error->message));
        }
        return notify({"2.0", std::nullopt, "notifications/initialized", std::nullopt}, cancel);
    }

    /// POSTs a notification with the session in use; any answer will do.
    std::expected<void, McpError> notify(const JsonRpcRequest& notification, const qorva_runtime::CancelToken& cancel) {
        auto response = client.send_streaming(build_post(write_jsonrpc_request(notification), current_session()), cancel);
        if (!response) return std::unexpected(McpError::transport("Notification request failed: " + response.error().display()));
        return {};
    }

    /// A message the server put in the reply's stream: its requests are answered with a POST of
    /// their own, its notifications are passed on. Returns whether `data` was such a message.
    bool handle_server_message(std::string_view data, const qorva_runtime::CancelToken& cancel) {
        auto message = detail::read_server_message(data);
        if (!message) return false;
        if (message->reply) {
            auto answered = client.send_streaming(build_post(std::move(*message->reply), current_session()), cancel);
            if (!answered) {
                QLOG_WARN("qorva_mcp::transport::streamable_http", "[mcp] answer to a server request failed",
                          {{"method", message->method}, {"error", answered.error().display()}});
            }
        } else if (!message->method.empty() && notices) {
            notices->heard(message->method);
        }
        return true;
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
                // Event names do not matter: the first data that reads as a reply with an id is
                // the reply; the server's own requests and notifications hold "method".
                for (const auto& event : events) {
                    const std::string data = detail::trimmed_data(event);
                    if (data.empty() || handle_server_message(data, cancel)) continue;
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

StreamableHttpTransport::StreamableHttpTransport(std::shared_ptr<State> state) : m_state(std::move(state)) {
    m_state->notices = notices();
}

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
    State& s = *m_state;
    const auto cancel = s.in_flight.token();
    if (request.method == "initialize") {
        std::lock_guard lock(s.session_mutex);
        s.initialize = request;
    }
    auto outcome = s.exchange(request, cancel);
    if (outcome.expired_session && request.method != "initialize") {
        // The server forgot the session: one new session, and the request once more.
        if (auto renewed = s.renew_session(*outcome.expired_session, cancel); !renewed) {
            return std::unexpected(renewed.error());
        }
        outcome = s.exchange(request, cancel);
    }
    if (!outcome.reply) return std::unexpected(outcome.reply.error());
    if (outcome.reply->error) return std::unexpected(McpError::json_rpc(outcome.reply->error->code, outcome.reply->error->message));
    return std::move(outcome.reply);
}

std::expected<void, McpError> StreamableHttpTransport::send_notification(const JsonRpcRequest& notification) {
    return m_state->notify(notification, m_state->in_flight.token());
}

void StreamableHttpTransport::end_session() {
    State& s = *m_state;
    std::optional<std::string> session;
    {
        std::lock_guard lock(s.session_mutex);
        session = std::exchange(s.session_id, std::nullopt);
    }
    if (!session) return;
    qorva_egress::Request request;
    request.method = "DELETE";
    request.url = s.url;
    request.headers = s.headers;
    request.headers.append("Mcp-Session-Id", *session, qorva_egress::Sensitivity::Sensitive);
    request.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(session_end_limit);
    // Any answer will do: a server may keep sessions it does not let clients end (405).
    (void)s.client.send(request, s.in_flight.token());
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
