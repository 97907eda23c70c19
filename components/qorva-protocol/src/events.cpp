/*
 * Defines the JSON form of the protocol's events and the text names of their enumerations. One
 * tagged schema maps each kind of event to its "type" text and a record of its fields; nested
 * structures have records of their own, attached to the fields through small codecs. The Codec
 * specialisation at the end connects that schema to the generic JSON functions, so writing a line,
 * appending to a buffer and converting to a value all produce the same form. Several enumeration
 * names are written out twice, in a schema and in a plain function or array, and the two must stay
 * equal.
 */
#include <qorva_protocol/events.hpp>

#include <qorva_json/reader.hpp>
#include <qorva_json/record.hpp>
#include <qorva_json/writer.hpp>

#include <array>

namespace qorva_protocol {

// Enumerations, found by the framework through argument-dependent lookup. -------------------------

const qorva_json::Enum<ToolCategory>& json_schema(std::type_identity<ToolCategory>) {
    // These texts repeat category_names below. A new category has to be added in both places: the
    // schema serves the JSON fields, the array serves tool_category_name and parse_tool_category,
    // and neither is derived from the other.
    static const auto e = qorva_json::Enum<ToolCategory>("ToolCategory")
                              .value(ToolCategory::Info, "info")
                              .value(ToolCategory::Edit, "edit")
                              .value(ToolCategory::Exec, "exec")
                              .value(ToolCategory::Mcp, "mcp");
    // The static is built on the first call, which the language makes thread-safe, and lives until
    // the program ends, so the returned reference may be kept. The other schema functions here
    // work the same way.
    return e;
}

const qorva_json::Enum<ToolResultStatus>& json_schema(std::type_identity<ToolResultStatus>) {
    // tool_result_status_name repeats these two texts by hand; change them together.
    static const auto e = qorva_json::Enum<ToolResultStatus>("ToolResultStatus")
                              .value(ToolResultStatus::Success, "success")
                              .value(ToolResultStatus::Error, "error");
    return e;
}

const qorva_json::Enum<ToolOutputType>& json_schema(std::type_identity<ToolOutputType>) {
    // The same texts stand in the switch of tool_output_type_name, which serves callers that need
    // the name without going through JSON.
    static const auto e = qorva_json::Enum<ToolOutputType>("ToolOutputType")
                              .value(ToolOutputType::Text, "text")
                              .value(ToolOutputType::Diff, "diff")
                              .value(ToolOutputType::Image, "image");
    return e;
}

const qorva_json::Enum<StreamFinishReason>& json_schema(std::type_identity<StreamFinishReason>) {
    // Repeated in stream_finish_reason_name. The "error" here is the reason a stream ended, apart
    // from the event whose type is also "error".
    static const auto e = qorva_json::Enum<StreamFinishReason>("StreamFinishReason")
                              .value(StreamFinishReason::Stop, "stop")
                              .value(StreamFinishReason::Length, "length")
                              .value(StreamFinishReason::Error, "error");
    return e;
}

namespace {

// The position of a name must equal the numeric value of its enumerator, because
// tool_category_name indexes with that value and parse_tool_category casts the position back.
// "exec" at index 2, for example, has to belong to the enumerator with the value 2. Reordering the
// enumeration without this array would swap names silently.
constexpr std::array<std::string_view, 4> category_names{"info", "edit", "exec", "mcp"};

using qorva_json::Record;

// Nested records.
// -------------------------------------------------------------------------------------

const Record<ProtocolCapabilities>& capabilities_record() {
    using C = ProtocolCapabilities;
    // The first seven fields are required. The others are left out of the JSON when false or, for
    // `user_model_backend`, empty, and an absent one reads as its default. Each omit_when call
    // applies to the field added just before it, so a new field must not be put between a field
    // and its omit_when line. With `plugins` as the only extra capability switched on, the object
    // has the seven fields and `"plugins":true`. Adding a capability in this style leaves the
    // output unchanged while it is off.
    static const auto r = Record<C>("ProtocolCapabilities")
                              .required("tool_approval", &C::tool_approval)
                              .required("thinking", &C::thinking)
                              .required("effort", &C::effort)
                              .required("effort_levels", &C::effort_levels)
                              .required("modes", &C::modes)
                              .required("current_mode", &C::current_mode)
                              .required("mcp", &C::mcp)
                              .defaulted("streaming_tools", &C::streaming_tools)
                              .omit_when_false()
                              .defaulted("sub_agent_traces", &C::sub_agent_traces)
                              .omit_when_false()
                              .defaulted("cost_attribution", &C::cost_attribution)
                              .omit_when_false()
                              .defaulted("hitl_suspend", &C::hitl_suspend)
                              .omit_when_false()
                              .defaulted("non_destructive_compact", &C::non_destructive_compact)
                              .omit_when_false()
                              .defaulted("structured_traces", &C::structured_traces)
                              .omit_when_false()
                              .defaulted("rpc_tool_script", &C::rpc_tool_script)
                              .omit_when_false()
                              .defaulted("browser_suite", &C::browser_suite)
                              .omit_when_false()
                              .defaulted("computer_use", &C::computer_use)
                              .omit_when_false()
                              .defaulted("plugins", &C::plugins)
                              .omit_when_false()
                              .defaulted("gepa_enabled", &C::gepa_enabled)
                              .omit_when_false()
                              .defaulted("user_model_backend", &C::user_model_backend)
                              .omit_when_empty()
                              .defaulted("online_evolution", &C::online_evolution)
                              .omit_when_false();
    return r;
}

const Record<ProtocolToolInfo>& tool_info_record() {
    using T = ProtocolToolInfo;
    // ProtocolApprovalEmitter builds its prompt from two of these fields: the category's name
    // becomes the `reason` and the description becomes the `context`.
    static const auto r = Record<T>("ProtocolToolInfo")
                              .required("name", &T::name)
                              .required("category", &T::category)
                              .required("args", &T::args)
                              .required("description", &T::description);
    return r;
}

const Record<ProtocolUsage>& usage_record() {
    using U = ProtocolUsage;
    // The two cache counts are optional, so a count that is not given stays distinct from a count
    // of zero. The input and output counts have to be there whenever usage is sent at all.
    static const auto r = Record<U>("ProtocolUsage")
                              .required("input_tokens", &U::input_tokens)
                              .required("output_tokens", &U::output_tokens)
                              .optional("cache_read_tokens", &U::cache_read_tokens)
                              .optional("cache_write_tokens", &U::cache_write_tokens);
    return r;
}

const Record<ProtocolErrorInfo>& error_info_record() {
    using E = ProtocolErrorInfo;
    // `retryable` is required along with the code and message, so an error states explicitly
    // whether a retry makes sense; leaving it out fails the read instead of meaning false.
    static const auto r = Record<E>("ProtocolErrorInfo")
                              .required("code", &E::code)
                              .required("message", &E::message)
                              .required("retryable", &E::retryable);
    return r;
}

const Record<SubAgentAsker>& asker_record() {
    using A = SubAgentAsker;
    // An empty `agent` is not written, and an absent one reads as the default. asker_label follows
    // the same rule and names the agent only when the text is not empty.
    static const auto r = Record<A>("SubAgentAsker")
                              .required("name", &A::name)
                              .defaulted("agent", &A::agent)
                              .omit_when_empty();
    return r;
}

// Gives a record the read and write pair that a field takes as its codec, so a nested structure
// can be attached to a field explicitly instead of being looked up through a json_schema overload
// for its type.
template <class M> struct RecordCodec {
    // Points to the function that returns the record, not to the record. The constants below can
    // therefore be set up without building a record, and no record depends on the order in which
    // namespace-level objects are initialised; it is built when the function is first called.
    const Record<M>& (*record)();
    // Returns the record's status as it is, so an error inside a nested object reaches the reader
    // of the enclosing event.
    qorva_json::Status read(qorva_json::Source& source, M& out) const {
        return record().read(source, out);
    }
    void write(qorva_json::Writer& writer, const M& value) const { record().write(writer, value); }
};

// Shared by `ready` and `config_changed`, so a host gets the capabilities in the same form at the
// start and after a change.
const RecordCodec<ProtocolCapabilities> capabilities{&capabilities_record};
const RecordCodec<ProtocolToolInfo> tool_info{&tool_info_record};
// Attached to the optional `usage` of `stream_end`; a stream may end without usage, but usage that
// is present must satisfy this record.
const RecordCodec<ProtocolUsage> usage{&usage_record};
const RecordCodec<ProtocolErrorInfo> error_info{&error_info_record};
// Used for the optional `sub_agent` of both `tool_request` and `approval_required`, so the request
// and its prompt describe the asker in the same form.
const RecordCodec<SubAgentAsker> asker{&asker_record};

// The events, in declaration order.
// ----------------------------------------------------------------

using namespace event;

// The entries must stand in the order of the alternatives of ProtocolEvent, because
// event_type_name looks up a tag by the variant's index. A new event therefore goes at the same
// position in both lists; an entry in the wrong place would give other events the wrong type name.
const qorva_json::Tagged<ProtocolEvent>& event_schema() {
    // A field with a third argument uses that codec. A field without one is handled according to
    // its member's type, which is how `status`, `output_type` and `finish_reason` get their texts
    // from the enumeration schemas above. Most fields are required. Besides the capability flags,
    // two fields disappear when empty: `correlation_id` of `approval_required` and `app` of
    // `cua_policy_denied`. A field marked optional, such as `session_id` of `ready`, may be absent
    // without failing the read. The names given to the records, such as "ProtocolEvent::Ready",
    // are not the wire names; those are the first arguments of the variant calls.
    static const auto t =
        qorva_json::Tagged<ProtocolEvent>("ProtocolEvent", "type")
            .variant<Ready>("ready",
                            Record<Ready>("ProtocolEvent::Ready")
                                .required("version", &Ready::version)
                                .optional("session_id", &Ready::session_id)
                                .required("capabilities", &Ready::capabilities, capabilities))
            .variant<StreamStart>("stream_start", Record<StreamStart>("ProtocolEvent::StreamStart")
                                                      .required("msg_id", &StreamStart::msg_id))
            .variant<TextDelta>("text_delta", Record<TextDelta>("ProtocolEvent::TextDelta")
                                                  .required("text", &TextDelta::text)
                                                  .required("msg_id", &TextDelta::msg_id))
            .variant<Thinking>("thinking", Record<Thinking>("ProtocolEvent::Thinking")
                                               .required("text", &Thinking::text)
                                               .required("msg_id", &Thinking::msg_id))
            .variant<ToolRequest>("tool_request",
                                  Record<ToolRequest>("ProtocolEvent::ToolRequest")
                                      .required("msg_id", &ToolRequest::msg_id)
                                      .required("call_id", &ToolRequest::call_id)
                                      .required("tool", &ToolRequest::tool, tool_info)
                                      .optional("sub_agent", &ToolRequest::sub_agent, asker))
            .variant<ToolRunning>("tool_running",
                                  Record<ToolRunning>("ProtocolEvent::ToolRunning")
                                      .required("msg_id", &ToolRunning::msg_id)
                                      .required("call_id", &ToolRunning::call_id)
                                      .required("tool_name", &ToolRunning::tool_name))
            .variant<ToolResult>("tool_result",
                                 Record<ToolResult>("ProtocolEvent::ToolResult")
                                     .required("msg_id", &ToolResult::msg_id)
                                     .required("call_id", &ToolResult::call_id)
                                     .required("tool_name", &ToolResult::tool_name)
                                     .required("status", &ToolResult::status)
                                     .required("output", &ToolResult::output)
                                     .required("output_type", &ToolResult::output_type)
                                     .optional("metadata", &ToolResult::metadata))
            .variant<ToolCancelled>("tool_cancelled",
                                    Record<ToolCancelled>("ProtocolEvent::ToolCancelled")
                                        .required("msg_id", &ToolCancelled::msg_id)
                                        .required("call_id", &ToolCancelled::call_id)
                                        .required("reason", &ToolCancelled::reason))
            .variant<StreamEnd>("stream_end",
                                Record<StreamEnd>("ProtocolEvent::StreamEnd")
                                    .required("msg_id", &StreamEnd::msg_id)
                                    .required("finish_reason", &StreamEnd::finish_reason)
                                    .optional("usage", &StreamEnd::usage, usage))
            .variant<Error>("error", Record<Error>("ProtocolEvent::Error")
                                         .optional("msg_id", &Error::msg_id)
                                         .required("error", &Error::error, error_info))
            .variant<Info>("info", Record<Info>("ProtocolEvent::Info")
                                       .required("msg_id", &Info::msg_id)
                                       .required("message", &Info::message))
            .variant<ConfigChanged>(
                "config_changed",
                Record<ConfigChanged>("ProtocolEvent::ConfigChanged")
                    .required("capabilities", &ConfigChanged::capabilities, capabilities))
            .variant<McpReady>("mcp_ready", Record<McpReady>("ProtocolEvent::McpReady")
                                                .required("name", &McpReady::name)
                                                .required("tools", &McpReady::tools))
            .variant<TraceEvent>("trace_event", Record<TraceEvent>("ProtocolEvent::TraceEvent")
                                                    .required("msg_id", &TraceEvent::msg_id)
                                                    .required("trace", &TraceEvent::trace))
            .variant<SessionCost>("session_cost",
                                  Record<SessionCost>("ProtocolEvent::SessionCost")
                                      .required("session_id", &SessionCost::session_id)
                                      .required("total_cost_usd", &SessionCost::total_cost_usd)
                                      .required("per_turn", &SessionCost::per_turn))
            .variant<SubAgentEvent>("sub_agent_event",
                                    Record<SubAgentEvent>("ProtocolEvent::SubAgentEvent")
                                        .required("parent_call_id", &SubAgentEvent::parent_call_id)
                                        .required("agent_name", &SubAgentEvent::agent_name)
                                        .required("inner", &SubAgentEvent::inner))
            .variant<ToolChunk>("tool_chunk", Record<ToolChunk>("ProtocolEvent::ToolChunk")
                                                  .required("msg_id", &ToolChunk::msg_id)
                                                  .required("call_id", &ToolChunk::call_id)
                                                  .required("tool_name", &ToolChunk::tool_name)
                                                  .required("chunk", &ToolChunk::chunk))
            .variant<ProviderCircuitEvent>(
                "provider_circuit_event",
                Record<ProviderCircuitEvent>("ProtocolEvent::ProviderCircuitEvent")
                    .required("primary", &ProviderCircuitEvent::primary)
                    .optional("fallback", &ProviderCircuitEvent::fallback)
                    .required("state", &ProviderCircuitEvent::state)
                    .optional("error", &ProviderCircuitEvent::error))
            .variant<ApprovalRequired>(
                "approval_required",
                Record<ApprovalRequired>("ProtocolEvent::ApprovalRequired")
                    .required("call_id", &ApprovalRequired::call_id)
                    .required("resume_token", &ApprovalRequired::resume_token)
                    .defaulted("correlation_id", &ApprovalRequired::correlation_id)
                    .omit_when_empty()
                    .required("reason", &ApprovalRequired::reason)
                    .required("context", &ApprovalRequired::context)
                    .optional("sub_agent", &ApprovalRequired::sub_agent, asker))
            .variant<Suspend>("suspend", Record<Suspend>("ProtocolEvent::Suspend")
                                             .required("reason", &Suspend::reason)
                                             .required("resume_token", &Suspend::resume_token))
            .variant<ApprovalResume>("approval_resume",
                                     Record<ApprovalResume>("ProtocolEvent::ApprovalResume")
                                         .required("resume_token", &ApprovalResume::resume_token)
                                         .required("approved", &ApprovalResume::approved))
            .variant<BudgetExceeded>("budget_exceeded",
                                     Record<BudgetExceeded>("ProtocolEvent::BudgetExceeded")
                                         .required("reason", &BudgetExceeded::reason)
                                         .required("observed", &BudgetExceeded::observed)
                                         .required("limit", &BudgetExceeded::limit))
            .variant<ToolPanicked>("tool_panicked",
                                   Record<ToolPanicked>("ProtocolEvent::ToolPanicked")
                                       .required("msg_id", &ToolPanicked::msg_id)
                                       .required("call_id", &ToolPanicked::call_id)
                                       .required("tool_name", &ToolPanicked::tool_name)
                                       .required("panic_message", &ToolPanicked::panic_message))
            .variant<PluginRegistrationFailed>(
                "plugin_registration_failed",
                Record<PluginRegistrationFailed>("ProtocolEvent::PluginRegistrationFailed")
                    .required("plugin_name", &PluginRegistrationFailed::plugin_name)
                    .required("surface", &PluginRegistrationFailed::surface)
                    .required("error_kind", &PluginRegistrationFailed::error_kind)
                    .required("message", &PluginRegistrationFailed::message))
            .variant<PluginEvent>("plugin_event",
                                  Record<PluginEvent>("ProtocolEvent::PluginEvent")
                                      .required("plugin_name", &PluginEvent::plugin_name)
                                      .required("event_type", &PluginEvent::event_type)
                                      .required("payload", &PluginEvent::payload))
            .variant<EvolutionEvent>("evolution_event",
                                     Record<EvolutionEvent>("ProtocolEvent::EvolutionEvent")
                                         .required("run_id", &EvolutionEvent::run_id)
                                         .required("generation", &EvolutionEvent::generation)
                                         .required("parent_id", &EvolutionEvent::parent_id)
                                         .required("child_id", &EvolutionEvent::child_id)
                                         .required("mutation_kind", &EvolutionEvent::mutation_kind)
                                         .required("score", &EvolutionEvent::score)
                                         .required("retained", &EvolutionEvent::retained))
            .variant<BrowserEvent>("browser_event",
                                   Record<BrowserEvent>("ProtocolEvent::BrowserEvent")
                                       .required("msg_id", &BrowserEvent::msg_id)
                                       .required("call_id", &BrowserEvent::call_id)
                                       .required("op", &BrowserEvent::op)
                                       .optional("url", &BrowserEvent::url)
                                       .required("summary", &BrowserEvent::summary))
            .variant<BrowserPolicyDenied>(
                "browser_policy_denied",
                Record<BrowserPolicyDenied>("ProtocolEvent::BrowserPolicyDenied")
                    .required("msg_id", &BrowserPolicyDenied::msg_id)
                    .required("url", &BrowserPolicyDenied::url)
                    .required("reason", &BrowserPolicyDenied::reason))
            .variant<CuaEvent>("cua_event", Record<CuaEvent>("ProtocolEvent::CuaEvent")
                                                .required("msg_id", &CuaEvent::msg_id)
                                                .required("call_id", &CuaEvent::call_id)
                                                .required("op", &CuaEvent::op)
                                                .optional("coords", &CuaEvent::coords)
                                                .required("summary", &CuaEvent::summary))
            .variant<CuaPolicyDenied>("cua_policy_denied",
                                      Record<CuaPolicyDenied>("ProtocolEvent::CuaPolicyDenied")
                                          .required("msg_id", &CuaPolicyDenied::msg_id)
                                          .required("op", &CuaPolicyDenied::op)
                                          .defaulted("app", &CuaPolicyDenied::app)
                                          .omit_when_empty()
                                          .required("reason", &CuaPolicyDenied::reason))
            .variant<Pong>("pong", Record<Pong>("ProtocolEvent::Pong"));
    return t;
}

} // namespace

std::string_view tool_category_name(ToolCategory category) {
    // The category must be one of the four enumerators, since its value is used as an index
    // without a range check. The view refers to a string literal and stays valid for the whole
    // run. The approval registry files its prefix rules under this same text, so renaming a
    // category also changes the key those rules are found by.
    return category_names[static_cast<std::size_t>(category)];
}

std::optional<ToolCategory> parse_tool_category(std::string_view name) {
    // The reverse of tool_category_name, by exact comparison: "exec" matches at index 2 and is
    // cast to the enumerator with that value, while "Exec" or "exec " matches nothing.
    for (std::size_t i = 0; i < category_names.size(); ++i) {
        if (category_names[i] == name) return static_cast<ToolCategory>(i);
    }
    // An unknown name gives no category rather than a default one, so the caller has to decide
    // what it means.
    return std::nullopt;
}

std::string_view tool_result_status_name(ToolResultStatus status) {
    // Only Error is tested for, so any other value reads as "success"; a third status would need a
    // branch of its own here.
    return status == ToolResultStatus::Error ? "error" : "success";
}

std::string_view tool_output_type_name(ToolOutputType type) {
    // The switch has no default label, which lets a compiler warn when an enumerator is added
    // without a name. The same holds for stream_finish_reason_name.
    switch (type) {
    case ToolOutputType::Text:
        return "text";
    case ToolOutputType::Diff:
        return "diff";
    case ToolOutputType::Image:
        return "image";
    }
    // Reached only by a value that is none of the enumerators; it is reported as plain text.
    return "text";
}

std::string_view stream_finish_reason_name(StreamFinishReason reason) {
    switch (reason) {
    case StreamFinishReason::Stop:
        return "stop";
    case StreamFinishReason::Length:
        return "length";
    case StreamFinishReason::Error:
        return "error";
    }
    // A value outside the enumerators reads as an ordinary stop, not as an error.
    return "stop";
}

std::string_view event_type_name(const ProtocolEvent& event) {
    // index() is the position of the alternative the event holds, and the tags are listed in the
    // same order: the first entry, Ready, gives "ready" and the second, StreamStart, gives
    // "stream_start". The event must hold a value, because a variant left valueless by an
    // exception has no position in the list. The text belongs to the static schema, so the view
    // outlives the event.
    return event_schema().core().tags[event.index()];
}

void append_event_json(std::string& out, const ProtocolEvent& event) {
    // The generic writer gets to the event schema through the Codec specialisation at the end of
    // the file. No line feed is added, so the caller chooses how to separate events.
    qorva_json::write_into(out, event);
}

std::string write_event_line(const ProtocolEvent& event) {
    std::string out;
    append_event_json(out, event);
    // The line feed ends the event for a host that reads line by line, as parse_protocol_command
    // does with one line per command in the other direction. A Pong becomes `{"type":"pong"}` and
    // a line feed.
    out += '\n';
    return out;
}

qorva_json::Result<qorva_json::Value> protocol_event_to_value(const ProtocolEvent& event) {
    // Writes the event as text and parses that text again, so the value has exactly the fields a
    // host would see, with the omitted ones missing. This costs a full write and a full parse for
    // each call. A failure of the parse is returned to the caller.
    return qorva_json::parse(qorva_json::write(event));
}

std::string asker_label(const SubAgentAsker& asker) {
    // With the name "scan" and the agent "reader" the label is `sub-agent 'scan' (agent reader)`;
    // with an empty agent it is `sub-agent 'scan'`. The name is put between the quotes as it is,
    // without escaping.
    std::string label = "sub-agent '" + asker.name + "'";
    if (!asker.agent.empty()) label += " (agent " + asker.agent + ")";
    return label;
}

} // namespace qorva_protocol

namespace qorva_json {

// These members sit in the framework's namespace because a template's specialisation belongs
// there. They have to stay in this file, since event_schema is in an unnamed namespace and cannot
// be reached from another one.
Status Codec<qorva_protocol::ProtocolEvent>::read(Source& source,
                                                  qorva_protocol::ProtocolEvent& out) {
    // The "type" field picks the alternative to read into `out`. The status is passed on
    // unchanged, so the caller must check it before using `out`.
    return qorva_protocol::event_schema().read(source, out);
}

void Codec<qorva_protocol::ProtocolEvent>::write(Writer& writer,
                                                 const qorva_protocol::ProtocolEvent& value) {
    // Uses the same schema as reading, so a field added to an event's record takes effect in both
    // directions at once.
    qorva_protocol::event_schema().write(writer, value);
}

} // namespace qorva_json
