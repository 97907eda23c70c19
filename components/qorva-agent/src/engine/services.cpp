/*
 * Default behaviour for the services an engine can be given, so that a run works without real
 * ones. The session and skill hooks do nothing, and the orchestration runs all tool calls of a
 * phase as a single node through the executor it is handed. With the unavailable runner as
 * executor, every call is answered with a message saying it did not run.
 */
#include <fmt/format.h>
#include <qorva_agent/engine/services.hpp>

namespace qorva_agent::engine {

void SessionLifecycle::session_end_tasks(const RunEndContext&, std::uint64_t) {}
void SkillRouter::record_outcome(std::string_view, bool) {}

void SessionLifecycle::stage_drafted_skill(const trace::LlmCallTrace&, const SkillStagingContext&,
                                           std::string_view) {}
// Leaves the picked skill in place, whereas SessionEndTasks clears it.
void SessionLifecycle::observe_skill_outcome(std::optional<std::string>&, SkillRouter*, StopReason) {}
void SessionLifecycle::maybe_draft_skill(const auto_skill::SkillDrafter*, std::string_view,
                                         std::optional<std::string>, StopReason, std::uint64_t) {}

std::optional<RequestShape> Orchestration::classify_request_shape(std::string_view) const {
    return std::nullopt;
}

// The input is ignored, so none of its text reaches the result.
std::string Orchestration::redact_for_telemetry(std::string_view) const {
    return {};
}

RoutedTemplate Orchestration::route_template(std::string_view, std::uint8_t) {
    return RoutedTemplate{"tools", RoutedTemplate::source_heuristic, 5};
}

// The template is ignored. Cancellation is checked before the tools start; after that it shows
// only through the executor's error.
GraphOutcome Orchestration::execute_graph(const RoutedTemplate&,
                                          const qorva_runtime::CancelToken& cancel,
                                          ToolPhaseRunner& executor, const ToolPhaseCalls& phase) {
    if (cancel.is_cancelled()) return {GraphOutcome::Kind::Cancelled, {}, std::nullopt};
    auto node = executor.run_node_tools(phase);
    if (!node) {
        // The exact text "cancelled" is the agreement with executors: any other wording is
        // reported as a failure.
        if (node.error() == "cancelled") return {GraphOutcome::Kind::Cancelled, {}, std::nullopt};
        return {GraphOutcome::Kind::Failed, node.error(), std::nullopt};
    }
    return {GraphOutcome::Kind::Completed, {}, std::move(*node)};
}

// Refused calls are still a successful phase, so execute_graph reports Completed. Two calls give
// two results and two empty directives, keeping both lists the same length.
std::expected<ToolPhaseOutcome, std::string>
UnavailableToolPhaseRunner::run_node_tools(const ToolPhaseCalls& phase) {
    ToolPhaseResults results;
    for (const auto& call : phase.calls) {
        results.results.push_back(
            {qorva_types::ToolResultBlock{
                 call.id,
                 fmt::format("No tool executor is installed; tool '{}' did not run.", call.name),
                 true},
             std::chrono::milliseconds(0)});
        results.directives.emplace_back();
    }
    return results;
}

void UnaskedCalls::add(std::string tool_name) {
    std::lock_guard lock(m_mutex);
    m_names.push_back(std::move(tool_name));
}

// Returns a copy made under the lock, so callers can read it while other threads go on adding.
std::vector<std::string> UnaskedCalls::names() const {
    std::lock_guard lock(m_mutex);
    return m_names;
}

} // namespace qorva_agent::engine
