#include <qorva_testkit/recording_sink.hpp>

#include <fmt/format.h>
#include <qorva_base/error.hpp>
#include <qorva_json/writer.hpp>
#include <utility>

namespace qorva_testkit {

namespace {

std::vector<std::string> starting_with(std::vector<std::string> lines, std::string_view prefix) {
    std::erase_if(lines, [prefix](const std::string& line) { return !line.starts_with(prefix); });
    return lines;
}

} // namespace

std::vector<std::string> LineLog::lines_with(std::string_view prefix) const {
    return starting_with(lines(), prefix);
}

// Lines ---------------------------------------------------------------------------------------

namespace sink {
namespace {

std::string optional_text(const std::optional<std::string>& text) {
    return text ? qorva_base::debug_quote(*text) : std::string("none");
}

struct LineWriter {
    std::string operator()(const TextDelta& e) const {
        return fmt::format("text[{}]: {}", e.msg_id, e.text);
    }
    std::string operator()(const Thinking& e) const {
        return fmt::format("thinking[{}]: {}", e.msg_id, e.text);
    }
    std::string operator()(const ToolCall& e) const {
        return fmt::format("tool_call: {} {}", e.name, e.input);
    }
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

std::optional<std::string> copy(std::optional<std::string_view> text) {
    return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
}

} // namespace

std::string to_line(const Event& event) { return std::visit(LineWriter{}, event); }

} // namespace sink

// RecordingSink -------------------------------------------------------------------------------

namespace {
std::string owned(std::string_view text) { return std::string(text); }
} // namespace

void RecordingSink::record(sink::Event event) const {
    if (!records(event)) return;
    m_events.add(event);
    on_event(event);
}

void RecordingSink::emit_text_delta(std::string_view text, std::string_view msg_id) const {
    record(sink::TextDelta{owned(text), owned(msg_id)});
}
void RecordingSink::emit_thinking(std::string_view text, std::string_view msg_id) const {
    record(sink::Thinking{owned(text), owned(msg_id)});
}
void RecordingSink::emit_tool_call(std::string_view name, std::string_view input) const {
    record(sink::ToolCall{owned(name), owned(input)});
}
void RecordingSink::emit_tool_result(std::string_view name, bool is_error,
                                     std::string_view output) const {
    record(sink::ToolResult{owned(name), is_error, owned(output)});
}
void RecordingSink::emit_stream_start(std::string_view msg_id) const {
    record(sink::StreamStart{owned(msg_id)});
}
void RecordingSink::emit_stream_end(std::string_view msg_id, std::uint64_t turns,
                                    std::uint64_t input_tokens, std::uint64_t output_tokens,
                                    std::uint64_t cache_creation_tokens,
                                    std::uint64_t cache_read_tokens,
                                    qorva_protocol::StreamFinishReason finish_reason) const {
    record(sink::StreamEnd{owned(msg_id), turns, input_tokens, output_tokens, cache_creation_tokens,
                           cache_read_tokens, finish_reason});
}
void RecordingSink::emit_error(std::string_view message, bool retryable) const {
    record(sink::Error{owned(message), retryable});
}
void RecordingSink::emit_info(std::string_view text) const { record(sink::Info{owned(text)}); }
void RecordingSink::emit_trace_event(std::string_view msg_id,
                                     const qorva_json::Value& trace) const {
    record(sink::TraceEvent{owned(msg_id), trace});
}
void RecordingSink::emit_session_cost(std::string_view session_id,
                                      const qorva_json::Value& report) const {
    record(sink::SessionCost{owned(session_id), report});
}
void RecordingSink::emit_sub_agent_event(std::string_view parent_call_id,
                                         std::string_view agent_name,
                                         const qorva_json::Value& inner) const {
    record(sink::SubAgentEvent{owned(parent_call_id), owned(agent_name), inner});
}
void RecordingSink::emit_tool_chunk(std::string_view msg_id, std::string_view call_id,
                                    std::string_view tool_name, std::string_view chunk) const {
    record(sink::ToolChunk{owned(msg_id), owned(call_id), owned(tool_name), owned(chunk)});
}
void RecordingSink::emit_provider_circuit_event(std::string_view primary,
                                                std::optional<std::string_view> fallback,
                                                std::string_view state,
                                                std::optional<std::string_view> error) const {
    record(sink::CircuitEvent{owned(primary), sink::copy(fallback), owned(state), sink::copy(error)});
}
void RecordingSink::emit_approval_required(std::string_view call_id,
                                           std::string_view resume_token, std::string_view reason,
                                           std::string_view context) const {
    record(sink::ApprovalRequired{owned(call_id), owned(resume_token), owned(reason), owned(context)});
}
void RecordingSink::emit_suspend(std::string_view reason, std::string_view resume_token) const {
    record(sink::Suspend{owned(reason), owned(resume_token)});
}
void RecordingSink::emit_approval_resume(std::string_view resume_token, bool approved) const {
    record(sink::ApprovalResume{owned(resume_token), approved});
}
void RecordingSink::emit_budget_exceeded(std::string_view reason, std::string_view observed,
                                         std::string_view limit) const {
    record(sink::BudgetExceeded{owned(reason), owned(observed), owned(limit)});
}
void RecordingSink::emit_tool_panicked(std::string_view msg_id, std::string_view call_id,
                                       std::string_view tool_name,
                                       std::string_view panic_message) const {
    record(sink::ToolPanicked{owned(msg_id), owned(call_id), owned(tool_name), owned(panic_message)});
}
void RecordingSink::emit_plugin_registration_failed(std::string_view plugin_name,
                                                    std::string_view surface,
                                                    std::string_view error_kind,
                                                    std::string_view message) const {
    record(sink::PluginRegistrationFailed{owned(plugin_name), owned(surface), owned(error_kind), owned(message)});
}

std::vector<sink::Event> RecordingSink::events() const { return m_events.all(); }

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
    for (auto& info : of<sink::Info>()) out.push_back(std::move(info.text));
    return out;
}

std::vector<sink::Error> RecordingSink::errors() const { return of<sink::Error>(); }

std::vector<sink::ApprovalRequired> RecordingSink::approvals() const {
    return of<sink::ApprovalRequired>();
}

std::size_t RecordingSink::size() const { return m_events.size(); }

void RecordingSink::clear() { m_events.clear(); }

std::optional<sink::Event> RecordingSink::wait_for(std::size_t n,
                                                   std::chrono::milliseconds timeout) const {
    return m_events.wait_for_nth(n, timeout);
}

} // namespace qorva_testkit
