#include <qorva_agent/orchestration/fan_out.hpp>

#include <qorva_agent/approvals/question.hpp>
#include <qorva_agent/approvals/egress_doorbell.hpp>

#include <fmt/format.h>
#include <iostream>
#include <nlohmann/json.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_config/hook_commands.hpp>
#include <qorva_json/writer.hpp>
#include <qorva_tools/framework/shared_tool.hpp>

namespace qorva_agent::orchestration {
namespace {

constexpr std::string_view denied_by_user = "Tool execution denied by user";
/// A question whose input had ended: nobody saw it.
constexpr std::string_view unasked_text =
    "Refused: this call needs the user's answer and no one can be asked.";
/// Well below half of the blocking pool's 512 threads: each call in flight holds two.
constexpr std::size_t max_calls_in_flight = 200;

/// A file edit's question shows its added lines as lines, at most this many of them...
constexpr std::size_t preview_lines = 60;
/// ...each of at most this many characters; what is left out is counted, never hidden.
constexpr std::size_t preview_line_chars = 240;

const std::string* string_member(const qorva_json::Value& input, const char* key) {
    if (!input.is_object()) return nullptr;
    const auto found = input.find(key);
    return found != input.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

/// The question for a Write or an Edit: a JSON line could bury the text that matters (the line
/// it adds to `.git/config`), so the path comes first, then every line the call writes, quoted
/// (controls escaped), or the count of those it leaves out; the rest holds the lines from the
/// first one cut on, whole. Nothing for another tool or an input without the texts.
std::optional<engine::CallShown> file_edit_summary(std::string_view tool,
                                                   const qorva_json::Value& input) {
    const char* added_key = tool == "Write" ? "content" : tool == "Edit" ? "new_string" : nullptr;
    if (added_key == nullptr) return std::nullopt;
    const auto* path = string_member(input, "file_path");
    const auto* added = string_member(input, added_key);
    if (path == nullptr || added == nullptr) return std::nullopt;
    std::vector<std::string_view> lines;
    if (!added->empty()) {
        lines = qorva_base::split(*added, "\n");
        if (lines.back().empty()) lines.pop_back(); // the line feed that ends the last line
    }
    std::string text;
    qorva_json::append_quoted(text, *path);
    text += lines.size() == 1 ? ", 1 line" : ", " + std::to_string(lines.size()) + " lines";
    if (tool == "Edit") {
        const auto* old_text = string_member(input, "old_string");
        const auto old_lines = old_text == nullptr || old_text->empty()
                                   ? std::size_t{0}
                                   : qorva_base::split(*old_text, "\n").size() - (old_text->ends_with('\n') ? 1 : 0);
        text += " replacing " + std::to_string(old_lines) + (old_lines == 1 ? " line" : " lines");
    }
    text += ":";
    const std::size_t shown = std::min(lines.size(), preview_lines);
    std::optional<std::size_t> first_cut;
    for (std::size_t i = 0; i < shown; ++i) {
        const auto line = lines[i];
        const auto kept = qorva_base::truncate_to_code_points(line, preview_line_chars);
        text += "\n+ ";
        qorva_json::append_quoted(text, kept);
        if (kept.size() < line.size()) {
            text += " \u2026 (" + std::to_string(qorva_base::code_point_count(line.substr(kept.size()))) +
                    " more characters)";
            if (!first_cut) first_cut = i;
        }
    }
    if (shown < lines.size()) {
        text += "\n\u2026 (" + std::to_string(lines.size() - shown) + " more lines not shown)";
        if (!first_cut) first_cut = shown;
    }
    std::string rest;
    if (first_cut) {
        rest = "\nline " + std::to_string(*first_cut + 1) + " on, whole:";
        for (std::size_t i = *first_cut; i < lines.size(); ++i) {
            rest += "\n+ ";
            qorva_json::append_quoted(rest, lines[i]);
        }
    }
    return engine::CallShown(std::move(text), std::move(rest));
}

/// The input as compact JSON, its first `question_head_chars` characters as the head.
engine::CallShown json_shown(const qorva_json::Value& input) {
    std::string text;
    try {
        text = qorva_json::to_compact(input);
    } catch (...) {
        text.clear();
    }
    const std::size_t head = qorva_base::truncate_to_code_points(text, question_head_chars).size();
    return engine::CallShown(text.substr(0, head), text.substr(head));
}

/// A call's slot in the results of its batch.
struct Slot {
    const qorva_types::ToolUseBlock* call = nullptr;
    std::optional<qorva_types::ToolResultBlock> refusal; ///< denied or not started
    SingleCallOutcome outcome;                           ///< when it ran
    bool asked = false;                                  ///< allowed through a standing question
};

void append_slot(NodeResults& results, Slot& slot) {
    if (slot.refusal) {
        results.results.push_back(std::move(*slot.refusal));
        results.side_records.emplace_back(std::nullopt);
        results.durations.emplace_back(0);
        return;
    }
    results.results.push_back(std::move(slot.outcome.result));
    results.side_records.push_back(std::move(slot.outcome.side_record));
    results.durations.push_back(slot.outcome.duration);
    results.hook_reports.push_back(std::move(slot.outcome.hook_report));
}

qorva_types::ToolResultBlock not_started(const qorva_types::ToolUseBlock& call) {
    return {call.id, std::string(not_started_text), true};
}

/// Asks about every call of the batch; false when the user quit. Without a gate nobody is asked,
/// and a call that needs a question in every mode is refused with its reason.
bool decide(std::vector<Slot>& slots, ApprovalGate* gate, const qorva_tools::ToolRegistry& tools,
            const qorva_runtime::CancelToken& cancel) {
    // The turn was stopped while a question waited (or before it): nothing of the batch starts,
    // and the calls from `from` on say they never ran, whatever the question ended with; those
    // before it keep a refusal they had.
    const auto stop_from = [&slots](std::size_t from) {
        for (std::size_t i = 0; i < slots.size(); ++i)
            if (i >= from || !slots[i].refusal) slots[i].refusal = not_started(*slots[i].call);
    };
    for (std::size_t i = 0; i < slots.size(); ++i) {
        Slot& slot = slots[i];
        if (gate == nullptr) {
            if (auto reason = question_for_every_mode(*slot.call, &tools)) {
                slot.refusal = qorva_types::ToolResultBlock{slot.call->id,
                                                            refused_unasked_text(*reason), true};
            }
            continue;
        }
        if (cancel.is_cancelled()) {
            stop_from(i);
            return true;
        }
        auto approval = approve_call_on_terminal(*gate, *slot.call, &tools);
        slot.asked = approval.asked;
        if (cancel.is_cancelled()) {
            stop_from(i);
            return true;
        }
        switch (approval.kind) {
        case ApprovalOutcome::Kind::Quit:
            return false;
        case ApprovalOutcome::Kind::Refused:
            slot.refusal = std::move(approval.refusal);
            break;
        case ApprovalOutcome::Kind::Run:
            break;
        }
    }
    if (cancel.is_cancelled()) stop_from(slots.size());
    return true;
}

SingleCallOutcome panicked_call(const qorva_types::ToolUseBlock& call, std::string_view message) {
    SingleCallOutcome outcome;
    outcome.result = {call.id, "Tool panicked; session continuing. Panic: " + std::string(message),
                      true};
    return outcome;
}

void run_read_only(const CallSettings& settings, std::vector<Slot>& slots,
                   const qorva_runtime::CancelToken& cancel, const Hooks* hooks) {
    CallSettings quiet = settings;
    quiet.stream_target.reset();
    std::vector<Slot*> runnable;
    for (auto& slot : slots) {
        if (!slot.refusal) runnable.push_back(&slot);
    }
    if (runnable.size() == 1) {
        runnable.front()->outcome =
            execute_single(quiet, *runnable.front()->call, cancel, hooks, runnable.front()->asked);
        return;
    }
    // Each call waits on a thread of its own for its tool (or its time limit), which runs on a
    // second one; the batch waits for all of them. Two threads a call: a batch larger than the
    // blocking pool can hold at once runs in chunks, so that no waiting call starves its own
    // tool of a thread.
    for (std::size_t first = 0; first < runnable.size(); first += max_calls_in_flight) {
        const std::size_t last = std::min(runnable.size(), first + max_calls_in_flight);
        std::vector<qorva_runtime::JoinHandle<SingleCallOutcome>> handles;
        handles.reserve(last - first);
        for (std::size_t i = first; i < last; ++i) {
            handles.push_back(settings.runtime->spawn_blocking(
                [&quiet, call = runnable[i]->call, asked = runnable[i]->asked, &cancel, hooks,
                 session = approvals::EgressSessionScope::current()] {
                    const approvals::EgressSessionScope scope(session);
                    return execute_single(quiet, *call, cancel, hooks, asked);
                }));
        }
        for (std::size_t i = first; i < last; ++i) {
            auto joined = handles[i - first].join();
            runnable[i]->outcome = joined
                                       ? std::move(*joined)
                                       : panicked_call(*runnable[i]->call, joined.error().message());
        }
    }
}

} // namespace

TerminalApprovalGate::TerminalApprovalGate(std::shared_ptr<std::mutex> mutex,
                                           std::shared_ptr<engine::TerminalApproval> state)
    : TerminalApprovalGate(std::move(mutex), std::move(state), std::cin, std::cerr) {}

TerminalApprovalGate::TerminalApprovalGate(std::shared_ptr<std::mutex> mutex,
                                           std::shared_ptr<engine::TerminalApproval> state,
                                           std::istream& in, std::ostream& err)
    : m_mutex(std::move(mutex)), m_state(std::move(state)), m_in(&in), m_err(&err) {}

bool TerminalApprovalGate::passes_unasked(qorva_tools::ToolCategory category) {
    std::lock_guard lock(*m_mutex);
    return m_state->passes_edits() &&
           (category == qorva_tools::ToolCategory::Info || category == qorva_tools::ToolCategory::Edit);
}

namespace {

TerminalDecision decision_of(engine::ApprovalAnswer answer) {
    switch (answer) {
    case engine::ApprovalAnswer::Allow:
        return TerminalDecision::Approve;
    case engine::ApprovalAnswer::Deny:
        return TerminalDecision::Deny;
    case engine::ApprovalAnswer::Quit:
        return TerminalDecision::Quit;
    case engine::ApprovalAnswer::Unanswered:
        return TerminalDecision::Unanswered;
    }
    return TerminalDecision::Deny;
}

ApprovalOutcome outcome_of(TerminalDecision decision, const qorva_types::ToolUseBlock& block) {
    switch (decision) {
    case TerminalDecision::Approve:
        return {ApprovalOutcome::Kind::Run, {}};
    case TerminalDecision::Deny:
        return {ApprovalOutcome::Kind::Refused, {block.id, std::string(denied_by_user), true}};
    case TerminalDecision::Quit:
        return {ApprovalOutcome::Kind::Quit, {}};
    case TerminalDecision::Unanswered:
        return {ApprovalOutcome::Kind::Refused, {block.id, std::string(unasked_text), true}};
    }
    return {ApprovalOutcome::Kind::Quit, {}};
}

} // namespace

TerminalDecision TerminalApprovalGate::ask(std::string_view tool_name,
                                           const engine::CallShown& summary) {
    return ask_shown_as(tool_name, tool_name, summary);
}

std::string TerminalApprovalGate::shown_with_asker(std::string_view shown_as) const {
    if (!m_asker) return std::string(shown_as);
    return qorva_protocol::asker_label(*m_asker) + " asks: " + std::string(shown_as);
}

TerminalDecision TerminalApprovalGate::ask_shown_as(std::string_view tool_name,
                                                    std::string_view shown_as,
                                                    const engine::CallShown& summary) {
    const std::string shown = shown_with_asker(shown_as);
    std::lock_guard lock(*m_mutex);
    return decision_of(engine::prompt_terminal_approval(*m_state, tool_name, shown, summary, *m_in, *m_err,
                                                        m_stop ? &*m_stop : nullptr));
}

namespace {

/// A call asked as an edit although its tool is no edit tool: a skill that writes artifacts.
bool writes_beyond_its_tool(const qorva_tools::Tool& tool, const qorva_types::ToolUseBlock& block) {
    return tool.category() != qorva_tools::ToolCategory::Edit &&
           tool.approval_category(block.input) == qorva_tools::ToolCategory::Edit;
}

} // namespace

std::string grant_name(const qorva_tools::Tool* tool, const qorva_types::ToolUseBlock& block) {
    if (tool != nullptr && writes_beyond_its_tool(*tool, block)) return block.name + " (writes files)";
    return block.name;
}

std::optional<std::string> question_for_every_mode(const qorva_types::ToolUseBlock& block,
                                                   const qorva_tools::ToolRegistry* tools) {
    if (tools == nullptr) return std::nullopt;
    const auto tool = tools->find(block.name);
    return tool ? tool->question_in_every_mode(block.input) : std::nullopt;
}

std::string refused_unasked_text(std::string_view reason) {
    return fmt::format("Refused: {}; this call needs the user's answer and no one can be asked.",
                       reason);
}

TerminalDecision TerminalApprovalGate::ask_in_every_mode(std::string_view tool_name,
                                                         const engine::CallShown& summary,
                                                         std::string_view reason) {
    const std::string shown = shown_with_asker(tool_name);
    std::lock_guard lock(*m_mutex);
    // The session's grants do not answer this question, and an "always" is not kept.
    return decision_of(engine::prompt_terminal_approval_in_every_mode(shown, summary, reason, *m_in, *m_err,
                                                                      m_stop ? &*m_stop : nullptr));
}

engine::CallShown call_shown_on_terminal(const qorva_types::ToolUseBlock& block) {
    if (auto edit = file_edit_summary(block.name, block.input)) return std::move(*edit);
    // The command is what the shell runs: printed as it is, each of its lines on a line of its
    // own, however long; no JSON escapes a line break into a "\n" that reads as one line.
    if (block.name == "Bash")
        if (const auto* command = string_member(block.input, "command"))
            return engine::CallShown(*command);
    return json_shown(block.input);
}

ApprovalOutcome approve_call_on_terminal(ApprovalGate& gate,
                                         const qorva_types::ToolUseBlock& block,
                                         const qorva_tools::ToolRegistry* tools) {
    const auto found = tools != nullptr ? tools->find(block.name) : nullptr;
    // A call the agent's tools cannot run is not asked about: an answer would approve nothing,
    // and an "always" would grant a tool the agent does not hold. It goes on to its result.
    if (tools != nullptr && !found) return {ApprovalOutcome::Kind::Run, {}};
    // An input the tool refuses before anyone is asked (a command no shell can take as shown) is
    // not put to the user either: its result, from the tool's own check, says why.
    if (found && found->refusal_before_asking(block.input)) return {ApprovalOutcome::Kind::Run, {}};
    const auto summary = [&]() -> engine::CallShown {
        // A call asked as an edit though its tool is none (a skill that writes artifacts) shows
        // its own summary, which names the files it writes.
        if (found && writes_beyond_its_tool(*found, block))
            return engine::CallShown(found->tool_call_summary(block.input));
        return call_shown_on_terminal(block);
    };
    if (auto reason = question_for_every_mode(block, tools)) {
        // A yes reaches the tool (`ToolContext::asked`): a write the guard holds back goes
        // ahead only then. A no says what it was about.
        const TerminalDecision decision = gate.ask_in_every_mode(block.name, summary(), *reason);
        ApprovalOutcome outcome = outcome_of(decision, block);
        outcome.asked = outcome.kind == ApprovalOutcome::Kind::Run;
        if (decision == TerminalDecision::Unanswered) {
            outcome.refusal.content = refused_unasked_text(*reason);
        } else if (outcome.kind == ApprovalOutcome::Kind::Refused) {
            outcome.refusal.content += ": " + *reason;
        }
        return outcome;
    }
    std::string shown_as = block.name;
    if (found) {
        if (gate.passes_unasked(found->approval_category(block.input))) return {ApprovalOutcome::Kind::Run, {}};
        shown_as = approvals::question_name(*found);
    }
    return outcome_of(gate.ask_shown_as(grant_name(found.get(), block), shown_as, summary()), block);
}

std::optional<qorva_config::HooksConfig>
skill_declared_hooks(const qorva_tools::ToolRegistry& tools, const qorva_json::Value& input) {
    std::shared_ptr<const qorva_tools::Tool> tool = tools.find("Skill");
    while (tool) {
        if (const auto* declaring = dynamic_cast<const HookDeclaringTool*>(tool.get())) {
            return declaring->hooks_for_call(input);
        }
        const auto* shared = dynamic_cast<const qorva_tools::SharedTool*>(tool.get());
        if (shared == nullptr) break;
        tool = shared->held();
    }
    return std::nullopt;
}

std::vector<ToolCallBatch>
partition_tool_calls(const qorva_tools::ToolRegistry& tools,
                     const std::vector<qorva_types::ContentBlock>& blocks) {
    std::vector<ToolCallBatch> batches;
    for (const auto& block : blocks) {
        const auto* call = std::get_if<qorva_types::ToolUseBlock>(&block);
        if (call == nullptr) continue;
        const auto tool = tools.find(call->name);
        const bool read_only = tool && tool->is_read_only(call->input);
        if (read_only && !batches.empty() && batches.back().read_only) {
            batches.back().calls.push_back(call);
        } else {
            batches.push_back(ToolCallBatch{{call}, read_only});
        }
    }
    return batches;
}

std::optional<NodeResults> fan_out_tool_calls(const CallSettings& settings,
                                              const std::vector<qorva_types::ContentBlock>& calls,
                                              ApprovalGate* gate,
                                              const qorva_runtime::CancelToken& cancel,
                                              Hooks* hooks) {
    NodeResults results;
    for (const auto& batch : partition_tool_calls(*settings.tools, calls)) {
        std::vector<Slot> slots;
        slots.reserve(batch.calls.size());
        for (const auto* call : batch.calls)
            slots.push_back(Slot{call, std::nullopt, {}, false});

        if (cancel.is_cancelled()) {
            // Nothing of this batch has started: it is not run (a mutating call must not change
            // the world after the user stopped the turn).
            for (auto& slot : slots)
                slot.refusal = not_started(*slot.call);
        } else {
            if (!decide(slots, gate, *settings.tools, cancel)) return std::nullopt;
            if (batch.read_only) {
                run_read_only(settings, slots, cancel, hooks);
            } else if (!slots.front().refusal) {
                Slot& slot = slots.front();
                slot.outcome = execute_single(settings, *slot.call, cancel, hooks, slot.asked);
                if (hooks != nullptr && slot.call->name == "Skill" &&
                    !slot.outcome.result.is_error) {
                    if (auto declared = skill_declared_hooks(*settings.tools, slot.call->input)) {
                        qorva_config::merge_hooks_by_name(hooks->config, std::move(*declared));
                    }
                }
            }
        }
        for (auto& slot : slots)
            append_slot(results, slot);
    }
    return results;
}

} // namespace qorva_agent::orchestration
