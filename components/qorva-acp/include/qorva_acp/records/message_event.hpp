#pragma once
// One frame of a prompt turn's stream, tagged by "kind".
//
//     qorva_acp::MessageEvent e = qorva_acp::event::Done{.stop_reason = "end_turn"};
//     std::string text = qorva_acp::to_json(e);        // {"kind":"done","stop_reason":"end_turn"}
//     auto back = qorva_acp::message_event_from_json(text);   // tag anywhere, array form too
//     std::string_view name = qorva_acp::event_kind(e);       // "done": the SSE event name

#include <qorva_acp/records/tool.hpp>

#include <qorva_json/record.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qorva_acp {

namespace event {

struct Thinking {
    std::string text;
    static const qorva_json::Record<Thinking>& record();
    friend bool operator==(const Thinking&, const Thinking&) = default;
};
struct TextDelta {
    std::string text;
    static const qorva_json::Record<TextDelta>& record();
    friend bool operator==(const TextDelta&, const TextDelta&) = default;
};
struct ToolCallEvent {
    ToolCall call;
    static const qorva_json::Record<ToolCallEvent>& record();
    friend bool operator==(const ToolCallEvent&, const ToolCallEvent&) = default;
};
/// The sub-agent whose call waits: its task name and, when it runs as one, its agent.
struct ApprovalAsker {
    std::string name;
    std::string agent;
    static const qorva_json::Record<ApprovalAsker>& record();
    friend bool operator==(const ApprovalAsker&, const ApprovalAsker&) = default;
};
struct ApprovalRequired {
    ToolCall call;
    std::string reason;
    /// Present when a sub-agent asks; beside `call`, whose schema is closed.
    std::optional<ApprovalAsker> sub_agent{};
    static const qorva_json::Record<ApprovalRequired>& record();
    friend bool operator==(const ApprovalRequired&, const ApprovalRequired&) = default;
};
struct ToolResultEvent {
    ToolResult result;
    static const qorva_json::Record<ToolResultEvent>& record();
    friend bool operator==(const ToolResultEvent&, const ToolResultEvent&) = default;
};
struct Done {
    std::string stop_reason;
    static const qorva_json::Record<Done>& record();
    friend bool operator==(const Done&, const Done&) = default;
};
struct Error {
    JsonRpcError error;
    static const qorva_json::Record<Error>& record();
    friend bool operator==(const Error&, const Error&) = default;
};

} // namespace event

using MessageEvent = std::variant<event::Thinking, event::TextDelta, event::ToolCallEvent,
                                  event::ApprovalRequired, event::ToolResultEvent, event::Done,
                                  event::Error>;

/// The tag: "thinking", "text_delta", "tool_call", "approval_required", "tool_result", "done",
/// "error".
[[nodiscard]] std::string_view event_kind(const MessageEvent& event);
/// True for done and error, the events that end a stream.
[[nodiscard]] bool is_final(const MessageEvent& event);

/// Compact JSON, "kind" first.
[[nodiscard]] std::string to_json(const MessageEvent& event);
/// The whole text as one event; only white space may follow.
[[nodiscard]] qorva_json::Result<MessageEvent> message_event_from_json(std::string_view text);

} // namespace qorva_acp
