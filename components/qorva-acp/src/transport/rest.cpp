/*
 * Builds the REST routes and joins them with the `/sessions` routes and the documentation pages
 * into one handler. A request meets the Host and Origin guard first, then the documentation
 * router, then the `/sessions` router, and the REST router takes what is left. The documentation
 * router has no key layer, while the other two do. A separate head check repeats the guard and key
 * decisions from the path and headers, so it can refuse a request without its body; its order must
 * match the handler's.
 */
#include <qorva_acp/transport/rest.hpp>

#include <qorva_acp/openapi/document.hpp>

namespace qorva_acp {

namespace http = qorva_server::http;

namespace {

/// The REST surface answers every refusal with the JSON error object its document lists: a
/// plain-text refusal of the shared pieces (a request body, a path segment) becomes one, its
/// text the "message".
http::Response as_documented(http::Response answer) {
    // Successes pass untouched, and so does a streamed answer, whose content is not in `body`.
    if (answer.status < 400 || answer.stream) return answer;
    const auto type = http::find_header(answer.headers, "content-type");
    // JSON refusals already have the right form and stay as they are. A plain-text 415, for
    // example, keeps its status and has its text moved into "message".
    if (!type || !type->starts_with("text/plain")) return answer;
    return json_error_response(answer.status,
                               JsonRpcError{.code = kInvalidRequest, .message = std::move(answer.body), .data = {}});
}

ApprovalScope scope_of(const ApprovalResolveRequest& request) {
    switch (request.scope) {
    case ApprovalScopeDto::Once: return {.kind = ApprovalScope::Kind::Once, .prefix = {}};
    case ApprovalScopeDto::Always: return {.kind = ApprovalScope::Kind::Always, .prefix = {}};
    case ApprovalScopeDto::AlwaysPrefix:
        // The reader accepts "always_prefix" without a `prefix`; the scope then carries an empty
        // one. A prefix sent with the other two scopes is dropped above.
        return {.kind = ApprovalScope::Kind::AlwaysPrefix, .prefix = request.prefix.value_or("")};
    }
    // Reached when the scope holds a value outside the enumerators above.
    return {};
}

/// The two documentation routes, which need no key.
http::Router docs_router() {
    http::Router router;
    router.add("GET", "/openapi.json", [](const http::Request&, const http::PathParams&) {
        return http::Response::text(200, kJson, openapi_json());
    });
    router.add("GET", "/doc", [](const http::Request&, const http::PathParams&) {
        return http::Response::text(200, "text/html; charset=utf-8", std::string(doc_page()));
    });
    return router;
}

/// The guard's 403 for a request whose Host or Origin it refuses.
std::optional<http::Response> guard_refusal(const std::optional<qorva_server::HostGuard>& guard,
                                            const http::Request& request) {
    if (!guard) return std::nullopt;
    // A page in a browser or a rebound DNS name must not reach a local server.
    auto host = request.header("host");
    auto origin = request.header("origin");
    // Host is required, so a request without one is refused. Origin may be absent, as it is with
    // clients other than browsers, but one that is sent must be allowed too.
    if (host && guard->host_allowed(*host) && (!origin || guard->origin_allowed(*origin))) return std::nullopt;
    return json_error_response(
        403, JsonRpcError{.code = kInvalidRequest, .message = "forbidden: Host or Origin not allowed", .data = {}});
}

} // namespace

http::Router rest_router(std::shared_ptr<AcpServer> server, std::shared_ptr<const ApiKeyAuth> auth,
                         TransportOptions options) {
    http::Router router;
    add_session_routes(router, "/v1/sessions", server);
    router.add("POST", "/v1/sessions/:id/prompt", prompt_route<PromptBody>(server, options));
    // The session and the call are named by the path, the decision by the body. The answer repeats
    // the call id and says "approved" or "denied" after the request's own flag, once the engine
    // has accepted it.
    router.add("POST", "/v1/sessions/:id/approvals/:call_id/resolve",
               [server](const http::Request& req, const http::PathParams& params) {
                   const std::string& id = params.at("id");
                   const std::string& call_id = params.at("call_id");
                   auto body = extract_json<ApprovalResolveRequest>(req);
                   if (!body) return std::move(body.error());
                   auto resolved = server->resolve_approval(
                       id, call_id, {.approved = body->approved, .scope = scope_of(*body), .answer = body->answer});
                   if (!resolved) return error_response(resolved.error());
                   return json_response(ApprovalResolveResponse{
                       .resolved = true, .call_id = call_id, .decision = body->approved ? "approved" : "denied"});
               });
    router.add("GET", "/v1/tools", [](const http::Request&, const http::PathParams&) {
        return json_response(ToolsResponse{});
    });
    router.add("GET", "/v1/health", [](const http::Request&, const http::PathParams&) {
        return json_response(HealthResponse{.status = "ok", .version = std::string(program_version())});
    });
    // Tools and health are registered on this router as well, so they ask for the key like the
    // session routes.
    router.layer(api_key_layer(std::move(auth)));
    return router;
}

// Builds the routers once and shares them between copies of the handler. They are const from here
// on, so requests do not change the route tables.
http::Handler make_app(std::shared_ptr<AcpServer> server, std::shared_ptr<const ApiKeyAuth> auth, AppOptions options) {
    auto acp = std::make_shared<const http::Router>(acp_router(server, auth, options.transport));
    auto rest = std::make_shared<const http::Router>(rest_router(server, auth, options.transport));
    auto docs = std::make_shared<const http::Router>(docs_router());
    auto guard = std::move(options.guard);
    return [acp, rest, docs, guard](const http::Request& request) -> http::Response {
        if (auto refused = guard_refusal(guard, request)) return std::move(*refused);
        // Asked before the routers with a key layer; the documentation would otherwise need a key.
        if (docs->matches_path(request.path)) return docs->handle(request);
        if (acp->matches_path(request.path)) return acp->handle(request);
        // The REST router is the fallback, so a path that no router knows gets its refusal in JSON
        // form. Answers of the `/sessions` router are returned above and keep their plain text.
        return as_documented(rest->handle(request));
    };
}

// Gives the refusal for a request whose head already settles it, or nullopt to let it go on. The
// documentation router is built again here for its paths alone; without that test its pages would
// be refused for want of a key.
http::HeadCheck make_head_check(std::shared_ptr<const ApiKeyAuth> auth, const AppOptions& options) {
    auto docs = std::make_shared<const http::Router>(docs_router());
    auto key = api_key_layer(std::move(auth));
    return [docs, key, guard = options.guard](const http::Request& request) -> std::optional<http::Response> {
        if (auto refused = guard_refusal(guard, request)) return refused;
        if (docs->matches_path(request.path)) return std::nullopt;
        return key(request);
    };
}

} // namespace qorva_acp
