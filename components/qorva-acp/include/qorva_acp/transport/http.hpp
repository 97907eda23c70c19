#pragma once
// The pieces both HTTP surfaces share: the error answer of an AcpError, the JSON body
// extraction with its plain-text refusals, the server-sent-event framing of a turn's stream
// and the API-key layer; and the router of the `/sessions` surface.
//
//     auto body = qorva_acp::extract_json<qorva_acp::MessageBody>(request);
//     if (!body) return std::move(body.error());           // 415, 400, 422 or 413, plain text
//     auto stream = server->prompt(id, body->text, body->tools);
//     if (!stream) return qorva_acp::error_response(stream.error());
//     return qorva_acp::event_stream_response(std::move(*stream), options.keep_alive);

#include <qorva_acp/records/message_event.hpp>
#include <qorva_acp/records/session.hpp>
#include <qorva_acp/server/server.hpp>
#include <qorva_acp/transport/auth.hpp>

#include <qorva_server/http/message.hpp>
#include <qorva_server/http/router.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace qorva_acp {

inline constexpr std::string_view kJson = "application/json";
inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
inline constexpr std::string_view kKeepAliveFrame = ":\n\n";

struct TransportOptions {
    /// Silence after which a stream gets a keep-alive frame.
    std::chrono::milliseconds keep_alive{15000};
    /// How often a silent stream checks that its client is still there.
    std::chrono::milliseconds disconnect_check{250};
    /// Silence after which a stream whose last event asked for an approval gets a keep-alive
    /// frame: a proxy in between often finds out that its client has gone only when it next has
    /// bytes for it, and only then closes its side, which is how the server learns that nobody
    /// is left to answer (and denies the approval).
    std::chrono::milliseconds approval_keep_alive{250};
};

/// `status`, "application/json" and the error as compact JSON.
[[nodiscard]] qorva_server::http::Response json_error_response(std::uint16_t status, const JsonRpcError& error);
/// The error answer of `error`: its status, {"code": its code, "message": its display text}.
[[nodiscard]] qorva_server::http::Response error_response(const AcpError& error);
/// 200 with `body` written as compact JSON.
template <class T>
[[nodiscard]] qorva_server::http::Response json_response(const T& body) {
    return qorva_server::http::Response::text(200, kJson, qorva_json::write(body));
}

/// "event: <kind>\ndata: <json>\n\n".
[[nodiscard]] std::string sse_frame(const MessageEvent& event);
/// The frame of an event whose JSON could not be written: its name, and as data an error event
/// holding `failure` as an escaped JSON string.
[[nodiscard]] std::string fallback_frame(std::string_view name, std::string_view failure);

/// 200, text/event-stream, no-cache; one frame per event as it arrives, a keep-alive frame after
/// each `keep_alive` of silence (`approval_keep_alive` while an approval it announced waits); the
/// body ends with the stream, or when the client goes away (a write fails, or the connection or
/// stream is closed).
[[nodiscard]] qorva_server::http::Response event_stream_response(EventStreamPtr stream,
                                                                 const TransportOptions& options);

/// The body of `request` read as T, or the refusal: 415 without a JSON content type, 413 over
/// the server's limit, 400 for text that is not JSON, 422 for JSON that does not fit T.
template <class T>
[[nodiscard]] std::expected<T, qorva_server::http::Response> extract_json(const qorva_server::http::Request& request);

/// The message of the refusal of a prompt whose text is empty or only white space.
inline constexpr std::string_view kEmptyPromptMessage = "`text` must not be empty or blank";

/// 422 {"code":-32600,"message":kEmptyPromptMessage,"data":null}: the documented error body.
[[nodiscard]] qorva_server::http::Response empty_prompt_response();

/// The prompt route of either surface, which differ only in the body record (`MessageBody`,
/// `PromptBody`): the body read as Body; a text that is empty or blank (Unicode white space) is
/// refused with empty_prompt_response before the session or the provider is asked; else the
/// session's prompt, its turn as an event stream.
template <class Body>
[[nodiscard]] qorva_server::http::RouteHandler prompt_route(std::shared_ptr<AcpServer> server, TransportOptions options);

/// The layer in front of a router: 401 {"code":-32002,...} unless `auth` accepts the request's
/// headers (names lower-cased, values that are not visible ASCII left out).
[[nodiscard]] qorva_server::http::Layer api_key_layer(std::shared_ptr<const ApiKeyAuth> auth);

/// The create, list, get and delete routes of sessions under `base` ("/sessions", "/v1/sessions").
void add_session_routes(qorva_server::http::Router& router, std::string_view base,
                        const std::shared_ptr<AcpServer>& server);

/// The five `/sessions` routes over `server`, behind the API-key layer.
[[nodiscard]] qorva_server::http::Router acp_router(std::shared_ptr<AcpServer> server,
                                                   std::shared_ptr<const ApiKeyAuth> auth,
                                                   TransportOptions options = {});

} // namespace qorva_acp
