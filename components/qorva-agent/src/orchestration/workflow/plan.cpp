/*
 * Compiles a workflow document into a plan: a graph of nodes and edges, plus prompts, schemas and
 * list pipelines looked up by id. compile_workflow first indexes the specs, then compiles the
 * schemas, then lets Lowering walk phases and steps in document order, validating and adding nodes
 * in the same pass. The first error ends the work and the half-built plan is dropped. The walk
 * depends on order: ids become known as they are met, and each step is linked to the ends of the
 * step before it.
 */
#include <qorva_agent/orchestration/workflow/plan.hpp>

#include <optional>
#include <unordered_set>

namespace qorva_agent::orchestration::workflow {
namespace {

/// The one pass of validation and lowering.
class Lowering {
public:
    Lowering(const Workflow& workflow, WorkflowPlan& plan) : m_workflow(workflow), m_plan(plan) {}

    std::optional<WorkflowError> run() {
        if (m_workflow.phases.empty()) return WorkflowError::no_phases(m_workflow.meta.name);
        for (const auto& phase : m_workflow.phases) {
            if (phase.steps.empty()) return WorkflowError::empty_phase(phase.title);
            m_title = &phase.title;
            // The frontier is not reset between phases, so the first step of a phase is linked to
            // the last step of the phase before it, and phases run one after another.
            for (const auto& step : phase.steps) {
                auto failed = std::visit([&](const auto& s) { return lower(s); }, step.value);
                if (failed) return failed;
            }
        }
        m_plan.graph.entry = m_entry.value_or(std::string());
        return std::nullopt;
    }

private:
    // Records an id as well as checking it: the insert fails when the id is already there. Steps,
    // stages and branches share one set, so an id can't be used twice anywhere in the workflow.
    std::optional<WorkflowError> declare(const std::string& id) {
        if (id.starts_with(reserved_id_prefix)) return WorkflowError::reserved_prefix(id, std::string(reserved_id_prefix));
        if (id.empty()) return WorkflowError::empty_agent_name(*m_title);
        if (!m_declared.insert(id).second) return WorkflowError::duplicate_id(id);
        return std::nullopt;
    }

    std::optional<WorkflowError> check_schema(const AgentSpec& spec) const {
        if (spec.schema && !m_workflow.schemas.contains(*spec.schema)) {
            return WorkflowError::undeclared_schema(spec.id, *spec.schema);
        }
        return std::nullopt;
    }

    std::optional<WorkflowError> check(const AgentSpec& spec) const {
        if (auto failed = check_schema(spec)) return failed;
        // The input must equal an id that has already been declared, so a reference to a step
        // further down is refused as dangling.
        if (spec.input && !m_declared.contains(*spec.input)) return WorkflowError::dangling_reference(spec.id, *spec.input);
        return std::nullopt;
    }

    // Links every open end to `id` and then empties the frontier. The caller has to set the new
    // frontier afterwards, or the next step would get no incoming edge. The first id to come
    // through here becomes the entry of the graph.
    void connect(const std::string& id) {
        if (!m_entry) m_entry = id;
        for (const auto& from : m_frontier) m_plan.graph.add_edge(from, id, EdgeCondition::always());
        m_frontier.clear();
    }

    void agent(const AgentSpec& spec) {
        m_plan.graph.add_node(spec.id, spec.input ? InputSpec::path(*spec.input) : InputSpec::state());
    }

    std::optional<WorkflowError> lower(const AgentStep& step) {
        if (auto failed = declare(step.spec.id)) return failed;
        if (auto failed = check(step.spec)) return failed;
        connect(step.spec.id);
        agent(step.spec);
        m_frontier = {step.spec.id};
        return std::nullopt;
    }

    std::optional<WorkflowError> lower(const PipelineStep& step) {
        if (step.stages.empty()) return WorkflowError::empty_pipeline(*m_title);
        if (auto failed = declare(step.id)) return failed;
        if (step.over) {
            if (step.over->empty()) return WorkflowError::dangling_reference(step.id, "");
            // Stages of a list pipeline get no nodes, but their ids must still be unique. Their
            // `input` isn't checked against declared ids because at run time it is a path into the
            // item's current value.
            for (const auto& stage : step.stages) {
                if (auto failed = declare(stage.id)) return failed;
                if (auto failed = check_schema(stage)) return failed;
            }
            connect(step.id);
            m_plan.graph.add_node(step.id, NodeKind{NodeKind::Root{}});
            m_frontier = {step.id};
            return std::nullopt;
        }
        const AgentSpec* previous = nullptr;
        for (const auto& stage : step.stages) {
            if (auto failed = declare(stage.id)) return failed;
            if (auto failed = check(stage)) return failed;
            // Only the first stage is linked to the previous step; later ones are linked to the
            // stage before them. Stages a, b, c give a -> b -> c, and c alone is the new frontier.
            if (previous == nullptr) connect(stage.id);
            agent(stage);
            if (previous != nullptr) m_plan.graph.add_edge(previous->id, stage.id, EdgeCondition::always());
            previous = &stage;
        }
        m_frontier = {previous->id};
        return std::nullopt;
    }

    std::optional<WorkflowError> lower(const ParallelStep& step) {
        if (step.branches.size() < 2) return WorkflowError::too_few_branches(step.branches.size(), *m_title);
        if (auto failed = declare(step.id)) return failed;
        std::string root = fan_root_of(step.id);
        // The root id goes into the set directly, since declare() refuses ids with the reserved
        // prefix.
        if (!m_declared.insert(root).second) return WorkflowError::duplicate_id(root);
        m_plan.graph.add_node(root, NodeKind{NodeKind::Root{}});
        connect(root);
        for (const auto& branch : step.branches) {
            if (auto failed = declare(branch.id)) return failed;
            if (auto failed = check(branch)) return failed;
            agent(branch);
            m_plan.graph.add_edge(root, branch.id, EdgeCondition::always());
        }
        // Collect shares the Merge mode here and is told apart by the Append reducer registered
        // for the step's id below.
        const JoinMode mode = step.join == WorkflowJoin::Concat ? JoinMode::Concat : JoinMode::Merge;
        m_plan.graph.add_node(step.id, NodeKind{NodeKind::Join{mode}});
        for (const auto& branch : step.branches) m_plan.graph.add_edge(branch.id, step.id, EdgeCondition::always());
        if (step.join == WorkflowJoin::Collect) m_plan.graph.reducers[step.id] = Reducer::Append;
        m_frontier = {step.id};
        return std::nullopt;
    }

    const Workflow& m_workflow;
    WorkflowPlan& m_plan;
    const std::string* m_title = nullptr;
    // Grows as the walk proceeds, so at any moment it answers which ids have been seen so far.
    std::unordered_set<std::string> m_declared;
    // Ids of the nodes that end the steps lowered so far and still wait for an edge to the next
    // step.
    std::vector<std::string> m_frontier;
    std::optional<std::string> m_entry;
};

// A repeated id overwrites the earlier entry here without complaint. That does no harm, because
// Lowering rejects the duplicate before the plan is returned.
void index_spec(WorkflowPlan& plan, const AgentSpec& spec) {
    plan.prompts.insert_or_assign(spec.id, spec.prompt);
    if (spec.schema) plan.schema_names.insert_or_assign(spec.id, *spec.schema);
}

void index(WorkflowPlan& plan, const Workflow& workflow) {
    for (const auto& phase : workflow.phases) {
        for (const auto& step : phase.steps) {
            if (const auto* agent = std::get_if<AgentStep>(&step.value)) {
                index_spec(plan, agent->spec);
            } else if (const auto* pipeline = std::get_if<PipelineStep>(&step.value)) {
                if (pipeline->over) {
                    // The stages travel with the pipeline entry, so their prompts are not put into
                    // the plan's prompt map.
                    plan.pipelines.insert_or_assign(pipeline->id, OverPipeline{*pipeline->over, pipeline->stages});
                } else {
                    for (const auto& stage : pipeline->stages) index_spec(plan, stage);
                }
            } else if (const auto* parallel = std::get_if<ParallelStep>(&step.value)) {
                for (const auto& branch : parallel->branches) index_spec(plan, branch);
            }
        }
    }
}

} // namespace

std::string fan_root_of(std::string_view parallel_id) { return "__fan_root__" + std::string(parallel_id); }

std::expected<WorkflowPlan, WorkflowError> read_workflow(std::string_view text) {
    auto document = parse_workflow_document(text);
    if (!document) return std::unexpected(std::move(document.error()));
    return compile_workflow(std::move(*document));
}

std::expected<WorkflowPlan, WorkflowError> compile_workflow(Workflow workflow) {
    WorkflowPlan plan;
    index(plan, workflow);
    for (const auto& [name, text] : workflow.schemas) {
        auto compiled = compile_schema_text(text);
        // Schemas are compiled before the structure is checked, so a document with both kinds of
        // error reports the schema.
        if (!compiled) return std::unexpected(WorkflowError::invalid_schema(name, compiled.error().display()));
        plan.schemas.emplace(name, std::move(*compiled));
    }
    if (auto failed = Lowering(workflow, plan).run()) return std::unexpected(std::move(*failed));
    // Counts graph nodes, not agents: a parallel step with 3 branches takes 5, with its root and
    // join, while a list pipeline takes 1 however many stages it has.
    if (plan.graph.nodes.size() > max_workflow_nodes) {
        return std::unexpected(WorkflowError::too_many_nodes(plan.graph.nodes.size(), max_workflow_nodes));
    }
    // Moved last because Lowering still reads the workflow name from `meta` for its error.
    plan.meta = std::move(workflow.meta);
    return plan;
}

} // namespace qorva_agent::orchestration::workflow
