/*
 * Runs one tool call from lookup to finished result block. execute_single passes the call through
 * the hooks and the circuit check, run_tool runs the tool on a pool thread under a time limit, and
 * shape_result cuts and compacts the text for the model. Failures come back as error results, so
 * the conversation can go on. ToolUsageStats is shared between calls and guards its map with a
 * mutex; the circuit state lives in the tool registry.
 */
#include <qorva_agent/orchestration/execute.hpp>

#include <qorva_tools/framework/output_source.hpp>
#include <qorva_tools/framework/result_cut.hpp>

#include "orchestration/support.hpp"

#include <qorva_agent/approvals/egress_doorbell.hpp>
#include <fmt/format.h>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_compact/toon.hpp>
#include <variant>

namespace qorva_agent::orchestration {
namespace {

using Clock = std::chrono::steady_clock;

/// Hands a streaming tool's chunks to the stream target's sink.
class ChunkForwarder final : public qorva_tools::ToolStreamSink {
public:
    // Takes its own copies of the target and names, because the running task shares this object
    // and may outlive the call that created it.
    ChunkForwarder(StreamTarget target, std::string call_id, std::string tool_name)
        : m_target(std::move(target)), m_call_id(std::move(call_id)),
          m_tool_name(std::move(tool_name)) {}
    // Uses the sink without a null test: run_tool creates a forwarder only after wants_streaming
    // has checked it. The tool calls this from the pool thread, possibly even after its time limit
    // has passed.
    void chunk(std::string_view text) override {
        m_target.sink->emit(qorva_protocol::event::ToolChunk{.msg_id = std::string(m_target.label),
                                                             .call_id = std::string(m_call_id),
                                                             .tool_name = std::string(m_tool_name),
                                                             .chunk = std::string(text)});
    }
    // Progress reports are dropped; only text chunks are forwarded.
    void progress(float, std::string_view) override {}

private:
    StreamTarget m_target;
    std::string m_call_id;
    std::string m_tool_name;
};

// An exception from the tool, kept as a type of its own so that run_tool can tell it from a
// ToolOutput that merely reports an error.
struct Panicked {
    std::string text;
};
using ToolRun = std::variant<qorva_tools::ToolOutput, Panicked>;

/// How the tool's part of a call ended.
struct RunOutcome {
    std::string content;
    bool is_error = false;
    /// An input error leaves the tool's circuit alone.
    bool counts_toward_circuit = true;
    /// What the tool's text already lacks, and who cuts it (ToolOutput's members).
    std::uint64_t chars_left_out = 0;
    // The default applies to time-out and panic texts too, so shape_result passes those through
    // truncate_tool_result.
    qorva_tools::ResultCutBy cut_by = qorva_tools::ResultCutBy::Executor;
    bool stopped = false; ///< the turn's stop cut the call while it ran
    std::chrono::milliseconds duration{0};
};

// Carries the id of the call, which ties the result to the request it answers.
qorva_types::ToolResultBlock result_block(const qorva_types::ToolUseBlock& block,
                                          std::string content, bool is_error) {
    return qorva_types::ToolResultBlock{block.id, std::move(content), is_error};
}

/// A call that ends before (or instead of) running its tool: no side record, no hook report.
SingleCallOutcome refused(const qorva_types::ToolUseBlock& block, std::string content) {
    SingleCallOutcome outcome;
    outcome.result = result_block(block, std::move(content), true);
    return outcome;
}

// The order of the tests matters: the target and its sink must be known to exist before the sink
// is asked whether it wants chunks.
bool wants_streaming(const CallSettings& settings, const qorva_tools::Tool& tool) {
    return settings.stream_target && settings.stream_target->sink && tool.supports_streaming() &&
           settings.stream_target->sink->wants_tool_chunks();
}

// Starts the tool on the blocking pool and waits for it on the calling thread. It ends in one of
// three ways: the limit passes, the tool returns an output, or it throws. Each way fills a
// RunOutcome, so execute_single handles them alike.
RunOutcome run_tool(const CallSettings& settings, std::shared_ptr<const qorva_tools::Tool> tool,
                    const qorva_types::ToolUseBlock& block, const qorva_json::Value& input,
                    qorva_tools::ToolCategory category, const qorva_runtime::CancelToken& cancel,
                    std::ostream& err, bool asked) {
    // A token for this call alone: the time limit cancels it below without cancelling the caller's
    // token, which other calls of the turn may share.
    const qorva_runtime::CancelToken call_token = cancel.child();
    auto context = std::make_shared<qorva_tools::ToolContext>(
        qorva_tools::ToolContext::for_call(block.id, call_token));
    context->before_write = settings.tool_context_extra;
    context->session_id = settings.session_id;
    context->asked = asked;
    std::shared_ptr<ChunkForwarder> chunks;
    if (wants_streaming(settings, *tool)) {
        chunks = std::make_shared<ChunkForwarder>(*settings.stream_target, block.id, block.name);
    }

    // A limit function in the settings takes precedence over the category's default.
    const std::chrono::milliseconds limit =
        settings.time_limits ? settings.time_limits(category) : default_time_limit(category);
    // Taken before the task is queued, so the duration includes any wait for a free pool thread.
    const auto started = Clock::now();
    // Everything the task touches is owned by it, so a call answered after its time limit
    // leaves a running tool nothing dangling. The pool thread asks egress questions on behalf
    // of the caller's session.
    auto handle = settings.runtime->spawn_blocking(
        [tool, input, context, chunks,
         session = approvals::EgressSessionScope::current()]() mutable -> ToolRun {
            const approvals::EgressSessionScope scope(session);
            try {
                if (chunks)
                    return tool->execute_streaming_with_context(std::move(input), *context,
                                                                *chunks);
                return tool->execute_with_context(std::move(input), *context);
            } catch (...) {
                // Exceptions are caught inside the task, which keeps their text; otherwise it
                // would depend on what the join error says.
                return Panicked{panic_payload_text(std::current_exception())};
            }
        });

    RunOutcome outcome;
    const bool finished = handle.wait_for(limit);
    outcome.duration =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    // The tool is told to stop but not waited for. counts_toward_circuit keeps its default of
    // true, so a time-out is recorded as a failure of the tool. Viewers of the stream get it as a
    // ToolPanicked event.
    if (!finished) {
        call_token.cancel();
        const std::string seconds = format_limit_seconds(limit);
        detail::write_line(
            err, fmt::format("[tool-timeout] tool={} call_id={} category={} elapsed>{}s",
                             block.name, block.id, qorva_tools::display_name(category), seconds));
        if (settings.stream_target && settings.stream_target->sink) {
            settings.stream_target->sink->emit(qorva_protocol::event::ToolPanicked{
                .msg_id = std::string(settings.stream_target->label),
                .call_id = std::string(block.id),
                .tool_name = std::string(block.name),
                .panic_message = fmt::format("timed out after {}s", seconds)});
        }
        outcome.content = qorva_tools::timed_out_text(block.name, limit);
        outcome.is_error = true;
        return outcome;
    }

    auto joined = handle.join();
    // A task that could not be joined is treated as a panic, so it gets the same log line, event
    // and result text.
    ToolRun run = joined ? std::move(*joined) : ToolRun(Panicked{joined.error().message()});
    if (auto* output = std::get_if<qorva_tools::ToolOutput>(&run)) {
        outcome.content = std::move(output->output);
        outcome.is_error = output->is_error;
        // Only an output whose source is Tool may move the circuit; with another source the flag
        // turns false and execute_single skips the record.
        outcome.counts_toward_circuit = output->error_source == qorva_tools::ErrorSource::Tool;
        outcome.chars_left_out = output->chars_left_out;
        outcome.cut_by = output->cut_by;
        // Asks the turn's token, not the call's. Even an output that arrived without error is
        // marked as an error here, so its side record is dropped and the circuit is left alone.
        if (cancel.is_cancelled()) {
            // The turn was stopped while the tool ran: the model must not take it for a call
            // that never started (and run it again), nor for one that finished.
            outcome.content = stopped_while_running_result(outcome.content);
            outcome.is_error = true;
            outcome.stopped = true;
        }
        return outcome;
    }
    // From here on the tool threw or the join failed. The result counts toward the circuit, since
    // neither counts_toward_circuit nor stopped has been changed.
    const std::string& panic = std::get<Panicked>(run).text;
    detail::write_line(
        err, fmt::format("[tool-panic] tool={} call_id={} panic={}", block.name, block.id, panic));
    if (settings.stream_target && settings.stream_target->sink) {
        settings.stream_target->sink->emit(qorva_protocol::event::ToolPanicked{
            .msg_id = std::string(settings.stream_target->label),
            .call_id = std::string(block.id),
            .tool_name = std::string(block.name),
            .panic_message = std::string(panic)});
    }
    outcome.content = fmt::format("Tool panicked; session continuing. Panic: {}", panic);
    outcome.is_error = true;
    return outcome;
}

// Cuts first, then folds, then encodes, so the cap applies to the raw text and not to the
// compacted form. Text the tool has already cut itself skips the cut here.
std::string shape_result(const CallSettings& settings, const qorva_tools::Tool& tool,
                         const RunOutcome& run, std::size_t cap) {
    const std::string_view text = run.content;
    // Colours and redraws are noise only in a process's terminal output; a file's contents or
    // names reach the model as they are, so that what it hands back matches the disk.
    const auto kind = qorva_tools::output_source_of(tool.name()) ==
                              qorva_tools::OutputSource::ProcessTerminal
                          ? qorva_compact::OutputKind::ProcessTerminal
                          : qorva_compact::OutputKind::Content;
    std::string shaped = qorva_compact::fold_tool_output(
        run.cut_by == qorva_tools::ResultCutBy::Tool ? std::string(text)
                                                     : truncate_tool_result(text, cap, run.chars_left_out),
        settings.compaction_mode, kind);
    if (settings.toon) shaped = qorva_compact::toon_encode(shaped);
    return shaped;
}

} // namespace

// Looks the name up before inserting, so a std::string is built only for a tool's first entry. The
// counter stays at its maximum instead of wrapping round to zero.
void ToolUsageStats::count_call(std::string_view tool) {
    std::lock_guard lock(m_mutex);
    auto entry = m_entries.find(tool);
    if (entry == m_entries.end()) entry = m_entries.emplace(std::string(tool), Entry{}).first;
    if (entry->second.calls != std::numeric_limits<std::uint64_t>::max()) ++entry->second.calls;
}

void ToolUsageStats::add_time(std::string_view tool, std::chrono::nanoseconds elapsed) {
    std::lock_guard lock(m_mutex);
    auto entry = m_entries.find(tool);
    if (entry == m_entries.end()) entry = m_entries.emplace(std::string(tool), Entry{}).first;
    const auto max = std::chrono::nanoseconds::max();
    auto& total = entry->second.total_time;
    // Compares with the room left before adding, because the sum itself could overflow. With 5 ns
    // of room and 10 ns elapsed, the total becomes the maximum.
    total = elapsed > max - total ? max : total + elapsed;
}

// Returns a copy made under the lock, so the caller can walk it while other calls go on counting.
std::map<std::string, ToolUsageStats::Entry, std::less<>> ToolUsageStats::snapshot() const {
    std::lock_guard lock(m_mutex);
    return m_entries;
}

std::chrono::milliseconds default_time_limit(qorva_tools::ToolCategory category) {
    return qorva_tools::category_timeout(category);
}

// Adds the time on whichever path leaves the scope, exceptions included. Without stats it does
// nothing, and a start that is not in the past counts as zero.
ToolRuntimeGuard::~ToolRuntimeGuard() {
    if (m_done || !m_stats) return;
    const auto now = std::chrono::steady_clock::now();
    m_stats->add_time(m_tool, now > m_start ? now - m_start : std::chrono::nanoseconds(0));
    m_done = true;
}

// Returns early, without a post hook, when a hook stops the call or the circuit is open. An
// unknown tool is not such an early return: its error result still reaches the post hook.
SingleCallOutcome execute_single(const CallSettings& settings,
                                 const qorva_types::ToolUseBlock& block,
                                 const qorva_runtime::CancelToken& cancel, const Hooks* hooks, bool asked) {
    std::ostream& err = settings.diagnostics != nullptr ? *settings.diagnostics : std::cerr;
    // A copy, since a hook may replace it. Later steps must use this value, not block.input, or
    // they would see arguments the tool did not run with.
    qorva_json::Value input = block.input;

    // lookup → hook → breaker → run → cap → compact → hook. The lookup comes first so that the
    // hooks know the tool by every name it has (an MCP tool offered under its bare name is
    // also "mcp__<server>__<tool>"); a name no tool has still meets them.
    const auto tool = settings.tools->find(block.name);
    const std::vector<std::string> other_names = tool ? tool->other_names() : std::vector<std::string>{};
    if (hooks != nullptr) {
        auto pre = run_pre_tool_use(*hooks, block.name, input, cancel, other_names);
        // A hook run that fails blocks the call just as an explicit refusal does; the tool does
        // not run when the hooks could not decide.
        if (!pre) return refused(block, "Blocked by hook: " + pre.error().display());
        if (pre->blocked) return refused(block, "Blocked by hook: " + *pre->blocked);
        route_hook_lines(*pre, err);
        if (pre->modified_input) input = std::move(*pre->modified_input);
    }

    SingleCallOutcome outcome;
    std::string content;
    // Starts as true so that the unknown-tool branch yields an error result without setting it; a
    // real run overwrites it.
    bool is_error = true;
    if (!tool) {
        content = fmt::format("Unknown tool: {}", block.name);
    } else {
        const std::size_t cap = tool->max_result_size();
        // Asked after the hooks, because the category, and with it the time limit, can depend on
        // the modified input.
        const qorva_tools::ToolCategory category = tool->category_for(input);
        // Checked before counting, so a call refused here adds neither a use nor a new failure to
        // the records.
        if (settings.tools->is_circuit_open(block.name)) {
            return refused(block, fmt::format("Tool '{}' circuit open: too many recent failures, "
                                              "try again later",
                                              block.name));
        }
        const auto started = Clock::now();
        if (settings.usage_stats) settings.usage_stats->count_call(block.name);
        // Lives until the end of this branch, so the recorded time also covers shaping the result
        // and can exceed run.duration.
        const ToolRuntimeGuard runtime_guard(block.name, started, settings.usage_stats);

        RunOutcome run = run_tool(settings, tool, block, input, category, cancel, err, asked);
        outcome.duration = run.duration;
        is_error = run.is_error;
        // An input error, or a call the user stopped, says nothing about the tool's health.
        if (run.counts_toward_circuit && !run.stopped)
            settings.tools->record_result(block.name, is_error ? qorva_tools::CallOutcome::Failed
                                                               : qorva_tools::CallOutcome::Succeeded);
        // A side record is taken only from a successful run, and from the input as the hooks left
        // it.
        if (!is_error) outcome.side_record = tool->context_override(input);
        // The hint is added before shaping, so it goes through the same steps as the tool's own
        // text.
        if (is_error && tool->is_deferred()) {
            run.content = required_fields_hint(run.content, tool->input_schema(), input);
        }
        content = shape_result(settings, *tool, run, cap);
    }

    if (hooks != nullptr) {
        // The hook sees the shaped text, the same content the model receives, not the raw output.
        outcome.hook_report = run_post_tool_use(*hooks, block.name, block.id, input, content,
                                                is_error, cancel, other_names);
        route_hook_lines(outcome.hook_report, err);
    }
    outcome.result = result_block(block, std::move(content), is_error);
    return outcome;
}

// Output of whitespace alone counts as none. Otherwise the original text is kept untrimmed below
// the notice.
std::string stopped_while_running_result(std::string_view output) {
    if (qorva_base::trim(output).empty())
        return fmt::format("{} It produced no output.", stopped_while_running_text);
    return fmt::format("{}\nOutput before the stop:\n{}", stopped_while_running_text, output);
}

std::string truncate_tool_result(std::string_view text, std::size_t cap,
                                 std::uint64_t chars_left_out) {
    return qorva_tools::cut_result(text, cap, chars_left_out);
}

// Returns the text unchanged unless the schema lists required names that the input lacks. With
// "path" and "mode" required and only "path" given, the hint names "mode". An input that is not an
// object lacks every listed name.
std::string required_fields_hint(std::string_view text, const qorva_json::Value& schema,
                                 const qorva_json::Value& input) {
    if (!schema.is_object()) return std::string(text);
    const auto required = schema.find("required");
    if (required == schema.end() || !required->is_array()) return std::string(text);
    std::string missing;
    for (const auto& name : *required) {
        if (!name.is_string()) continue;
        const auto& key = name.get_ref<const std::string&>();
        // Only presence is tested: a field given as null counts as supplied.
        if (input.is_object() && input.contains(key)) continue;
        if (!missing.empty()) missing += ", ";
        missing += key;
    }
    if (missing.empty()) return std::string(text);
    return fmt::format("{}\n\nThis tool's full schema was not loaded \u2014 required field(s) "
                       "missing: {}. Check the tool's parameter list and retry with all required "
                       "fields.",
                       text, missing);
}

// Rethrows the exception to find its type, since an exception_ptr cannot be inspected directly. An
// empty pointer is answered first because rethrowing it is undefined.
std::string panic_payload_text(const std::exception_ptr& payload) {
    if (!payload) return "<non-string panic payload>";
    try {
        std::rethrow_exception(payload);
    } catch (const std::exception& error) {
        return error.what();
    } catch (const std::string& text) {
        return text;
    } catch (const char* text) {
        // A thrown null pointer must be caught here, as a std::string cannot be built from it.
        return text != nullptr ? std::string(text) : std::string("<non-string panic payload>");
    } catch (...) {
        return "<non-string panic payload>";
    }
}

std::string format_limit_seconds(std::chrono::milliseconds limit) {
    return qorva_tools::limit_seconds_text(limit);
}

} // namespace qorva_agent::orchestration
