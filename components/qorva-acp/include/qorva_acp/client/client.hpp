#pragma once
// The one-shot client of the `/sessions` surface.
//
//     auto client = qorva_acp::AcpClient::create("http://127.0.0.1:8080/", key);
//     auto created = client->create_session({});               // expected<..., AcpError>
//     auto stream = client->send_message(created->session_id, "hi", {});
//     while (auto item = (*stream)->next()) { if (!*item) ...; print(qorva_acp::to_json(**item)); }
//
// Statuses: 2xx passes; 401 is an Authentication error, 404 a Session error, any other a
// Transport error "HTTP <code> <reason> from server"; the body of a refusal is not read.

#include <qorva_acp/records/message_event.hpp>
#include <qorva_acp/records/session.hpp>
#include <qorva_acp/server/error.hpp>

#include <qorva_egress/client.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qorva_acp {

/// The frames of a message stream as events, read as they arrive.
class ClientEventStream {
public:
    explicit ClientEventStream(qorva_egress::ResponseStream body, std::size_t max_pending = 16u << 20);
    /// The next event, an error item (the stream stays usable after a read failure), or nothing
    /// at the end of the body (an unfinished frame is dropped).
    [[nodiscard]] std::optional<std::expected<MessageEvent, AcpError>> next();

private:
    qorva_egress::ResponseStream m_body;
    std::string m_pending;
    std::size_t m_max_pending;
    bool m_ended = false;
};

/// The event of one frame's text: nothing for a frame that is not UTF-8 or carries no data.
[[nodiscard]] std::optional<std::expected<MessageEvent, AcpError>> parse_frame(std::string_view frame);

class AcpClient {
public:
    /// A client of `base_url` (trailing "/" removed). `api_key`, when given, goes with every
    /// request as X-API-Key.
    [[nodiscard]] static std::expected<AcpClient, AcpError> create(std::string base_url,
                                                                   std::optional<std::string> api_key = {});

    [[nodiscard]] std::expected<SessionCreateResponse, AcpError> create_session(const SessionCreateRequest& request) const;
    [[nodiscard]] std::expected<SessionListResponse, AcpError> list_sessions() const;
    [[nodiscard]] std::expected<SessionGetResponse, AcpError> get_session(const std::string& id) const;
    [[nodiscard]] std::expected<void, AcpError> delete_session(const std::string& id) const;
    [[nodiscard]] std::expected<std::unique_ptr<ClientEventStream>, AcpError>
    send_message(const std::string& id, const std::string& text, std::vector<ToolDefinition> tools) const;

    [[nodiscard]] const std::string& base_url() const { return m_base_url; }
    /// A bearer token sent as "Authorization: Bearer <token>" with every request.
    void set_token(std::string token) { m_token = std::move(token); }

private:
    AcpClient(qorva_egress::EgressClient http, std::string base_url, std::optional<std::string> api_key)
        : m_http(std::move(http)), m_base_url(std::move(base_url)), m_api_key(std::move(api_key)) {}
    [[nodiscard]] qorva_egress::EgressRequestBuilder start(std::string method, std::string path) const;

    qorva_egress::EgressClient m_http;
    std::string m_base_url;
    std::optional<std::string> m_api_key;
    std::optional<std::string> m_token;
};

/// "HTTP 404 Not Found" as the status check words it; nothing for a 2xx status.
[[nodiscard]] std::optional<AcpError> status_error(int status);

} // namespace qorva_acp
