/*
 * Builds the OpenAPI 3.0.3 description of the `/v1` surface as JSON text, and holds the HTML page
 * that displays it. Small helpers make schema fragments; schemas() collects the named ones, and
 * paths() describes the operations, which point at those names through ref(). openapi_json() puts
 * both under the document's top level and writes it out. Names are tied together by plain strings,
 * with no check here that a schema, tag or security scheme exists, so a rename has to be made at
 * both ends. Member order is part of the output, which is why maps pass through sorted().
 */
#include <qorva_acp/openapi/document.hpp>

#include <nlohmann/json.hpp>

#include <map>
#include <utility>
#include <vector>

namespace qorva_acp {

namespace {

// The document's members come in the orders the format fixes, which are not key order: it is
// built as an ordered value, and the maps that are written in key order are sorted first.
using Doc = nlohmann::ordered_json;

// std::map walks its keys in byte order and the ordered value appends them as they come, so
// capitals sort before small letters and "/v1/sessions" before "/v1/sessions/{id}".
Doc sorted(std::map<std::string, Doc> members) {
    Doc out = Doc::object();
    for (auto& [key, value] : members) out[key] = std::move(value);
    return out;
}

// `name` must be a key that schemas() fills, or the pointer leads nowhere. In OpenAPI 3.0 members
// beside `$ref` are ignored, so a description belongs on the named schema and not here.
Doc ref(std::string_view name) {
    return Doc{{"$ref", std::string("#/components/schemas/") + std::string(name)}};
}

// An empty description leaves the member out altogether instead of writing an empty string.
Doc typed(std::string_view type, std::string_view description = {}) {
    Doc out = Doc::object();
    out["type"] = type;
    if (!description.empty()) out["description"] = description;
    return out;
}

Doc nullable_string(std::string_view description = {}) {
    Doc out = typed("string", description);
    // The OpenAPI 3.0 way to allow null. Version 3.1 dropped this keyword for a list of types, so
    // raising the version in openapi_json() means changing this too.
    out["nullable"] = true;
    return out;
}

// Built by hand rather than with typed() so that `format` comes between `type` and `description`.
Doc int64(std::string_view description = {}) {
    Doc out = Doc::object();
    out["type"] = "integer";
    out["format"] = "int64";
    if (!description.empty()) out["description"] = description;
    return out;
}

Doc array_of(std::string_view name) {
    Doc out = Doc::object();
    out["type"] = "array";
    out["items"] = ref(name);
    return out;
}

/// A prompt's text as the prompt routes take it: not empty and not White_Space only (the code
/// points `qorva_base::trim` takes away), which they refuse with a 422. The pattern is unanchored:
/// one character outside that set anywhere in the text is enough.
Doc prompt_text() {
    Doc out = typed("string");
    out["minLength"] = 1;
    // The backslashes are doubled so that the escapes reach the regular expression instead of
    // being resolved by the C++ compiler. The range from \t to \r covers 0x09 to 0x0d. For example
    // " a " passes because of the letter, while " \n" has no matching character and fails.
    out["pattern"] = "[^\\t-\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]";
    return out;
}

// One member of an object schema. `required` feeds the enclosing object's list and is not written
// into the member's own schema.
struct Property {
    std::string name;
    Doc schema;
    bool required = false;
};

// Members are written in the order type, description, required, properties, additionalProperties.
// The required list keeps the order of `properties`, while the properties themselves are sorted:
// SessionCreateResponse lists session_id first, but its properties run model, session_id.
Doc object_schema(std::string_view description, std::vector<Property> properties, bool closed) {
    Doc out = Doc::object();
    out["type"] = "object";
    if (!description.empty()) out["description"] = description;
    Doc required = Doc::array();
    for (const auto& p : properties)
        if (p.required) required.push_back(p.name);
    // Left out when nothing is required, since OpenAPI 3.0 does not allow an empty required list.
    if (!required.empty()) out["required"] = std::move(required);
    std::map<std::string, Doc> props;
    // The name is copied and the schema moved. With a repeated name emplace keeps the first
    // schema, though the required list would hold the name twice.
    for (auto& p : properties) props.emplace(p.name, std::move(p.schema));
    out["properties"] = sorted(std::move(props));
    // An open object omits the keyword, which by default permits extra members; a closed one tells
    // clients that unknown members do not fit.
    if (closed) out["additionalProperties"] = false;
    return out;
}

// A content map with the single media type `application/json`, used for request bodies and answers
// alike. The event stream has another media type and builds its own map in paths().
Doc json_content(std::string_view schema) {
    return Doc{{"application/json", Doc{{"schema", ref(schema)}}}};
}

// Without a schema there is no `content` member, which is how the 204 of delete_session shows that
// it has no body.
Doc response(std::string_view description, std::string_view schema = {}) {
    Doc out = Doc::object();
    out["description"] = description;
    if (!schema.empty()) out["content"] = json_content(schema);
    return out;
}

/// The answers every operation may give before its handler runs: the key check and, on a
/// loopback bind, the Host/Origin check.
void add_guard_responses(std::map<std::string, Doc>& responses) {
    // emplace leaves an entry already present untouched, so an operation that brought its own 401
    // or 403 would keep it.
    responses.emplace("401", response("Missing or wrong API key: send it in the `X-API-Key` header "
                                      "(or as `Authorization: ApiKey <key>`)",
                                      "JsonRpcError"));
    responses.emplace("403", response("Host or Origin header not allowed (loopback bind)", "JsonRpcError"));
}

/// The refusals of a JSON request body, answered before the handler runs. `bad_request` is the
/// 400's description, for an operation that answers 400 for more than a body that is not JSON.
void add_body_responses(std::map<std::string, Doc>& responses, std::string_view bad_request) {
    // Has no effect if the operation already passed a 400 of its own; `bad_request` would then be
    // dropped without notice. Operations with a body therefore describe their 400 through that
    // argument, and those without one put it in their map.
    responses.emplace("400", response(bad_request, "JsonRpcError"));
    responses.emplace("413", response("Request body over the size limit", "JsonRpcError"));
    responses.emplace("415", response("Content-Type is not `application/json` (or `+json`)", "JsonRpcError"));
    responses.emplace("422", response("Request body does not fit the operation's schema", "JsonRpcError"));
}

Doc path_param(std::string_view name, std::string_view description) {
    Doc out = Doc::object();
    out["name"] = name;
    out["in"] = "path";
    out["description"] = description;
    // OpenAPI demands `required: true` for a path parameter, whose name must also match the braces
    // in the path template.
    out["required"] = true;
    out["schema"] = typed("string");
    return out;
}

// Completes an operation from its particular parts: the caller gives the answers special to it,
// and the common ones are added here. An empty `body` means no request body and no body refusals.
// So create_session, passing only 200, ends up with 200, 400, 401, 403, 413, 415 and 422, while
// list_sessions ends up with 200, 401 and 403.
Doc operation(std::string_view id, Doc parameters, std::string_view body, std::map<std::string, Doc> responses,
              std::string_view bad_request = "Request body is not JSON") {
    Doc out = Doc::object();
    // Must equal the tag name that openapi_json() declares, so that readers find the group's
    // description.
    out["tags"] = Doc::array({"sessions"});
    out["operationId"] = id;
    // A null value and an empty array both count as empty, so callers may pass {} when the path
    // has no parameters.
    if (!parameters.empty()) out["parameters"] = std::move(parameters);
    if (!body.empty()) {
        Doc request = Doc::object();
        request["content"] = json_content(body);
        request["required"] = true;
        out["requestBody"] = std::move(request);
    }
    add_guard_responses(responses);
    if (!body.empty()) add_body_responses(responses, bad_request);
    // The status codes are strings of three digits, so key order is also numeric order.
    out["responses"] = sorted(std::move(responses));
    return out;
}

// OpenAPI 3.0 has no `const`, so an enumeration with one value fixes the tag.
Doc kind_property(std::string_view tag) {
    Doc out = typed("string");
    out["enum"] = Doc::array({tag});
    return out;
}

// Works like object_schema, but adds the `kind` member that tells events apart and never closes
// the object. For "approval_required" the required list is call, reason, kind, and the properties
// come out as call, kind, reason, sub_agent.
Doc event_item(std::string_view tag, std::vector<Property> fields, std::string_view description = {}) {
    Doc out = Doc::object();
    out["type"] = "object";
    if (!description.empty()) out["description"] = description;
    Doc required = Doc::array();
    for (const auto& f : fields)
        if (f.required) required.push_back(f.name);
    // Comes after the loop so that `kind` stands last in the list, behind the event's own fields.
    required.push_back("kind");
    out["required"] = std::move(required);
    std::map<std::string, Doc> props;
    for (auto& f : fields) props.emplace(f.name, std::move(f.schema));
    // `fields` must not hold a member named kind: it would be placed first, and this emplace would
    // then leave the tag out.
    props.emplace("kind", kind_property(tag));
    out["properties"] = sorted(std::move(props));
    return out;
}

/// Who asks when a sub-agent's call waits for approval.
Doc approval_asker_schema() {
    // Written in place inside the approval event rather than as a named schema, so it has no entry
    // in schemas(). Unlike the event around it, this object is closed.
    return object_schema("Present when a sub-agent's call waits: the child's task name and the agent it runs as.",
                         {{"name", typed("string", "The sub-agent's task name."), true},
                          {"agent", typed("string", "The agent definition it runs as; absent for an unnamed child."),
                           false}},
                         /*closed=*/true);
}

// Published text: the line breaks are part of what clients receive, so rewrapping it changes the
// document. The dash escapes have to be encoded as UTF-8, because the strict dump in
// openapi_json() throws on anything else.
constexpr std::string_view kApprovalRequiredDescription =
    "D012 (P0 security) \u2014 a mutating tool call that requires approval before\n"
    "it executes. This is the ACP/REST analogue of the TUI/json-stream\n"
    "`ToolRequest` + `ApprovalRequired` vocabulary: without it the protocol\n"
    "could only emit a bare `ToolCall`, indistinguishable from an\n"
    "already-approved call, so the safety control silently depended on which\n"
    "front-end drove the engine.\n\n"
    "Contract: when the session's approval posture gates a tool, the engine\n"
    "MUST emit exactly one `ApprovalRequired { call, .. }` for that call\n"
    "BEFORE the corresponding `ToolResult` (i.e. before the tool runs). A\n"
    "host that does not respond leaves the tool gated (it does not execute);\n"
    "the engine times the pending approval out rather than running ungated.\n"
    "Under an explicit allow-all / Force posture this frame is NOT emitted \u2014\n"
    "the operator opted into auto-approval and the bare `ToolCall` rides\n"
    "straight to `ToolResult`.";

constexpr std::string_view kReasonDescription =
    "Human-readable explanation of why approval is required (e.g. the\n"
    "tool category). No em-dashes; surfaced verbatim to hosts.";

// Each branch allows a different single value for `kind`, so an event can match no more than one
// of them, as oneOf demands. The branches keep the order in which they are pushed. A new event
// kind needs a branch here and its name in the stream description in paths(), which lists the
// kinds as prose.
Doc message_event_schema() {
    Doc items = Doc::array();
    items.push_back(event_item("thinking", {{"text", typed("string"), true}}));
    items.push_back(event_item("text_delta", {{"text", typed("string"), true}}));
    items.push_back(event_item("tool_call", {{"call", ref("ToolCall"), true}}));
    items.push_back(event_item("approval_required",
                               {{"call", ref("ToolCall"), true},
                                {"reason", typed("string", kReasonDescription), true},
                                {"sub_agent", approval_asker_schema(), false}},
                               kApprovalRequiredDescription));
    items.push_back(event_item("tool_result", {{"result", ref("ToolResult"), true}}));
    items.push_back(event_item("done", {{"stop_reason", typed("string"), true}}));
    items.push_back(event_item("error", {{"error", ref("JsonRpcError"), true}}));
    Doc out = Doc::object();
    out["oneOf"] = std::move(items);
    out["description"] = "One frame in the message stream.";
    out["discriminator"] = Doc{{"propertyName", "kind"}};
    return out;
}

// The keys are the names that ref() and operation() use. The map sorts them, so the order of the
// assignments below does not show in the output. The last argument of object_schema decides
// whether extra members are permitted.
std::map<std::string, Doc> schemas() {
    std::map<std::string, Doc> s;
    s["SessionCreateRequest"] = object_schema(
        "`session/create` request payload.",
        {{"model", nullable_string(), false}, {"tools", array_of("ToolDefinition"), false},
         {"system_prompt", nullable_string(), false}},
        true);
    s["SessionCreateResponse"] = object_schema(
        "`session/create` response payload.",
        {{"session_id", typed("string"), true}, {"model", nullable_string(), false}}, true);
    s["SessionListResponse"] = object_schema({}, {{"sessions", array_of("SessionMetadata"), true}}, true);
    s["SessionGetResponse"] = object_schema({}, {{"session", ref("SessionMetadata"), true}}, true);
    // The record AcpClient::send_message posts on the `/sessions` surface, carrying the session id
    // in the body as well as in the path. The `/v1` prompt operation uses PromptBody instead.
    s["MessageSendRequest"] = object_schema(
        "`message/send` request payload. Server emits a stream of [`MessageEvent`]s.",
        {{"session_id", typed("string"), true}, {"text", typed("string"), true},
         {"tools", array_of("ToolDefinition"), false}},
        true);
    s["MessageEvent"] = message_event_schema();
    s["ToolDefinition"] = object_schema(
        "Advertised tool definition.",
        {{"name", typed("string"), true}, {"description", typed("string"), true},
         {"input_schema", typed("object", "JSON Schema for the tool's input. Free-form object."), true}},
        true);
    s["ToolsResponse"] = object_schema("`GET /v1/tools` body \u2014 the tools the engine advertises.",
                                       {{"tools", array_of("ToolDefinition"), true}}, false);
    s["HealthResponse"] = object_schema(
        "`GET /v1/health` body.",
        {{"status", typed("string", "Always `\"ok\"` when the process is serving."), true},
         {"version", typed("string", "The program's version, as `--version` prints it."), true}},
        false);
    // Its text uses prompt_text(), so the rule against blank prompts can be read from the schema,
    // and a client can check it before sending.
    s["PromptBody"] = object_schema(
        "Request body for `POST /v1/sessions/{id}/prompt`. Mirrors the ACP\n"
        "`MessageBody` shape (text + optional tool overrides) but documented for\n"
        "OpenAPI. The `session_id` comes from the path, not the body.",
        {{"text", prompt_text(), true}, {"tools", array_of("ToolDefinition"), false}}, false);
    // Only `approved` is required. That `prefix` is needed with `always_prefix` is a condition
    // between two members, which a plain required list cannot express, so the descriptions carry
    // it.
    s["ApprovalResolveRequest"] = object_schema(
        "Request body for `POST /v1/sessions/{id}/approvals/{call_id}/resolve`\n"
        "(Blocker #2). Answers an `ApprovalRequired` gate the host saw on the\n"
        "prompt SSE stream. `session_id` + `call_id` come from the path.\n\n"
        "`scope` (default `once`) selects auto-approval persistence:\n"
        "* `once` \u2014 approve only this call;\n"
        "* `always` \u2014 approve and auto-approve this tool name from now on;\n"
        "* `always_prefix` \u2014 approve and persist a prefix rule (`prefix` required).\n\n"
        "`scope` is ignored when `approved` is `false`.",
        {{"approved", typed("boolean", "`true` to approve the gated tool call, `false` to deny it."), true},
         {"scope", ref("ApprovalScopeDto"), false},
         {"prefix", nullable_string("Prefix for `always_prefix` scope (required only then; ignored\notherwise)."), false},
         {"answer",
          nullable_string("Optional answer payload (e.g. an AskUserQuestion choice) threaded back\n"
                          "through the approval channel."),
          false}},
        true);
    s["ApprovalResolveResponse"] = object_schema(
        "Response body for the approval-resolve endpoint.",
        {{"resolved", typed("boolean", "Always `true` on a 200 (a non-resolvable id returns 404, not\n`resolved: false`)."), true},
         {"call_id", typed("string", "Echoes the resolved `call_id`."), true},
         {"decision", typed("string", "`\"approved\"` or `\"denied\"`."), true}},
        false);
    {
        // Filled in by hand because the helpers have no form for a described enumeration with
        // several values. The three strings stand beside the kinds of ApprovalScope: Once, Always
        // and AlwaysPrefix.
        Doc scope = Doc::object();
        scope["type"] = "string";
        scope["description"] = "The approval scope as it travels on the wire.\n"
                               "A flat string enumeration, so that its schema is a simple `enum`,\n"
                               "kept apart from the engine's own scope type, which has no JSON form.";
        scope["enum"] = Doc::array({"once", "always", "always_prefix"});
        s["ApprovalScopeDto"] = std::move(scope);
    }
    s["JsonRpcError"] = object_schema(
        "JSON-RPC 2.0 error object.",
        {{"code", int64(), true}, {"message", typed("string"), true}, {"data", typed("object"), false}}, true);
    {
        // int64() sets no bounds, so the lower limit is added before the value moves into the
        // property list. The two time fields stay without one.
        Doc count = int64();
        count["minimum"] = 0;
        s["SessionMetadata"] = object_schema(
            "Session metadata returned by list/get.",
            {{"session_id", typed("string"), true}, {"model", nullable_string(), false},
             {"created_at", int64(), true}, {"last_activity", int64(), true}, {"message_count", std::move(count), true}},
            true);
    }
    s["ToolCall"] = object_schema(
        "Tool call request from the model.",
        {{"id", typed("string"), true}, {"name", typed("string"), true},
         {"input", typed("object", "Tool input arguments. Free-form object."), true}},
        true);
    s["ToolResult"] = object_schema(
        "Tool execution result, paired to a [`ToolCall`].",
        {{"call_id", typed("string"), true},
         {"output", typed("string", "Tool output payload: the tool's result as text."), true},
         {"is_error", typed("boolean"), false}},
        true);
    return s;
}

// Describes eight operations on six paths. Sorting applies to the paths alone; the methods inside
// one path item keep the order in which they are written.
Doc paths() {
    // Shared fragments, built once and copied into each operation that uses them, so their wording
    // stays the same throughout.
    const Doc id = path_param("id", "Session id");
    const Doc call_id = path_param("call_id", "The ToolCall.id from the ApprovalRequired frame");
    const Doc not_found = response("Not found", "JsonRpcError");
    const Doc bad_id = response("Session id is not UTF-8 once percent-decoded", "JsonRpcError");
    std::map<std::string, Doc> p;
    // Methods of one path item in the order get, post, put, delete.
    p["/v1/health"] = Doc{{"get", operation("health", {}, {}, {{"200", response("Liveness", "HealthResponse")}})}};
    {
        Doc item = Doc::object();
        item["get"] = operation("list_sessions", {}, {}, {{"200", response("All sessions", "SessionListResponse")}});
        item["post"] = operation("create_session", {}, "SessionCreateRequest",
                                 {{"200", response("Session created", "SessionCreateResponse")}});
        p["/v1/sessions"] = std::move(item);
    }
    {
        Doc item = Doc::object();
        // There is no request body here, so operation() adds no 400 and the one for a malformed id
        // has to be passed in the map. The same holds for delete_session below.
        item["get"] = operation("get_session", Doc::array({id}), {},
                                {{"200", response("Session metadata", "SessionGetResponse")},
                                 {"400", bad_id},
                                 {"404", not_found}});
        item["delete"] = operation("delete_session", Doc::array({id}), {},
                                   {{"204", response("Deleted")}, {"400", bad_id}, {"404", not_found}});
        p["/v1/sessions/{id}"] = std::move(item);
    }
    // A status code can have one entry per operation, so the different causes of a 400 share one
    // description, handed over as `bad_request`. The order id, call_id follows the path.
    p["/v1/sessions/{id}/approvals/{call_id}/resolve"] = Doc{
        {"post", operation("resolve_approval", Doc::array({id, call_id}), "ApprovalResolveRequest",
                           {{"200", response("Approval resolved", "ApprovalResolveResponse")},
                            {"404", response("Unknown session, or unknown/already-resolved/expired call_id",
                                             "JsonRpcError")}},
                           "Request body is not JSON, a path parameter is not UTF-8 once percent-decoded, "
                           "or no turn engine is installed")}};
    {
        // Built without response(), which would announce `application/json`. The schema describes
        // the JSON in one event's data, not the stream as a whole.
        Doc stream = Doc::object();
        stream["description"] =
            "SSE stream (text/event-stream). Each event `data:` is a JSON-encoded MessageEvent; the event name "
            "is the `kind` (thinking|text_delta|tool_call|approval_required|tool_result|done|error). An "
            "`approval_required` event holds the turn until the call is answered with `resolve_approval`.";
        stream["content"] = Doc{{"text/event-stream", Doc{{"schema", ref("MessageEvent")}}}};
        // The 404 and 503 are passed here because they are special to starting a turn; the 400
        // again travels as the last argument, since this operation has a body.
        p["/v1/sessions/{id}/prompt"] =
            Doc{{"post", operation("prompt", Doc::array({id}), "PromptBody",
                                   {{"200", std::move(stream)},
                                    {"404", response("Unknown session", "JsonRpcError")},
                                    {"503", response("Server short of file descriptors for a turn: nothing was started "
                                                     "(free sessions with DELETE, or retry later)",
                                                     "JsonRpcError")}},
                                   "Request body is not JSON, the session id is not UTF-8 once percent-decoded, "
                                   "or the session's engine could not be started")}};
    }
    p["/v1/tools"] =
        Doc{{"get", operation("list_tools", {}, {}, {{"200", response("Advertised tools", "ToolsResponse")}})}};
    // Puts "/v1/health" first and "/v1/tools" last, with the session paths between them, whatever
    // the order of the assignments above.
    return sorted(std::move(p));
}

} // namespace

// Returns a view, so the macro has to name storage that outlives the caller's use of it, as a
// string literal does.
std::string_view program_version() {
    return QORVA_PROGRAM_VERSION;
}

// Builds the whole document anew on each call and keeps nothing between calls. The top-level
// members appear in the order they are assigned: openapi, info, paths, components, security, tags.
std::string openapi_json() {
    Doc doc = Doc::object();
    doc["openapi"] = "3.0.3";
    Doc info = Doc::object();
    info["title"] = "quorvel-core agent REST API";
    info["description"] = "REST + SSE surface over the quorvel-core agent engine.";
    info["license"] = Doc{{"name", "Apache-2.0"}};
    info["version"] = program_version();
    doc["info"] = std::move(info);
    doc["paths"] = paths();
    Doc key = Doc::object();
    key["type"] = "apiKey";
    key["description"] = "The server's API key, made on its first run and kept in the keychain "
                         "(service `quorvel-core.acp`, account `acp-server-key`). "
                         "`Authorization: ApiKey <key>` is accepted as well.";
    key["name"] = "X-API-Key";
    key["in"] = "header";
    Doc components = Doc::object();
    components["schemas"] = sorted(schemas());
    // The name `ApiKeyAuth` is the link between this definition and the security requirement
    // below; the two must stay equal.
    components["securitySchemes"] = Doc{{"ApiKeyAuth", std::move(key)}};
    doc["components"] = std::move(components);
    // Applies to all operations, since operation() writes no security member that would override
    // it. The inner array is empty because API keys have no scopes.
    doc["security"] = Doc::array({Doc{{"ApiKeyAuth", Doc::array()}}});
    Doc tag = Doc::object();
    tag["name"] = "sessions";
    tag["description"] = "Session lifecycle + prompting";
    doc["tags"] = Doc::array({tag});
    // An indent of -1 writes compact JSON on one line. With ASCII escaping off, dashes go out as
    // UTF-8 bytes, and the strict handler throws on invalid UTF-8 rather than replacing it.
    return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
}

// The page fetches `/openapi.json` without a key, which works because the two documentation routes
// are outside the key check. It lists operations in document order and inserts values through
// textContent, so a path is shown as text and not read as markup. The array is static, so the
// returned view stays valid, and the page must not contain the closing sequence of the raw string.
std::string_view doc_page() {
    static constexpr std::string_view page = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>quorvel-core agent REST API</title>
<style>
  :root { color-scheme: light dark; }
  body { font: 14px/1.5 system-ui, sans-serif; margin: 0; padding: 2rem;
         max-width: 60rem; margin-inline: auto; }
  h1 { font-size: 1.4rem; margin-bottom: .25rem; }
  .sub { opacity: .7; margin-bottom: 1.5rem; }
  .op { border: 1px solid currentColor; border-radius: 6px; padding: .75rem 1rem;
        margin-bottom: .75rem; opacity: .92; }
  .method { display: inline-block; font-weight: 700; font-family: ui-monospace, monospace;
            padding: .1rem .5rem; border-radius: 4px; margin-right: .5rem; }
  .path { font-family: ui-monospace, monospace; }
  .desc { opacity: .75; margin-top: .35rem; }
  a { color: inherit; }
  code { font-family: ui-monospace, monospace; }
</style>
</head>
<body>
<h1>quorvel-core agent REST API</h1>
<div class="sub">Raw OpenAPI document: <a href="/openapi.json">/openapi.json</a>.
Every operation needs the server's key in the <code>X-API-Key</code> header.</div>
<div id="ops">Loading spec&hellip;</div>
<script>
(async () => {
  const root = document.getElementById("ops");
  try {
    const res = await fetch("/openapi.json");
    const doc = await res.json();
    const paths = doc.paths || {};
    const frag = document.createDocumentFragment();
    for (const [path, item] of Object.entries(paths)) {
      for (const [method, op] of Object.entries(item)) {
        const row = document.createElement("div");
        row.className = "op";
        const m = document.createElement("span");
        m.className = "method";
        m.textContent = method.toUpperCase();
        const p = document.createElement("span");
        p.className = "path";
        p.textContent = path;
        row.append(m, p);
        const text = (op && (op.summary || op.description)) || "";
        if (text) {
          const d = document.createElement("div");
          d.className = "desc";
          d.textContent = text;
          row.append(d);
        }
        frag.append(row);
      }
    }
    root.replaceChildren(frag);
  } catch (err) {
    root.textContent = "Failed to load /openapi.json: " + String(err);
  }
})();
</script>
</body>
</html>)html";
    return page;
}

} // namespace qorva_acp
