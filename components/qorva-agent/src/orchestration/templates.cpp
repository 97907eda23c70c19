/*
 * Builds orchestration graphs out of agent names: a fan-out with a join, a consensus with a judge,
 * a pipeline, a critique loop and a single node. The graph is constructed with the id of its first
 * node, and nodes are added before the edges that connect them. Builders that take a list return
 * an error when it is empty; the other two always return a graph.
 */
#include <qorva_agent/orchestration/templates.hpp>

namespace qorva_agent::orchestration {

// Agent names serve as node ids. For agents a and b the edges are root to a, root to b, a to join,
// b to join, and `mode` is handed to the join node.
std::expected<OrchestrationGraph, TemplateError>
parallel_fanout(const std::vector<std::string>& agents, JoinMode mode) {
    if (agents.empty())
        return std::unexpected(TemplateError("parallel_fanout requires \u22651 agent"));
    OrchestrationGraph graph{std::string(fan_root_id)};
    graph.add_node(std::string(fan_root_id), NodeKind{NodeKind::Root{}});
    for (const auto& agent : agents)
        graph.add_node(agent, InputSpec::state());
    graph.add_node(std::string(fan_join_id), NodeKind{NodeKind::Join{mode}});
    // All fan-out edges first, then all fan-in edges: the executor examines edges in this order.
    for (const auto& agent : agents)
        graph.add_edge(std::string(fan_root_id), agent, EdgeCondition::always());
    for (const auto& agent : agents)
        graph.add_edge(agent, std::string(fan_join_id), EdgeCondition::always());
    return graph;
}

// Three proposers give six nodes (root, proposers, join, judge) and seven edges: three out of the
// root, three into the join and one from the join to the judge. The judge therefore comes after
// the join, not beside the proposers.
std::expected<OrchestrationGraph, TemplateError>
consensus(const std::vector<std::string>& proposers, const std::string& judge) {
    if (proposers.empty())
        return std::unexpected(TemplateError("consensus requires \u22651 proposer"));
    OrchestrationGraph graph{std::string(consensus_root_id)};
    graph.add_node(std::string(consensus_root_id), NodeKind{NodeKind::Root{}});
    for (const auto& proposer : proposers)
        graph.add_node(proposer, InputSpec::state());
    graph.add_node(std::string(consensus_join_id), NodeKind{NodeKind::Join{JoinMode::Merge}});
    graph.add_node(judge, InputSpec::state());
    for (const auto& proposer : proposers)
        graph.add_edge(std::string(consensus_root_id), proposer, EdgeCondition::always());
    for (const auto& proposer : proposers)
        graph.add_edge(proposer, std::string(consensus_join_id), EdgeCondition::always());
    graph.add_edge(std::string(consensus_join_id), judge, EdgeCondition::always());
    // Sets the "vote" key to appending, so that more than one proposer can contribute to it.
    graph.reducers["vote"] = Reducer::Append;
    return graph;
}

std::expected<OrchestrationGraph, TemplateError>
sequential_pipeline(const std::vector<std::pair<std::string, InputSpec>>& steps) {
    if (steps.empty())
        return std::unexpected(TemplateError("sequential_pipeline requires \u22651 step"));
    // The check for an empty list must come first, since front() on an empty vector is undefined.
    OrchestrationGraph graph{steps.front().first};
    for (const auto& [name, input] : steps)
        graph.add_node(name, input);
    // Starts at 1 to link each step with the one before it: three steps give two edges, a single
    // step gives none.
    for (std::size_t i = 1; i < steps.size(); ++i) {
        graph.add_edge(steps[i - 1].first, steps[i].first, EdgeCondition::always());
    }
    return graph;
}

// The graph has one node and no edges: doer and critic are steps in the body of the loop, in that
// order. The loop's end condition is `good_enough` being true, with max_passes as the limit on
// iterations.
OrchestrationGraph template_self_critique(const std::string& doer, const std::string& critic,
                                          std::uint64_t max_passes) {
    OrchestrationGraph graph{std::string(critique_loop_id)};
    NodeKind::Loop loop;
    loop.body = {LoopStep{doer, InputSpec::state()}, LoopStep{critic, InputSpec::state()}};
    loop.until = Predicate::equals("good_enough", true);
    loop.max_iterations = max_passes;
    graph.add_node(std::string(critique_loop_id), NodeKind{std::move(loop)});
    return graph;
}

OrchestrationGraph template_direct(const std::string& agent, InputSpec input) {
    OrchestrationGraph graph{agent};
    graph.add_node(agent, std::move(input));
    return graph;
}

} // namespace qorva_agent::orchestration
