#pragma once
// The request and response bodies of the session, prompt, tool-list, health and approval
// routes. Readers take the object form or the array form (members in declaration order);
// strict records refuse keys they do not declare, MessageBody and PromptBody drop them.
//
//     auto req = qorva_acp::read_body<qorva_acp::SessionCreateRequest>(body);  // server side
//     if (!req) reject(422, req.error().text());    // "tools[0]: missing field `name` at line 1 ..."
//     std::string json = qorva_json::write(qorva_acp::HealthResponse{});       // {"status":"ok",...}

#include <qorva_json/record.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qorva_acp {

struct ToolDefinition {
    std::string name;
    std::string description;
    qorva_json::Value input_schema;
    static const qorva_json::Record<ToolDefinition>& record();
    friend bool operator==(const ToolDefinition&, const ToolDefinition&) = default;
};

struct SessionCreateRequest {
    std::optional<std::string> model;
    std::vector<ToolDefinition> tools;
    std::optional<std::string> system_prompt;
    static const qorva_json::Record<SessionCreateRequest>& record();
    friend bool operator==(const SessionCreateRequest&, const SessionCreateRequest&) = default;
};

struct SessionCreateResponse {
    std::string session_id;
    std::optional<std::string> model;
    static const qorva_json::Record<SessionCreateResponse>& record();
    friend bool operator==(const SessionCreateResponse&, const SessionCreateResponse&) = default;
};

struct SessionMetadata {
    std::string session_id;
    std::optional<std::string> model;
    std::int64_t created_at = 0;
    std::int64_t last_activity = 0;
    std::uint64_t message_count = 0;
    static const qorva_json::Record<SessionMetadata>& record();
    friend bool operator==(const SessionMetadata&, const SessionMetadata&) = default;
};

struct SessionGetResponse {
    SessionMetadata session;
    static const qorva_json::Record<SessionGetResponse>& record();
};

struct SessionListResponse {
    std::vector<SessionMetadata> sessions;
    static const qorva_json::Record<SessionListResponse>& record();
};

struct MessageBody {
    std::string text;
    std::vector<ToolDefinition> tools;
    static const qorva_json::Record<MessageBody>& record();
};

struct PromptBody {
    std::string text;
    std::vector<ToolDefinition> tools;
    static const qorva_json::Record<PromptBody>& record();
};

/// What the client writes to POST /sessions/:id/messages.
struct MessageSendRequest {
    std::string session_id;
    std::string text;
    std::vector<ToolDefinition> tools;
    static const qorva_json::Record<MessageSendRequest>& record();
};

struct ToolsResponse {
    std::vector<ToolDefinition> tools;
    static const qorva_json::Record<ToolsResponse>& record();
};

struct HealthResponse {
    std::string status = "ok";
    std::string version;
    static const qorva_json::Record<HealthResponse>& record();
};

enum class ApprovalScopeDto { Once, Always, AlwaysPrefix };

struct ApprovalResolveRequest {
    bool approved = false;
    ApprovalScopeDto scope = ApprovalScopeDto::Once;
    std::optional<std::string> prefix;
    std::optional<std::string> answer;
    static const qorva_json::Record<ApprovalResolveRequest>& record();
};

struct ApprovalResolveResponse {
    bool resolved = true;
    std::string call_id;
    std::string decision;
    static const qorva_json::Record<ApprovalResolveResponse>& record();
};

/// A body the server could not read: the reader's error and the member path where it lies.
struct BodyError {
    qorva_json::ReadError error;
    /// "tools[0]", "session.model", "[1]"; empty for a failure of the top record itself.
    std::string path;

    /// True when the body is not JSON (syntax, end of input, nesting); false when it is JSON
    /// that does not fit the record.
    [[nodiscard]] bool syntax() const { return error.kind() != qorva_json::ReadError::Kind::Data; }
    /// "<path>: <message> at line L column C", the path and its ": " only when there is one.
    [[nodiscard]] std::string text() const;
};

/// A server-side body reader: the record at the start of `text` (what follows it is not looked
/// at), the member path on failure. Defined for SessionCreateRequest, MessageBody, PromptBody
/// and ApprovalResolveRequest.
template <class T>
[[nodiscard]] std::expected<T, BodyError> read_body(std::string_view text);

} // namespace qorva_acp
