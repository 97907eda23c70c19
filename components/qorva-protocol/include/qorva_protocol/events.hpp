#pragma once
// Host protocol events: what the agent writes, one JSON object per line, on standard output in
// the --json-stream mode.
//
//     qorva_protocol::ProtocolEvent e = qorva_protocol::event::TextDelta{.text = "hi", .msg_id =
//     "1"}; qorva_protocol::write_event_line(e);   //
//     {"type":"text_delta","text":"hi","msg_id":"1"}\n qorva_protocol::protocol_event_to_value(e);
//     // {"msg_id":"1","text":"hi","type":"text_delta"}
//
// Each event is an object whose first member is "type" (the kind's name), followed by the kind's
// fields in declaration order. Optional fields are left out when absent (never written as null);
// fields marked "omitted when empty/false" below are left out when "" or false. Strings escape
// only `"`, `\` and controls below U+0020; floats take the fewest digits that read back, with an
// explicit exponent sign outside decimal exponents -5..15 (1e+16, 1.5e-7); a float that is not
// finite is written as null. JSON values keep their object members in key order at every depth.

#include <qorva_protocol/event_enums.hpp>
#include <qorva_protocol/turn_cost.hpp>

#include <qorva_json/error.hpp>
#include <qorva_json/value.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qorva_protocol {

/// What the agent can do, announced by "ready" and "config_changed". The first seven members
/// are always written; the flags after them only when true; `user_model_backend` only when not
/// empty; `online_evolution` last, only when true.
struct ProtocolCapabilities {
    bool tool_approval = false;
    bool thinking = false;
    bool effort = false;
    std::vector<std::string> effort_levels{};
    std::vector<std::string> modes{};
    std::string current_mode{};
    bool mcp = false;
    bool streaming_tools = false;
    bool sub_agent_traces = false;
    bool cost_attribution = false;
    bool hitl_suspend = false;
    bool non_destructive_compact = false;
    bool structured_traces = false;
    bool rpc_tool_script = false;
    bool browser_suite = false;
    bool computer_use = false;
    bool plugins = false;
    bool gepa_enabled = false;
    std::string user_model_backend{};
    bool online_evolution = false;

    friend bool operator==(const ProtocolCapabilities&, const ProtocolCapabilities&) = default;
};

/// The "tool" of a tool request.
struct ProtocolToolInfo {
    std::string name{};
    ToolCategory category = ToolCategory::Info;
    qorva_json::Value args{};
    std::string description{};

    friend bool operator==(const ProtocolToolInfo&, const ProtocolToolInfo&) = default;
};

/// Who asks, when a sub-agent's call waits for approval: the child's task name and the agent it
/// runs as (empty for an unnamed child). Hosts that do not know the field see no change.
struct SubAgentAsker {
    std::string name{};
    std::string agent{};

    friend bool operator==(const SubAgentAsker&, const SubAgentAsker&) = default;
};

/// How a question names the sub-agent that asks: "sub-agent 'scan' (agent debugger)", or
/// "sub-agent 'scan'" for an unnamed child.
[[nodiscard]] std::string asker_label(const SubAgentAsker& asker);

/// The "usage" of a stream end; the protocol's own record, distinct from TokenUsage.
struct ProtocolUsage {
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::optional<std::uint64_t> cache_read_tokens{};
    std::optional<std::uint64_t> cache_write_tokens{};

    friend bool operator==(const ProtocolUsage&, const ProtocolUsage&) = default;
};

/// The nested "error" object of an error event.
struct ProtocolErrorInfo {
    std::string code{};
    std::string message{};
    bool retryable = false;

    friend bool operator==(const ProtocolErrorInfo&, const ProtocolErrorInfo&) = default;
};

namespace event {

#define QORVA_PROTOCOL_EVENT_EQ(T) friend bool operator==(const T&, const T&) = default

/// "ready": the first event of a run.
struct Ready {
    std::string version{};
    std::optional<std::string> session_id{};
    ProtocolCapabilities capabilities{};
    QORVA_PROTOCOL_EVENT_EQ(Ready);
};
struct StreamStart {
    std::string msg_id{};
    QORVA_PROTOCOL_EVENT_EQ(StreamStart);
};
struct TextDelta {
    std::string text{};
    std::string msg_id{};
    QORVA_PROTOCOL_EVENT_EQ(TextDelta);
};
struct Thinking {
    std::string text{};
    std::string msg_id{};
    QORVA_PROTOCOL_EVENT_EQ(Thinking);
};
struct ToolRequest {
    std::string msg_id{};
    std::string call_id{};
    ProtocolToolInfo tool{};
    /// Present when a sub-agent's call waits: who asks.
    std::optional<SubAgentAsker> sub_agent{};
    QORVA_PROTOCOL_EVENT_EQ(ToolRequest);
};
struct ToolRunning {
    std::string msg_id{};
    std::string call_id{};
    std::string tool_name{};
    QORVA_PROTOCOL_EVENT_EQ(ToolRunning);
};
struct ToolResult {
    std::string msg_id{};
    std::string call_id{};
    std::string tool_name{};
    ToolResultStatus status = ToolResultStatus::Success;
    std::string output{};
    ToolOutputType output_type = ToolOutputType::Text;
    std::optional<qorva_json::Value> metadata{};
    QORVA_PROTOCOL_EVENT_EQ(ToolResult);
};
struct ToolCancelled {
    std::string msg_id{};
    std::string call_id{};
    std::string reason{};
    QORVA_PROTOCOL_EVENT_EQ(ToolCancelled);
};
struct StreamEnd {
    std::string msg_id{};
    StreamFinishReason finish_reason = StreamFinishReason::Stop;
    std::optional<ProtocolUsage> usage{};
    /// The model rounds the answer took, for the sinks that show them. Kept in the process
    /// only: the line form has no such member, and a read event has 0.
    std::uint64_t turns = 0;
    QORVA_PROTOCOL_EVENT_EQ(StreamEnd);
};
/// "error": an error of the engine or of a host command.
struct Error {
    std::optional<std::string> msg_id{};
    ProtocolErrorInfo error{};
    QORVA_PROTOCOL_EVENT_EQ(Error);
};
struct Info {
    std::string msg_id{};
    std::string message{};
    QORVA_PROTOCOL_EVENT_EQ(Info);
};
struct ConfigChanged {
    ProtocolCapabilities capabilities{};
    QORVA_PROTOCOL_EVENT_EQ(ConfigChanged);
};
struct McpReady {
    std::string name{};
    std::vector<std::string> tools{};
    QORVA_PROTOCOL_EVENT_EQ(McpReady);
};
struct TraceEvent {
    std::string msg_id{};
    qorva_json::Value trace{};
    QORVA_PROTOCOL_EVENT_EQ(TraceEvent);
};
struct SessionCost {
    std::string session_id{};
    /// Written as null when not finite.
    double total_cost_usd = 0.0;
    std::vector<TurnCost> per_turn{};
    QORVA_PROTOCOL_EVENT_EQ(SessionCost);
};
struct SubAgentEvent {
    std::string parent_call_id{};
    std::string agent_name{};
    /// The child's event as protocol_event_to_value gives it.
    qorva_json::Value inner{};
    QORVA_PROTOCOL_EVENT_EQ(SubAgentEvent);
};
struct ToolChunk {
    std::string msg_id{};
    std::string call_id{};
    std::string tool_name{};
    std::string chunk{};
    QORVA_PROTOCOL_EVENT_EQ(ToolChunk);
};
struct ProviderCircuitEvent {
    std::string primary{};
    std::optional<std::string> fallback{};
    std::string state{};
    std::optional<std::string> error{};
    QORVA_PROTOCOL_EVENT_EQ(ProviderCircuitEvent);
};
struct ApprovalRequired {
    std::string call_id{};
    std::string resume_token{};
    /// Omitted when empty.
    std::string correlation_id{};
    std::string reason{};
    std::string context{};
    /// Present when a sub-agent's call waits: who asks.
    std::optional<SubAgentAsker> sub_agent{};
    QORVA_PROTOCOL_EVENT_EQ(ApprovalRequired);
};
struct Suspend {
    std::string reason{};
    std::string resume_token{};
    QORVA_PROTOCOL_EVENT_EQ(Suspend);
};
struct ApprovalResume {
    std::string resume_token{};
    bool approved = false;
    QORVA_PROTOCOL_EVENT_EQ(ApprovalResume);
};
/// "observed" and "limit" are texts, already formatted.
struct BudgetExceeded {
    std::string reason{};
    std::string observed{};
    std::string limit{};
    QORVA_PROTOCOL_EVENT_EQ(BudgetExceeded);
};
struct ToolPanicked {
    std::string msg_id{};
    std::string call_id{};
    std::string tool_name{};
    std::string panic_message{};
    QORVA_PROTOCOL_EVENT_EQ(ToolPanicked);
};
struct PluginRegistrationFailed {
    std::string plugin_name{};
    std::string surface{};
    std::string error_kind{};
    std::string message{};
    QORVA_PROTOCOL_EVENT_EQ(PluginRegistrationFailed);
};
struct PluginEvent {
    std::string plugin_name{};
    std::string event_type{};
    qorva_json::Value payload{};
    QORVA_PROTOCOL_EVENT_EQ(PluginEvent);
};
struct EvolutionEvent {
    std::string run_id{};
    std::uint32_t generation = 0;
    std::string parent_id{};
    std::string child_id{};
    std::string mutation_kind{};
    /// Written as null when not finite.
    double score = 0.0;
    bool retained = false;
    QORVA_PROTOCOL_EVENT_EQ(EvolutionEvent);
};
struct BrowserEvent {
    std::string msg_id{};
    std::string call_id{};
    std::string op{};
    std::optional<std::string> url{};
    std::string summary{};
    QORVA_PROTOCOL_EVENT_EQ(BrowserEvent);
};
struct BrowserPolicyDenied {
    std::string msg_id{};
    std::string url{};
    std::string reason{};
    QORVA_PROTOCOL_EVENT_EQ(BrowserPolicyDenied);
};
struct CuaEvent {
    std::string msg_id{};
    std::string call_id{};
    std::string op{};
    /// Written as a two-element array [x, y].
    std::optional<std::pair<std::int32_t, std::int32_t>> coords{};
    std::string summary{};
    QORVA_PROTOCOL_EVENT_EQ(CuaEvent);
};
struct CuaPolicyDenied {
    std::string msg_id{};
    std::string op{};
    /// Omitted when empty.
    std::string app{};
    std::string reason{};
    QORVA_PROTOCOL_EVENT_EQ(CuaPolicyDenied);
};
struct Pong {
    QORVA_PROTOCOL_EVENT_EQ(Pong);
};

#undef QORVA_PROTOCOL_EVENT_EQ

} // namespace event

/// One host protocol event; the alternatives are the 31 kinds in declaration order.
using ProtocolEvent = std::variant<
    event::Ready, event::StreamStart, event::TextDelta, event::Thinking, event::ToolRequest,
    event::ToolRunning, event::ToolResult, event::ToolCancelled, event::StreamEnd, event::Error,
    event::Info, event::ConfigChanged, event::McpReady, event::TraceEvent, event::SessionCost,
    event::SubAgentEvent, event::ToolChunk, event::ProviderCircuitEvent, event::ApprovalRequired,
    event::Suspend, event::ApprovalResume, event::BudgetExceeded, event::ToolPanicked,
    event::PluginRegistrationFailed, event::PluginEvent, event::EvolutionEvent, event::BrowserEvent,
    event::BrowserPolicyDenied, event::CuaEvent, event::CuaPolicyDenied, event::Pong>;

/// The kind's name, the value of "type" ("ready", "text_delta", ..., "pong").
[[nodiscard]] std::string_view event_type_name(const ProtocolEvent& event);

/// The event's line without its line feed, appended to `out`.
void append_event_json(std::string& out, const ProtocolEvent& event);
/// The event's line, line feed included.
[[nodiscard]] std::string write_event_line(const ProtocolEvent& event);

/// The event as an in-memory JSON object with the same members as its line ("type" included),
/// which, being a JSON value, holds them in ascending key order. The error arm exists for the
/// callers' sake; these records always convert.
[[nodiscard]] qorva_json::Result<qorva_json::Value>
protocol_event_to_value(const ProtocolEvent& event);

} // namespace qorva_protocol

namespace qorva_json {

/// ProtocolEvent through the record framework (qorva_json::write, write_to, emit).
template <> struct Codec<qorva_protocol::ProtocolEvent> {
    static Status read(Source& source, qorva_protocol::ProtocolEvent& out);
    static void write(Writer& writer, const qorva_protocol::ProtocolEvent& value);
};

} // namespace qorva_json
