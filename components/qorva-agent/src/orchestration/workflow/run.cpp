/*
 * Builds the errors a workflow run can end with and turns them into readable messages. Each
 * factory picks a Kind and fills just the members that kind needs; display() switches on the Kind
 * and reads the same members back. The id, text and number members are shared between kinds and
 * change meaning with them, so a factory and its case in display() have to be changed together.
 * Partial run results are not set by these factories; the runner attaches them afterwards.
 */
#include <qorva_agent/orchestration/workflow/run.hpp>

#include <fmt/format.h>

namespace qorva_agent::orchestration::workflow {

WorkflowRunError WorkflowRunError::entry_node_missing(std::string id) {
    WorkflowRunError e(Kind::EntryNodeMissing);
    e.m_id = std::move(id);
    return e;
}
WorkflowRunError WorkflowRunError::edge_node_missing(std::string id) {
    WorkflowRunError e(Kind::EdgeNodeMissing);
    e.m_id = std::move(id);
    return e;
}
WorkflowRunError WorkflowRunError::cycle_or_unreachable(std::vector<std::string> ids) {
    WorkflowRunError e(Kind::CycleOrUnreachable);
    e.m_ids = std::move(ids);
    return e;
}
WorkflowRunError WorkflowRunError::missing_prompt(std::string id) {
    WorkflowRunError e(Kind::MissingPrompt);
    e.m_id = std::move(id);
    return e;
}
// m_id carries a stage label here, not always a plain node id: a loop step passes a combined label
// such as `loop1:writer`, which display() prints unchanged.
WorkflowRunError WorkflowRunError::stage_failed(std::string stage, std::string error) {
    WorkflowRunError e(Kind::StageFailed);
    e.m_id = std::move(stage);
    e.m_error = std::move(error);
    return e;
}
// m_n holds the attempt count for this kind, while budget_exceeded() uses the same member for a
// dispatch number.
WorkflowRunError WorkflowRunError::schema_validation_failed(std::string stage, std::string error,
                                                            std::uint64_t attempts) {
    WorkflowRunError e(Kind::SchemaValidationFailed);
    e.m_id = std::move(stage);
    e.m_error = std::move(error);
    e.m_n = attempts;
    return e;
}
WorkflowRunError WorkflowRunError::node_not_in_graph(std::string id) {
    WorkflowRunError e(Kind::NodeNotInGraph);
    e.m_id = std::move(id);
    return e;
}
WorkflowRunError WorkflowRunError::budget_exceeded(std::uint64_t n, std::uint64_t limit) {
    WorkflowRunError e(Kind::BudgetExceeded);
    e.m_n = n;
    e.m_limit = limit;
    return e;
}
WorkflowRunError WorkflowRunError::cancelled() { return WorkflowRunError(Kind::Cancelled); }

std::string WorkflowRunError::display() const {
    switch (m_kind) {
    case Kind::EntryNodeMissing: return fmt::format("unknown entry node `{}`", m_id);
    case Kind::EdgeNodeMissing: return fmt::format("edge targets unknown node `{}`", m_id);
    // Prints the ids as a quoted list and puts a backslash before quotes and backslashes, so an id
    // containing them cannot be mistaken for two entries. The ids a and b"c come out as ["a",
    // "b\"c"].
    case Kind::CycleOrUnreachable: {
        std::string list = "[";
        for (std::size_t i = 0; i < m_ids.size(); ++i) {
            if (i > 0) list += ", ";
            list += '"';
            for (const char c : m_ids[i]) {
                if (c == '"' || c == '\\') list += '\\';
                list += c;
            }
            list += '"';
        }
        list += ']';
        return "graph has a cycle or unreachable nodes: " + list;
    }
    case Kind::MissingPrompt: return fmt::format("agent node `{}` has no prompt in the workflow plan", m_id);
    case Kind::StageFailed: return fmt::format("stage `{}` failed: {}", m_id, m_error);
    case Kind::SchemaValidationFailed:
        return fmt::format("stage `{}` output failed schema validation after {} attempts: {}", m_id, m_n, m_error);
    case Kind::NodeNotInGraph: return fmt::format("internal: dispatched node `{}` is not present in the graph", m_id);
    case Kind::BudgetExceeded:
        return fmt::format("workflow dispatch budget exceeded: would dispatch sub-agent #{} (limit {})", m_n, m_limit);
    case Kind::Cancelled: return "workflow run cancelled";
    }
    // Reached only when m_kind holds a value outside the cases above, since each case returns.
    return {};
}

} // namespace qorva_agent::orchestration::workflow
