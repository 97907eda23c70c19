/*
 * Carries the session API over HTTP: it checks and reads request bodies, calls AcpServer and turns
 * results into JSON answers or a server-sent event stream. A prompt passes the body checks, the
 * blank-text check and the descriptor check before the server is asked, so a refusal there leaves
 * the session untouched. Helpers that can refuse hand back a finished response, which the route
 * returns as it is. The routes and the key check are built from shared pieces, and each closure
 * holds its own shared pointer to the server or the key.
 */
#include <qorva_acp/transport/http.hpp>

#include <qorva_base/text.hpp>
#include <qorva_json/writer.hpp>
#include <qorva_server/listener.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace qorva_acp {

namespace http = qorva_server::http;

http::Response json_error_response(std::uint16_t status, const JsonRpcError& error) {
    return http::Response::text(status, kJson, qorva_json::write(error));
}

http::Response error_response(const AcpError& error) {
    return json_error_response(error.http_status(),
                               JsonRpcError{.code = error.rpc_code(), .message = error.display(), .data = {}});
}

// A single "data:" line is enough because to_json escapes line breaks inside strings; a raw one
// would cut the frame apart. The blank line ends the frame.
std::string sse_frame(const MessageEvent& event) {
    return fmt::format("event: {}\ndata: {}\n\n", event_kind(event), to_json(event));
}

std::string fallback_frame(std::string_view name, std::string_view failure) {
    std::string message;
    qorva_json::Writer writer(message, qorva_json::Style::Compact);
    // The writer adds the quotes and escapes, so the failure text can hold quotes or line breaks
    // without spoiling the frame. Doubled braces in the format below stand for single ones.
    writer.write_string(failure);
    return fmt::format("event: {}\ndata: {{\"kind\":\"error\",\"error\":{{\"code\":-32603,\"message\":{}}}}}\n\n",
                       name, message);
}

http::Response event_stream_response(EventStreamPtr stream, const TransportOptions& options) {
    http::Response response;
    response.status = 200;
    response.headers.emplace_back("Content-Type", "text/event-stream");
    response.headers.emplace_back("Cache-Control", "no-cache");
    // Shared ownership lets the closure below be copied and keeps the event source alive for as
    // long as the closure exists.
    std::shared_ptr<EventStream> events(std::move(stream));
    response.stream = [events, options](http::ChunkWriter& out) {
        using clock = std::chrono::steady_clock;
        auto last = clock::now();
        MessageEvent event;
        // After an approval's question the stream stays silent until someone answers: frames
        // then go out often, so that a client gone behind a proxy is found out soon.
        bool asking = false;
        for (;;) {
            const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - last);
            // The approval interval can shorten the normal one but not lengthen it, as the smaller
            // of the two is taken.
            const auto keep_alive = asking ? std::min(options.keep_alive, options.approval_keep_alive) : options.keep_alive;
            if (silent >= keep_alive) {
                if (!out.write(kKeepAliveFrame)) return;
                last = clock::now();
                continue;
            }
            // The wait ends at whichever comes first, the next keep-alive or the next look at the
            // peer. With keep_alive at 15000 ms, 14800 ms of silence and a check every 1000 ms, it
            // is 200 ms. The test above has already handled silent >= keep_alive, so the
            // difference is positive.
            const auto wait = std::min(keep_alive - silent, options.disconnect_check);
            switch (events->next(event, wait)) {
            case EventStream::Poll::End: return;
            case EventStream::Poll::Idle:
                // Nothing was written, so no failed write can tell that the client left; the peer
                // is asked directly. `last` stays as it is, and the silence adds up towards the
                // next keep-alive.
                if (out.peer_gone()) return;
                break;
            case EventStream::Poll::Event:
                if (!out.write(sse_frame(event))) return;
                last = clock::now();
                // Set anew by each event, so the first event after the question brings back the
                // normal interval.
                asking = std::holds_alternative<event::ApprovalRequired>(event);
                break;
            }
        }
    };
    return response;
}

namespace {

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool json_content_type(const http::Request& request) {
    auto value = request.header("content-type");
    if (!value) return false;
    std::string_view media = *value;
    // Parameters are cut off: "application/json; charset=utf-8" leaves "application/json". Without
    // a semicolon find gives npos and the whole value stays.
    media = trim(media.substr(0, media.find(';')));
    const std::string type = qorva_base::to_ascii_lowercase(media);
    if (type == "application/json") return true;
    // "application/" and "+json" are 12 and 5 characters, so a length over 17 asks for at least
    // one character between them: "application/problem+json" passes, "application/+json" does not.
    return type.starts_with("application/") && type.ends_with("+json") && type.size() > 17;
}

} // namespace

// Gives the body as a T or the finished refusal. The content type is judged first (415), then the
// size (413), and the text is parsed after both, so a body over the limit is not read as JSON.
template <class T>
std::expected<T, http::Response> extract_json(const http::Request& request) {
    if (!json_content_type(request))
        return std::unexpected(http::Response::text(415, kPlainText, "Expected request with `Content-Type: application/json`"));
    if (request.body_over_limit)
        return std::unexpected(
            http::Response::text(413, kPlainText, "Failed to buffer the request body: length limit exceeded"));
    auto read = read_body<T>(request.body);
    if (!read) {
        // Text that is not JSON, such as a lone "{", gets 400; JSON that does not fit T gets 422.
        if (read.error().syntax())
            return std::unexpected(http::Response::text(
                400, kPlainText, "Failed to parse the request body as JSON: " + read.error().text()));
        return std::unexpected(http::Response::text(
            422, kPlainText, "Failed to deserialize the JSON body into the target type: " + read.error().text()));
    }
    return std::move(*read);
}

// The template's body is in this source file, so other files, such as the one with the REST
// routes, link against these instantiations. A new body type needs its own line here.
template std::expected<SessionCreateRequest, http::Response> extract_json(const http::Request&);
template std::expected<MessageBody, http::Response> extract_json(const http::Request&);
template std::expected<PromptBody, http::Response> extract_json(const http::Request&);
template std::expected<ApprovalResolveRequest, http::Response> extract_json(const http::Request&);

http::Response empty_prompt_response() {
    return json_error_response(
        422, JsonRpcError{.code = kInvalidRequest, .message = std::string(kEmptyPromptMessage), .data = {}});
}

/// Descriptors a turn may need: a session's engine, started for its first turn, opens its
/// stores (databases with their journals, change logs), its notifiers and the model's
/// connection; a turn begun without them would lose its answer when it comes to be saved.
constexpr std::size_t kTurnDescriptors = 32;

/// The 503 of a turn the server cannot take for want of `what`; nothing of it was started.
http::Response turn_unavailable(std::string_view what) {
    return json_error_response(
        503, JsonRpcError{.code = kInternalError,
                          .message = fmt::format("server is short of {}: nothing was started; delete idle sessions "
                                                 "or raise the open-file limit",
                                                 what),
                          .data = {}});
}

std::optional<http::Response> short_of_descriptors() {
    const auto room = qorva_server::free_descriptors();
    // An unknown count lets the turn go on. With a known one, 31 free descriptors are refused and
    // 32 are enough.
    if (!room || *room >= kTurnDescriptors) return std::nullopt;
    return turn_unavailable(fmt::format("file descriptors ({} free, a turn needs {})", *room, kTurnDescriptors));
}

/// Whether an engine's failure to start names the process's own limits (descriptors, threads)
/// as its cause, in the system's words.
bool names_a_shortage(std::string_view failure) {
    // The match is on text: it works when the engine's message contains the system's own wording
    // for the code. EMFILE is the process's descriptor limit, ENFILE the system's, and EAGAIN is
    // what a failed thread start reports.
    for (const int code : {EMFILE, ENFILE, EAGAIN})
        if (failure.find(std::error_code(code, std::generic_category()).message()) != std::string_view::npos)
            return true;
    return false;
}

// Builds the handler for a prompt, shared by both route sets, which differ in the body type. The
// session comes from the path's `id`; from the body it takes `text` and `tools`.
template <class Body>
http::RouteHandler prompt_route(std::shared_ptr<AcpServer> server, TransportOptions options) {
    return [server = std::move(server), options](const http::Request& req, const http::PathParams& params) {
        auto body = extract_json<Body>(req);
        if (!body) return std::move(body.error());
        // A turn with nothing to say would reach the provider as a request with no message.
        if (qorva_base::trim(body->text).empty()) return empty_prompt_response();
        // Checked before the turn, and again when the session's engine could not start: the
        // cause is the server's shortage, not the request.
        if (auto refusal = short_of_descriptors()) return std::move(*refusal);
        auto stream = server->prompt(params.at("id"), body->text, std::move(body->tools));
        if (!stream) {
            // A 404 means the session is unknown, which no shortage explains, so it goes straight
            // to the client. For other failures a shortage seen now, or named in the message,
            // turns the answer into a 503.
            if (stream.error().http_status() != 404) {
                if (auto refusal = short_of_descriptors()) return std::move(*refusal);
                if (names_a_shortage(stream.error().display()))
                    return turn_unavailable("resources to start the session: " + stream.error().display());
            }
            return error_response(stream.error());
        }
        return event_stream_response(std::move(*stream), options);
    };
}

// Both route sets link against these, as the template is defined in this source file.
template http::RouteHandler prompt_route<MessageBody>(std::shared_ptr<AcpServer>, TransportOptions);
template http::RouteHandler prompt_route<PromptBody>(std::shared_ptr<AcpServer>, TransportOptions);

// Makes the key check that runs ahead of a router's handlers: nullopt lets the request go on, a
// response ends it with 401.
http::Layer api_key_layer(std::shared_ptr<const ApiKeyAuth> auth) {
    return [auth = std::move(auth)](const http::Request& request) -> std::optional<http::Response> {
        std::vector<std::pair<std::string, std::string>> headers;
        headers.reserve(request.headers.size());
        for (const auto& [name, value] : request.headers) {
            // A value with bytes outside tab and printable ASCII is left out, so a key sent that
            // way is reported as missing, not as a mismatch.
            const bool visible = std::all_of(value.begin(), value.end(), [](unsigned char c) {
                return c == '\t' || (c >= 32 && c <= 126);
            });
            if (visible) headers.emplace_back(qorva_base::to_ascii_lowercase(name), value);
        }
        auto checked = auth->authenticate(headers);
        if (checked) return std::nullopt;
        return json_error_response(
            401, JsonRpcError{.code = kAuthenticationError, .message = checked.error().display(), .data = {}});
    };
}

// Registers create, list, get and delete under `base`, so "/sessions" and "/v1/sessions" behave
// alike. With base "/sessions" the item path is "/sessions/:id".
void add_session_routes(http::Router& router, std::string_view base, const std::shared_ptr<AcpServer>& server) {
    const std::string collection(base);
    const std::string item = collection + "/:id";
    router.add("POST", collection, [server](const http::Request& req, const http::PathParams&) {
        auto body = extract_json<SessionCreateRequest>(req);
        if (!body) return std::move(body.error());
        return json_response(server->create_session(*body));
    });
    router.add("GET", collection, [server](const http::Request&, const http::PathParams&) {
        return json_response(SessionListResponse{.sessions = server->list_sessions()});
    });
    router.add("GET", item, [server](const http::Request&, const http::PathParams& params) {
        auto session = server->get_session(params.at("id"));
        if (!session) return error_response(session.error());
        return json_response(SessionGetResponse{.session = std::move(*session)});
    });
    router.add("DELETE", item, [server](const http::Request&, const http::PathParams& params) {
        auto deleted = server->delete_session(params.at("id"));
        if (!deleted) return error_response(deleted.error());
        return http::Response::empty(204);
    });
}

http::Router acp_router(std::shared_ptr<AcpServer> server, std::shared_ptr<const ApiKeyAuth> auth,
                        TransportOptions options) {
    http::Router router;
    add_session_routes(router, "/sessions", server);
    router.add("POST", "/sessions/:id/messages", prompt_route<MessageBody>(server, options));
    // The key check covers the whole router, the session routes added by the helper included.
    router.layer(api_key_layer(std::move(auth)));
    return router;
}

} // namespace qorva_acp
