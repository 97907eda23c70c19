/*
 * Runs a workflow graph in waves until no node is ready. run_weftline counts the unreleased
 * incoming edges of each node, runs the non-agent nodes of a wave inline, hands its agents to
 * dispatch_agent_wave, and then releases the outgoing edges. These steps share one RunRecords,
 * which holds the JSON state, the stage results, the dispatch counter and the first error. State
 * has to be written before edges are released, because edge conditions and later prompts read it.
 * Budget, cancellation and agent errors raised here carry a snapshot of the records.
 */
#include <qorva_agent/orchestration/workflow/runner.hpp>

#include <qorva_agent/orchestration/workflow/fleet.hpp>
#include <qorva_agent/orchestration/workflow/pipeline.hpp>

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace qorva_agent::orchestration::workflow {
namespace {

// Upper bound on top of a loop's own max_iterations: a plan asking for 40 passes gets 16, one
// asking for 3 gets 3.
constexpr std::uint64_t loop_pass_limit = 16;
// Largest wave handed to a single spawn_parallel call; with 11 agents the wave goes through
// dispatch_fanout instead.
constexpr std::size_t parallel_group_limit = 10;

SubAgentRequest request_for(std::string name, std::string prompt) {
    SubAgentRequest request;
    request.name = std::move(name);
    request.prompt = std::move(prompt);
    request.max_turns = sub_agent_max_turns;
    request.max_tokens = sub_agent_max_tokens;
    return request;
}

// The snapshot is taken at the moment of failure, so stages have to be recorded before this call
// to show up in the error.
WorkflowRunError with_partial(WorkflowRunError error, const RunRecords& records) {
    error.set_partial(records.snapshot());
    return error;
}

// Records a stage for a node that has no agent reply of its own: empty text, zero turns, not
// failed.
void plain_line(RunRecords& records, const std::string& id) { records.stages.push_back(StageResult{id, "", 0, false}); }

/// The value a Join node stores: its sources' outputs by the state rule of its id, else its mode.
qorva_json::Value joined_value(const WorkflowPlan& plan, const GraphNode& node, JoinMode mode, const RunRecords& records) {
    // Outputs are collected in the order of the plan's edges, not in the order the sources
    // finished, so First, Last and Overwrite depend on edge order.
    std::vector<qorva_json::Value> gathered;
    for (const auto& edge : plan.graph.edges) {
        if (edge.to != node.id) continue;
        // A source without an entry in the state, such as a branch that was skipped, is left out
        // rather than added as null.
        const auto found = records.state.find(edge.from);
        if (found != records.state.end()) gathered.push_back(*found);
    }
    auto last = [&] { return gathered.empty() ? qorva_json::Value() : gathered.back(); };
    // A reducer registered for this id wins over the node's join mode; the mode is looked at only
    // when there is none.
    if (const auto rule = plan.graph.reducers.find(node.id); rule != plan.graph.reducers.end()) {
        switch (rule->second) {
        case Reducer::Overwrite: return last();
        case Reducer::Sum: {
            // Negative zero is the neutral start for floating-point addition: -0.0 plus -0.0 stays
            // -0.0, while a start of 0.0 would turn it into 0.0. Non-numeric outputs are skipped.
            double sum = -0.0;
            for (const auto& value : gathered) {
                if (value.is_number()) sum += value.get<double>();
            }
            // JSON has no infinity or NaN, so a sum that overflows, such as 1e308 + 1e308, is
            // stored as null.
            return std::isfinite(sum) ? qorva_json::Value(sum) : qorva_json::Value();
        }
        case Reducer::Append: return qorva_json::Value(gathered);
        }
    }
    switch (mode) {
    case JoinMode::Concat:
    case JoinMode::Merge: return qorva_json::Value(gathered);
    // First means the first non-null output, whereas Last takes the final one even if it is null.
    case JoinMode::First:
        for (const auto& value : gathered) {
            if (!value.is_null()) return value;
        }
        return qorva_json::Value();
    case JoinMode::Last: break;
    }
    return last();
}

// Runs the body steps one after another, pass by pass. Each reply goes into the state before the
// next step resolves its input, so steps build on each other. A failed step or an exhausted budget
// ends the loop at once with the earlier steps in the partial result. With max_iterations 0
// nothing is dispatched and the loop still succeeds.
std::expected<void, WorkflowRunError> run_loop(const WorkflowPlan& plan, const GraphNode& node, const NodeKind::Loop& loop,
                                               RunRecords& records, const DispatchContext& context) {
    const std::uint64_t passes = std::min(loop.max_iterations, loop_pass_limit);
    for (std::uint64_t pass = 0; pass < passes; ++pass) {
        for (const auto& step : loop.body) {
            // The slot is reserved before spawning, so a step over the limit is refused without
            // being started.
            const std::uint64_t total = records.counter.reserve(1);
            if (total > dispatch_limit) {
                return std::unexpected(with_partial(WorkflowRunError::budget_exceeded(total, dispatch_limit), records));
            }
            // A step whose agent has no prompt in the plan uses the agent name as its prompt.
            const auto prompt = plan.prompts.find(step.agent);
            std::string text = build_prompt(prompt != plan.prompts.end() ? std::string_view(prompt->second)
                                                                         : std::string_view(step.agent),
                                            step.input.resolve(records.state));
            auto reply = context.spawner.spawn_sub_agent(request_for(step.agent, std::move(text)), context.cancel);
            if (reply.failed) {
                return std::unexpected(with_partial(
                    WorkflowRunError::stage_failed(fmt::format("{}:{}", node.id, step.agent), reply.text), records));
            }
            // Keyed by agent name, not by loop id, so a later pass replaces the output of the
            // earlier one.
            records.state[step.agent] = reply.text;
            records.stages.push_back(
                StageResult{fmt::format("{}:{}", node.id, step.agent), reply.text, reply.turns, false, reply.stopped});
        }
        // Tested after a complete pass, so the body runs at least once when passes is above zero,
        // even if the condition already held at the start.
        if (loop.until.matches(records.state)) break;
    }
    return {};
}

} // namespace

// Without a prompt the node id itself is the whole request and no input is added. With one, an
// Agent node contributes its resolved input and another kind of node the entire state.
std::string agent_request_text(const WorkflowPlan& plan, const GraphNode& node, const qorva_json::Value& state) {
    const auto prompt = plan.prompts.find(node.id);
    if (prompt == plan.prompts.end()) return node.id;
    const auto* agent = std::get_if<NodeKind::Agent>(&node.kind.value);
    const qorva_json::Value input = agent != nullptr ? agent->input.resolve(state) : qorva_json::Value(state);
    return build_prompt(prompt->second, input);
}

// Dispatches one wave of agents and records their answers. An error is returned only when the wave
// does not fit the budget; agent and schema failures go into records.first_error, which the caller
// must check after a successful return.
std::expected<void, WorkflowRunError> dispatch_agent_wave(const std::vector<std::string>& agents, const WorkflowPlan& plan,
                                                          RunRecords& records, const DispatchContext& context) {
    // The whole wave is reserved in one step, so it either fits the budget or none of its agents
    // is started.
    const std::uint64_t total = records.counter.reserve(agents.size());
    if (total > dispatch_limit) {
        return std::unexpected(with_partial(WorkflowRunError::budget_exceeded(total, dispatch_limit), records));
    }
    auto request_text = [&](const std::string& id) {
        const auto found = records.nodes.find(id);
        return found != records.nodes.end() ? agent_request_text(plan, *found->second, records.state) : id;
    };
    std::vector<std::pair<std::string, SubAgentRequest>> pairs;
    pairs.reserve(agents.size());
    // All requests are built before any agent runs, so agents of one wave do not see each other's
    // output in their first prompt.
    for (const auto& id : agents) pairs.emplace_back(id, request_for(id, request_text(id)));

    std::vector<std::pair<std::string, SubAgentResult>> answers;
    if (pairs.size() == 1) {
        auto answer = context.spawner.spawn_sub_agent(pairs.front().second, context.cancel);
        answers.emplace_back(pairs.front().first, std::move(answer));
    } else if (pairs.size() <= parallel_group_limit) {
        std::vector<SubAgentRequest> requests;
        for (const auto& pair : pairs) requests.push_back(pair.second);
        auto results = context.spawner.spawn_parallel(std::move(requests), context.cancel);
        // The smaller size bounds the index, as results are matched to ids by position and may be
        // fewer than the requests.
        for (std::size_t i = 0; i < std::min(results.size(), pairs.size()); ++i) {
            answers.emplace_back(pairs[i].first, std::move(results[i]));
        }
    } else {
        answers = dispatch_fanout(std::move(pairs), context);
    }

    // A failure does not stop this loop. The remaining answers are still recorded, so the partial
    // result covers the whole wave, and only the first error is kept.
    for (auto& [id, answer] : answers) {
        if (answer.failed) {
            records.stages.push_back(StageResult{id, answer.text, answer.turns, true});
            if (!records.first_error) records.first_error = WorkflowRunError::stage_failed(id, answer.text);
            continue;
        }
        const auto schema_name = plan.schema_names.find(id);
        // Stays null when the agent has no schema name or the name is not among the plan's
        // schemas; the reply is then stored as a plain JSON string.
        const SchemaNode* schema = nullptr;
        if (schema_name != plan.schema_names.end()) {
            const auto found = plan.schemas.find(schema_name->second);
            if (found != plan.schemas.end()) schema = &found->second;
        }
        qorva_json::Value value;
        std::optional<WorkflowRunError> failure;
        if (schema == nullptr) {
            value = answer.text;
        } else {
            // Checks the first answer and up to two retries. If all three are invalid, attempt
            // goes 0, 1, 2 and the error reports 3 attempts.
            for (std::uint64_t attempt = 0;; ++attempt) {
                auto checked = check_json_text_against_schema(answer.text, *schema);
                if (checked) {
                    value = std::move(*checked);
                    break;
                }
                const std::string error = checked.error().display();
                if (attempt == 2) {
                    failure = WorkflowRunError::schema_validation_failed(id, error, 3);
                    break;
                }
                // A retry is a dispatch of its own and counts against the same limit as the wave.
                const std::uint64_t retry_total = records.counter.reserve(1);
                if (retry_total > dispatch_limit) {
                    failure = WorkflowRunError::budget_exceeded(retry_total, dispatch_limit);
                    break;
                }
                // The prompt is rebuilt from the current state, which by now may hold outputs of
                // agents handled earlier in this loop, and the validation error is appended.
                std::string text = request_text(id) + "\n\n" + schema_retry_sentence(error);
                auto retry = context.spawner.spawn_sub_agent(request_for(id, std::move(text)), context.cancel);
                if (retry.failed) {
                    // The count covers the answers that were checked, not the retry that failed to
                    // run: if the first retry fails, it is 1.
                    failure = WorkflowRunError::schema_validation_failed(id, retry.text, attempt + 1);
                    answer = std::move(retry);
                    break;
                }
                answer = std::move(retry);
            }
        }
        if (failure) {
            records.stages.push_back(StageResult{id, answer.text, answer.turns, true});
            if (!records.first_error) records.first_error = std::move(*failure);
            continue;
        }
        // With a schema this stores the parsed JSON value, so later inputs and conditions can
        // reach into its fields, while the stage keeps the raw text of the last answer.
        records.state[id] = std::move(value);
        records.stages.push_back(StageResult{id, answer.text, answer.turns, false, answer.stopped});
        if (records.nodes.contains(id)) {
            records.done.insert(id);
        } else if (!records.first_error) {
            records.first_error = WorkflowRunError::node_not_in_graph(id);
        }
    }
    return {};
}

// A node becomes ready when all its incoming edges are released, but it executes only if at least
// one of those edges came from an active node and its condition held.
std::expected<RunOutput, WorkflowRunError> run_weftline(const WorkflowPlan& plan, qorva_json::Value initial_state,
                                                        const DispatchContext& context) {
    RunRecords records;
    // Stores pointers into the plan, which must therefore outlive the run. For a repeated id the
    // last node wins.
    for (const auto& node : plan.graph.nodes) records.nodes.insert_or_assign(node.id, &node);
    if (!records.nodes.contains(plan.graph.entry)) return std::unexpected(WorkflowRunError::entry_node_missing(plan.graph.entry));
    std::unordered_map<std::string, std::size_t> waiting;
    for (const auto& [id, node] : records.nodes) waiting.emplace(id, 0);
    // Both ends are checked before the counting below, where operator[] would otherwise add an
    // entry for an unknown id.
    for (const auto& edge : plan.graph.edges) {
        if (!records.nodes.contains(edge.to)) return std::unexpected(WorkflowRunError::edge_node_missing(edge.to));
        if (!records.nodes.contains(edge.from)) return std::unexpected(WorkflowRunError::edge_node_missing(edge.from));
    }
    for (const auto& edge : plan.graph.edges) ++waiting[edge.to];
    // Outputs are stored by key, so an initial state that is not an object is replaced by an empty
    // one.
    records.state = initial_state.is_object() ? std::move(initial_state) : qorva_json::Value::object();
    std::unordered_set<std::string> activated;
    // Nodes without incoming edges have nothing to activate them later, so they start out active.
    for (const auto& [id, count] : waiting) {
        if (count == 0) activated.insert(id);
    }

    for (;;) {
        if (context.cancel.is_cancelled()) return std::unexpected(with_partial(WorkflowRunError::cancelled(), records));
        std::vector<std::string> wave;
        for (const auto& [id, count] : waiting) {
            if (count == 0 && !records.done.contains(id)) wave.push_back(id);
        }
        if (wave.empty()) break;
        // The hash map has no fixed iteration order; sorting makes the order of inline nodes and
        // agent requests repeatable.
        std::sort(wave.begin(), wave.end());

        std::vector<std::string> agents;
        for (const auto& id : wave) {
            // An inactive node is marked done without running or leaving a stage, so its edges are
            // still released and a join behind it does not wait forever.
            if (!activated.contains(id)) {
                records.done.insert(id);
                continue;
            }
            const GraphNode& node = *records.nodes.at(id);
            const auto& kind = node.kind.value;
            if (std::holds_alternative<NodeKind::Agent>(kind)) {
                // Agents are held back until the inline nodes of the wave have run, so their
                // prompts can already use what those nodes wrote.
                agents.push_back(id);
            } else if (const auto* gate = std::get_if<NodeKind::Condition>(&kind)) {
                // The key is the same for all Condition nodes, so it holds the result of the gate
                // that ran last.
                records.state["predicate_result"] = gate->predicate.matches(records.state);
                records.done.insert(id);
                plain_line(records, id);
            } else if (const auto* join = std::get_if<NodeKind::Join>(&kind)) {
                records.state[id] = joined_value(plan, node, join->mode, records);
                records.done.insert(id);
                plain_line(records, id);
            } else if (std::holds_alternative<NodeKind::Root>(kind)) {
                if (const auto pipeline = plan.pipelines.find(id); pipeline != plan.pipelines.end()) {
                    if (auto s = run_over_pipeline(id, pipeline->second, records, context, plan.schemas); !s) {
                        return std::unexpected(std::move(s.error()));
                    }
                } else {
                    plain_line(records, id);
                }
                records.done.insert(id);
            } else if (const auto* loop = std::get_if<NodeKind::Loop>(&kind)) {
                if (auto s = run_loop(plan, node, *loop, records, context); !s) return std::unexpected(std::move(s.error()));
                records.done.insert(id);
            } else {
                plain_line(records, id);
                records.done.insert(id);
            }
        }
        if (!agents.empty()) {
            if (auto s = dispatch_agent_wave(agents, plan, records, context); !s) return std::unexpected(std::move(s.error()));
            if (records.first_error) {
                // Cancelling can make running agents fail, so cancellation is reported ahead of
                // the agent error it may have caused.
                if (context.cancel.is_cancelled()) {
                    return std::unexpected(with_partial(WorkflowRunError::cancelled(), records));
                }
                return std::unexpected(with_partial(std::move(*records.first_error), records));
            }
        }
        // Released only after the whole wave has finished, so conditions see the state with all of
        // its outputs. A done node does not enter a later wave, so its edges are counted down
        // once.
        for (const auto& id : wave) {
            if (!records.done.contains(id)) continue;
            const bool source_active = activated.contains(id);
            for (const auto& edge : plan.graph.edges) {
                if (edge.from != id) continue;
                const bool holds = edge.condition.evaluate(records.state);
                auto& count = waiting[edge.to];
                if (count > 0) --count;
                // Releasing and activating are separate. If a gate leads to A and B, both lead to
                // J, and only A's edge holds, B is skipped in the next wave; J still drops from 2
                // to 0 and runs because A activated it.
                if (source_active && holds) activated.insert(edge.to);
            }
        }
    }

    std::vector<std::string> left;
    // Nodes on a cycle never reach zero: with A to B and B to A, both stay at 1 and are listed
    // here, as is anything that depends on them. Skipped nodes count as done and are not listed.
    // The search keeps a repeated id from appearing twice.
    for (const auto& node : plan.graph.nodes) {
        if (!records.done.contains(node.id) && std::find(left.begin(), left.end(), node.id) == left.end()) left.push_back(node.id);
    }
    if (!left.empty()) return std::unexpected(WorkflowRunError::cycle_or_unreachable(std::move(left)));
    return RunOutput{std::move(records.stages), std::move(records.state)};
}

} // namespace qorva_agent::orchestration::workflow
