/*
 * Turns protocol events into flat sink records, stores them and renders each as text for tests to
 * compare. emit maps an event through recorded and hands the result to record, which filters,
 * stores and then notifies through on_event. The reading methods work from what was stored, and
 * text is produced only on request by to_line. The report helpers build tool events for the
 * opposite direction, as input to a sink.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <qorva_base/error.hpp>
#include <qorva_json/record.hpp>
#include <qorva_json/writer.hpp>
#include <qorva_testkit/recording_sink.hpp>
#include <utility>

namespace qorva_testkit {

namespace {

// Takes the lines by value and filters that copy in place, keeping their order. An empty prefix
// keeps every line.
std::vector<std::string> starting_with(std::vector<std::string> lines, std::string_view prefix) {
    std::erase_if(lines, [prefix](const std::string& line) { return !line.starts_with(prefix); });
    return lines;
}

} // namespace

// Filters whatever lines() yields at the time of the call.
std::vector<std::string> LineLog::lines_with(std::string_view prefix) const {
    return starting_with(lines(), prefix);
}

// Lines ---------------------------------------------------------------------------------------

namespace sink {
namespace {

// A present value goes through debug_quote while a missing one is the bare word none, so the two
// cases are rendered by different paths.
std::string optional_text(const std::optional<std::string>& text) {
    return text ? qorva_base::debug_quote(*text) : std::string("none");
}

// One overload for each kind of record. std::visit needs a result for every alternative of Event,
// so a new alternative calls for an overload here. The tag at the start of each line is what
// lines_with matches on, so changing a tag changes which lines a given prefix finds.
struct LineWriter {
    // The text is inserted as it is, without escaping, so a line break in it ends up inside the
    // rendered "line".
    std::string operator()(const TextDelta& e) const {
        return fmt::format("text[{}]: {}", e.msg_id, e.text);
    }
    std::string operator()(const Thinking& e) const {
        return fmt::format("thinking[{}]: {}", e.msg_id, e.text);
    }
    std::string operator()(const ToolCall& e) const {
        return fmt::format("tool_call: {} {}", e.name, e.input);
    }
    // The flag becomes a word: a record with name "grep", is_error false and output "ok" reads
    // "tool_result: grep success ok".
    std::string operator()(const ToolResult& e) const {
        return fmt::format("tool_result: {} {} {}", e.name, e.is_error ? "error" : "success",
                           e.output);
    }
    std::string operator()(const StreamStart& e) const {
        return fmt::format("stream_start: {}", e.msg_id);
    }
    std::string operator()(const StreamEnd& e) const {
        return fmt::format(
            "stream_end: {} turns={} input={} output={} cache_creation={} cache_read={} finish={}",
            e.msg_id, e.turns, e.input_tokens, e.output_tokens, e.cache_creation_tokens,
            e.cache_read_tokens, qorva_protocol::stream_finish_reason_name(e.finish_reason));
    }
    // The word in brackets lets a prefix pick one sort: "error(final)" finds only the errors that
    // are not retryable.
    std::string operator()(const Error& e) const {
        return fmt::format("error({}): {}", e.retryable ? "retryable" : "final", e.message);
    }
    std::string operator()(const Info& e) const { return fmt::format("info: {}", e.text); }
    std::string operator()(const TraceEvent& e) const {
        return fmt::format("trace[{}]: {}", e.msg_id, qorva_json::to_compact(e.trace));
    }
    std::string operator()(const SessionCost& e) const {
        return fmt::format("cost[{}]: {}", e.session_id, qorva_json::to_compact(e.report));
    }
    std::string operator()(const SubAgentEvent& e) const {
        return fmt::format("sub_agent[{}]: {} {}", e.parent_call_id, e.agent_name,
                           qorva_json::to_compact(e.inner));
    }
    std::string operator()(const ToolChunk& e) const {
        return fmt::format("tool_chunk[{}]: {} {} {}", e.msg_id, e.call_id, e.tool_name, e.chunk);
    }
    // With primary "a", state "open" and neither fallback nor error, the line is "circuit: a
    // fallback=none state=open error=none".
    std::string operator()(const CircuitEvent& e) const {
        return fmt::format("circuit: {} fallback={} state={} error={}", e.primary,
                           optional_text(e.fallback), e.state, optional_text(e.error));
    }
    std::string operator()(const ApprovalRequired& e) const {
        return fmt::format("approval_required: {} {} {} {}", e.call_id, e.resume_token, e.reason,
                           e.context);
    }
    std::string operator()(const Suspend& e) const {
        return fmt::format("suspend: {} {}", e.reason, e.resume_token);
    }
    std::string operator()(const ApprovalResume& e) const {
        return fmt::format("approval_resume: {} {}", e.resume_token,
                           e.approved ? "approved" : "denied");
    }
    std::string operator()(const BudgetExceeded& e) const {
        return fmt::format("budget_exceeded: {} observed={} limit={}", e.reason, e.observed,
                           e.limit);
    }
    std::string operator()(const ToolPanicked& e) const {
        return fmt::format("tool_panicked[{}]: {} {} {}", e.msg_id, e.call_id, e.tool_name,
                           e.panic_message);
    }
    std::string operator()(const PluginRegistrationFailed& e) const {
        return fmt::format("plugin_registration_failed: {} {} {} {}", e.plugin_name, e.surface,
                           e.error_kind, e.message);
    }
};

} // namespace

std::string to_line(const Event& event) { return std::visit(LineWriter{}, event); }

nlohmann::json cost_report(const qorva_protocol::event::SessionCost& cost) {
    // Created as an array explicitly, because a default json value is null: a session without
    // turns then reports an empty list and not null.
    nlohmann::json turns = nlohmann::json::array();
    for (const auto& turn : cost.per_turn)
        turns.push_back(qorva_json::to_value(turn));
    return nlohmann::json{{"per_turn", std::move(turns)}, {"total_cost_usd", cost.total_cost_usd}};
}

} // namespace sink

namespace report {

// The argument order differs from the field order: the name comes first and the call id last. The
// designated initializers put each value in its place.
qorva_protocol::event::ToolRequest tool_call(std::string name, nlohmann::json args,
                                             std::string call_id) {
    return {.call_id = std::move(call_id),
            .tool = {.name = std::move(name), .args = std::move(args)}};
}

qorva_protocol::event::ToolResult tool_result(std::string name,
                                              qorva_protocol::ToolResultStatus status,
                                              std::string output, std::string call_id) {
    return {.call_id = std::move(call_id),
            .tool_name = std::move(name),
            .status = status,
            .output = std::move(output)};
}

} // namespace report

// RecordingSink -------------------------------------------------------------------------------

void RecordingSink::record(sink::Event event) const {
    // The filter runs before anything else, so a rejected event is neither stored nor announced.
    // Storing comes before on_event, so an override that looks at events() already finds this
    // event there.
    if (!records(event)) return;
    m_events.add(event);
    on_event(event);
}

namespace {

namespace ev = qorva_protocol::event;

/// The sink:: record of one engine report; nothing for the kinds the engine does not report.
std::optional<sink::Event> recorded(const qorva_protocol::ProtocolEvent& event) {
    // The lambda is compiled once per protocol kind and keeps only its matching branch. A kind
    // without a branch falls to the last else and is dropped silently at run time, so a new kind
    // that should be recorded needs a branch here as well as an overload in LineWriter.
    return std::visit(
        [](const auto& e) -> std::optional<sink::Event> {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, ev::TextDelta>) {
                // These records are filled by position, so the values must follow the field order
                // of the sink type. Here the text goes before the message id, although the
                // rendered line shows the id first.
                return sink::TextDelta{e.text, e.msg_id};
            } else if constexpr (std::is_same_v<T, ev::Thinking>) {
                return sink::Thinking{e.text, e.msg_id};
            } else if constexpr (std::is_same_v<T, ev::ToolRequest>) {
                // The arguments are stored as text made by tool_input_text, and the call id is not
                // carried over. Two calls with the same name and arguments therefore give equal
                // lines.
                return sink::ToolCall{e.tool.name, qorva_protocol::tool_input_text(e.tool.args)};
            } else if constexpr (std::is_same_v<T, ev::ToolResult>) {
                // The status shrinks to a flag: Error alone sets it, and any other status is later
                // rendered as "success".
                return sink::ToolResult{
                    e.tool_name, e.status == qorva_protocol::ToolResultStatus::Error, e.output};
            } else if constexpr (std::is_same_v<T, ev::StreamStart>) {
                return sink::StreamStart{e.msg_id};
            } else if constexpr (std::is_same_v<T, ev::StreamEnd>) {
                // A missing usage is replaced by a default one, and a missing cache count by 0.
                // The record therefore cannot tell "not reported" from a reported zero.
                const auto usage = e.usage.value_or(qorva_protocol::ProtocolUsage{});
                return sink::StreamEnd{e.msg_id,
                                       e.turns,
                                       usage.input_tokens,
                                       usage.output_tokens,
                                       usage.cache_write_tokens.value_or(0),
                                       usage.cache_read_tokens.value_or(0),
                                       e.finish_reason};
            } else if constexpr (std::is_same_v<T, ev::Error>) {
                return sink::Error{e.error.message, e.error.retryable};
            } else if constexpr (std::is_same_v<T, ev::Info>) {
                return sink::Info{e.message};
            } else if constexpr (std::is_same_v<T, ev::TraceEvent>) {
                return sink::TraceEvent{e.msg_id, e.trace};
            } else if constexpr (std::is_same_v<T, ev::SessionCost>) {
                // The report is built when the event is recorded, so the record holds finished
                // JSON rather than the list of turns.
                return sink::SessionCost{e.session_id, sink::cost_report(e)};
            } else if constexpr (std::is_same_v<T, ev::SubAgentEvent>) {
                return sink::SubAgentEvent{e.parent_call_id, e.agent_name, e.inner};
            } else if constexpr (std::is_same_v<T, ev::ToolChunk>) {
                return sink::ToolChunk{e.msg_id, e.call_id, e.tool_name, e.chunk};
            } else if constexpr (std::is_same_v<T, ev::ProviderCircuitEvent>) {
                return sink::CircuitEvent{e.primary, e.fallback, e.state, e.error};
            } else if constexpr (std::is_same_v<T, ev::ApprovalRequired>) {
                return sink::ApprovalRequired{e.call_id, e.resume_token, e.reason, e.context};
            } else if constexpr (std::is_same_v<T, ev::Suspend>) {
                return sink::Suspend{e.reason, e.resume_token};
            } else if constexpr (std::is_same_v<T, ev::ApprovalResume>) {
                return sink::ApprovalResume{e.resume_token, e.approved};
            } else if constexpr (std::is_same_v<T, ev::BudgetExceeded>) {
                return sink::BudgetExceeded{e.reason, e.observed, e.limit};
            } else if constexpr (std::is_same_v<T, ev::ToolPanicked>) {
                return sink::ToolPanicked{e.msg_id, e.call_id, e.tool_name, e.panic_message};
            } else if constexpr (std::is_same_v<T, ev::PluginRegistrationFailed>) {
                return sink::PluginRegistrationFailed{e.plugin_name, e.surface, e.error_kind,
                                                      e.message};
            } else {
                return std::nullopt;
            }
        },
        event);
}

} // namespace

void RecordingSink::emit(const qorva_protocol::ProtocolEvent& event) const {
    // Kinds that recorded does not map stop here, before records() is asked about them.
    if (auto record_of = recorded(event)) record(std::move(*record_of));
}

std::vector<sink::Event> RecordingSink::events() const { return m_events.all(); }

// Renders from events() anew on each call, in stored order. The lines are not cached, so a later
// call also shows what was added in between.
std::vector<std::string> RecordingSink::lines() const {
    std::vector<std::string> out;
    for (const auto& event : events()) out.push_back(sink::to_line(event));
    return out;
}

std::vector<std::string> RecordingSink::lines_with(std::string_view prefix) const {
    return starting_with(lines(), prefix);
}

std::vector<std::string> RecordingSink::infos() const {
    std::vector<std::string> out;
    // Only the text is kept, without the "info: " tag that lines() would put in front of it.
    for (auto& info : of<sink::Info>()) out.push_back(std::move(info.text));
    return out;
}

std::vector<sink::Error> RecordingSink::errors() const { return of<sink::Error>(); }

std::vector<sink::ApprovalRequired> RecordingSink::approvals() const {
    return of<sink::ApprovalRequired>();
}

std::size_t RecordingSink::size() const { return m_events.size(); }

void RecordingSink::clear() { m_events.clear(); }

// Waits on the stored events, so one that records() turned away does not count towards n.
std::optional<sink::Event> RecordingSink::wait_for(std::size_t n,
                                                   std::chrono::milliseconds timeout) const {
    return m_events.wait_for_nth(n, timeout);
}

} // namespace qorva_testkit
