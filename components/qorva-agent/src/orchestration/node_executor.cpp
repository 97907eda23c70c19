#include <qorva_agent/orchestration/node_executor.hpp>

#include <qorva_agent/approvals/question.hpp>

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <qorva_base/log.hpp>
#include <qorva_config/hook_commands.hpp>
#include <qorva_json/writer.hpp>

namespace qorva_agent::orchestration {
namespace {

constexpr std::string_view orchestration_target = "qorva_agent::orchestration";
constexpr std::string_view ask_user_question = "AskUserQuestion";

std::vector<qorva_types::ToolUseBlock>
tool_calls_of(std::vector<qorva_types::ContentBlock> blocks) {
    std::vector<qorva_types::ToolUseBlock> calls;
    for (auto& block : blocks) {
        if (auto* call = std::get_if<qorva_types::ToolUseBlock>(&block))
            calls.push_back(std::move(*call));
    }
    return calls;
}

std::vector<qorva_types::ContentBlock>
as_blocks(const std::vector<qorva_types::ToolUseBlock>& calls) {
    return {calls.begin(), calls.end()};
}

/// A result that no tool produced (a refusal or an answer): no side record, an empty report.
void append_synthesised(NodeResults& results, qorva_types::ToolResultBlock block) {
    results.results.push_back(std::move(block));
    results.side_records.emplace_back(std::nullopt);
    results.hook_reports.emplace_back();
    results.durations.emplace_back(0);
}

void write(const HostApproval& host, const qorva_protocol::ProtocolEvent& event) {
    // A failed write of a tool event changes nothing for the call.
    (void)host.writer->write_event(event);
}

void merge_skill_hooks(Hooks& hooks, const qorva_tools::ToolRegistry& tools,
                       const qorva_types::ToolUseBlock& call) {
    if (auto declared = skill_declared_hooks(tools, call.input)) {
        qorva_config::merge_hooks_by_name(hooks.config, std::move(*declared));
    }
}

NodeRun run_policy_path(std::optional<Hooks> hooks, const ToolNodeConfig& config,
                        const std::vector<qorva_types::ToolUseBlock>& calls) {
    std::vector<std::size_t> allowed_positions;
    std::vector<qorva_types::ContentBlock> allowed;
    std::vector<std::pair<std::size_t, qorva_types::ToolResultBlock>> refused;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (auto verdict = config.policy->check(calls[i].name); verdict) {
            allowed_positions.push_back(i);
            allowed.emplace_back(calls[i]);
        } else {
            refused.emplace_back(
                i, qorva_types::ToolResultBlock{
                       calls[i].id, "Denied by policy: " + verdict.error().display(), true});
        }
    }
    auto ran = fan_out_tool_calls(config.calls, allowed, config.terminal_approver.get(),
                                  config.cancel, hooks ? &*hooks : nullptr);
    if (!ran) return {NodeQuit{}, std::move(hooks)};
    if (ran->results.size() != allowed_positions.size()) {
        QLOG_ERROR(orchestration_target, "merge covers all indices");
        std::abort();
    }

    std::vector<std::optional<qorva_types::ToolResultBlock>> result_slots(calls.size());
    std::vector<std::optional<qorva_tools::ContextOverride>> side_slots(calls.size());
    std::vector<std::chrono::milliseconds> duration_slots(calls.size(),
                                                          std::chrono::milliseconds(0));
    for (std::size_t j = 0; j < allowed_positions.size(); ++j) {
        const std::size_t position = allowed_positions[j];
        result_slots[position] = std::move(ran->results[j]);
        side_slots[position] = std::move(ran->side_records[j]);
        duration_slots[position] = ran->durations[j];
    }
    for (auto& [position, block] : refused)
        result_slots[position] = std::move(block);

    NodeResults merged;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        merged.results.push_back(std::move(*result_slots[i]));
        merged.side_records.push_back(std::move(side_slots[i]));
        merged.durations.push_back(duration_slots[i]);
    }
    merged.hook_reports = std::move(ran->hook_reports);
    return {std::move(merged), std::move(hooks)};
}

/// Whether a call on the host path may run without asking; a call that is asked in every mode
/// (`question_for_every_mode`) never comes here.
bool runs_unasked(const ToolNodeConfig& config, const qorva_types::ToolUseBlock& call, const std::string& grant,
                  std::string_view category, const std::optional<std::string>& command) {
    const HostApproval& host = *config.host;
    if (call.name == ask_user_question) return false;
    if (host.auto_approve) return true;
    if (std::find(config.allow_list.begin(), config.allow_list.end(), grant) != config.allow_list.end()) {
        return true;
    }
    if (host.approvals->is_pre_approved(
            category, command ? std::optional<std::string_view>(*command) : std::nullopt)) {
        return true;
    }
    return host.approvals->is_always_allowed(grant);
}

NodeRun run_host_path(std::optional<Hooks> hooks, const ToolNodeConfig& config,
                      const std::vector<qorva_types::ToolUseBlock>& calls) {
    const HostApproval& host = *config.host;
    const auto& tools = *config.calls.tools;
    NodeResults results;
    for (const auto& call : calls) {
        const auto tool = tools.find(call.name);
        const qorva_tools::ToolCategory category =
            tool ? tool->approval_category(call.input) : qorva_tools::ToolCategory::Exec;
        const std::string summary = tool ? tool->tool_call_summary(call.input) : std::string();
        // A tool from outside the program is asked about under its server or plugin, as the line
        // prompt asks: "mcp look · read({…})".
        const std::string shown = tool ? approvals::question_name(*tool) : call.name;
        const std::string question =
            shown != call.name ? shown + "(" + qorva_json::to_compact(call.input) + ")" : summary;
        // A call that every mode asks about waits for the host's answer, whatever the mode and
        // the remembered answers say.
        const auto standing = question_for_every_mode(call, &tools);
        std::optional<std::string> command;
        if (call.input.is_object()) {
            const auto found = call.input.find("command");
            if (found != call.input.end() && found->is_string())
                command = found->get<std::string>();
        }
        const std::string_view category_name = qorva_tools::serialised_name(category);
        const qorva_protocol::event::ToolRequest request{
            host.msg_id, call.id,
            qorva_protocol::ProtocolToolInfo{call.name, category, call.input, summary}, host.sub_agent};

        bool asked = false;
        // A skill that writes artifacts is not let through by the Skill tool's own grants.
        const std::string grant = grant_name(tool.get(), call);
        // A call whose tool this agent does not hold is not asked about: it cannot run, so an
        // answer would approve nothing. Its result says so. Nor is a call whose tool refuses its
        // input before anyone is asked (a command with a NUL byte, which would run only up to it):
        // the tool's own refusal is its result.
        if (!tool || tool->refusal_before_asking(call.input) ||
            (!standing && runs_unasked(config, call, grant, category_name, command))) {
            write(host, request);
        } else {
            // Registered before the request is written, so an answer the host sends the moment
            // it reads the request finds the call pending.
            auto reply = host.approvals->register_call(call.id, category, grant);
            write(host, request);
            // Every call that waits is announced here, whatever the writer decided by the mode
            // alone (a question of category info in mode auto_edit still waits for its answer);
            // an approval-aware writer drops the repeat of an announcement it made itself.
            write(host, qorva_protocol::event::ApprovalRequired{
                            .call_id = call.id,
                            .resume_token = call.id,
                            .correlation_id = call.id,
                            .reason = std::string(category_name),
                            .context = standing ? question + "\n" + *standing : question,
                            .sub_agent = host.sub_agent});
            auto decision = reply.recv(config.cancel);
            // A denial that came with the run's stop (the host's input ended: every wait is
            // denied and the turn ends) is still reported and recorded.
            if (!decision && decision.error().kind() == qorva_runtime::RecvError::Kind::Cancelled)
                if (auto arrived = reply.try_recv()) decision = std::move(arrived);
            const bool denied =
                decision && std::holds_alternative<qorva_protocol::ApprovalDecision::Denied>(decision->value);
            if (!denied && (config.cancel.is_cancelled() || !decision)) {
                host.approvals->remove(call.id);
                return {NodeQuit{}, std::move(hooks)};
            }
            if (auto* denied =
                    std::get_if<qorva_protocol::ApprovalDecision::Denied>(&decision->value)) {
                write(host,
                      qorva_protocol::event::ToolCancelled{host.msg_id, call.id, denied->reason});
                append_synthesised(results, {call.id,
                                             "Tool denied: " + denied->reason +
                                                 (standing ? ": " + *standing : std::string()),
                                             true});
                continue;
            }
            asked = standing.has_value();
            const auto& approved =
                std::get<qorva_protocol::ApprovalDecision::Approved>(decision->value);
            if (approved.answer) {
                if (call.name == ask_user_question) {
                    write(host,
                          qorva_protocol::event::ToolRunning{host.msg_id, call.id, call.name});
                    append_synthesised(results, {call.id, *approved.answer, false});
                    continue;
                }
                QLOG_WARN(
                    orchestration_target,
                    "ToolApprove.answer received for non-AskUserQuestion tool; ignoring synth "
                    "path and falling through to dispatch",
                    {{"tool", call.name}});
            }
        }

        write(host, qorva_protocol::event::ToolRunning{host.msg_id, call.id, call.name});
        auto outcome = execute_single(config.calls, call, config.cancel, hooks ? &*hooks : nullptr, asked);
        qorva_protocol::event::ToolResult event;
        event.msg_id = host.msg_id;
        event.call_id = call.id;
        event.tool_name = call.name;
        event.status = outcome.result.is_error ? qorva_protocol::ToolResultStatus::Error
                                               : qorva_protocol::ToolResultStatus::Success;
        event.output = outcome.result.content;
        event.output_type = qorva_protocol::ToolOutputType::Text;
        write(host, event);
        if (hooks && call.name == "Skill" && !outcome.result.is_error)
            merge_skill_hooks(*hooks, tools, call);

        results.results.push_back(std::move(outcome.result));
        results.side_records.push_back(std::move(outcome.side_record));
        results.hook_reports.push_back(std::move(outcome.hook_report));
        results.durations.push_back(outcome.duration);
    }
    return {std::move(results), std::move(hooks)};
}

} // namespace

NodeRun run_node_tools(std::optional<Hooks> hooks, const ToolNodeConfig& config,
                       std::vector<qorva_types::ContentBlock> blocks) {
    const auto calls = tool_calls_of(std::move(blocks));
    if (config.policy) return run_policy_path(std::move(hooks), config, calls);
    if (config.host) return run_host_path(std::move(hooks), config, calls);
    auto ran = fan_out_tool_calls(config.calls, as_blocks(calls), config.terminal_approver.get(),
                                  config.cancel, hooks ? &*hooks : nullptr);
    if (!ran) return {NodeQuit{}, std::move(hooks)};
    return {std::move(*ran), std::move(hooks)};
}

qorva_json::Value quit_node_value() {
    qorva_json::Value value = qorva_json::Value::object();
    value["error"] = "ExecutionControl::Quit";
    return value;
}

ToolNodeExecutor::ToolNodeExecutor(ToolNodeConfig config,
                                   std::vector<qorva_types::ContentBlock> calls,
                                   std::optional<Hooks> hooks)
    : m_config(std::move(config)), m_calls(std::move(calls)), m_hooks(std::move(hooks)) {}

std::expected<qorva_json::Value, std::string>
ToolNodeExecutor::execute(std::string_view /*agent*/, qorva_json::Value /*input*/) {
    std::lock_guard lock(m_mutex);
    if (m_ran) return qorva_json::Value::object();
    m_ran = true;
    auto run =
        run_node_tools(std::exchange(m_hooks, std::nullopt), m_config, std::exchange(m_calls, {}));
    m_hooks = std::move(run.hooks);
    const bool quit = std::holds_alternative<NodeQuit>(run.outcome);
    m_outcome = std::move(run.outcome);
    return quit ? quit_node_value() : qorva_json::Value::object();
}

std::optional<NodeToolOutcome> ToolNodeExecutor::take_outcome() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_outcome, std::nullopt);
}

std::optional<Hooks> ToolNodeExecutor::take_hooks() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_hooks, std::nullopt);
}

} // namespace qorva_agent::orchestration
