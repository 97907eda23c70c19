#pragma once
// Weftline documents: the records a workflow's RON text is read into, the reading step with its
// size and nesting limits, and the error of reading and validation.
//
//     auto document = parse_workflow_document(R"(Workflow(meta: (name: "w"), phases: [
//         Phase(title: "p", steps: [Agent((id: "scan", prompt: "scan the diff"))]) ]))");
//     // document->phases[0].steps[0] holds AgentStep{AgentSpec{"scan", "scan the diff"}}
//
// Reading never recurses before the nesting pre-scan has bounded the brackets, and the RON
// reader has its own recursion limit besides, so no text can overflow the stack. Every failure
// is a WorkflowError value; nothing is logged.

#include <qorva_agent/workflow/agent.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qorva_agent::orchestration::workflow {

using qorva_agent::workflow::AgentSpec;

inline constexpr std::size_t max_workflow_bytes = 262'144;
inline constexpr std::size_t max_workflow_depth = 64;
inline constexpr std::size_t max_workflow_nodes = 256;
inline constexpr std::string_view reserved_id_prefix = "__";

struct WorkflowMeta {
    std::string name;
    std::string description;
    std::uint64_t est_agents = 0; ///< the author's guess; the estimate counts from the plan
    friend bool operator==(const WorkflowMeta&, const WorkflowMeta&) = default;
};

enum class WorkflowJoin : std::uint8_t { Collect, Merge, Concat };

/// `Agent((id: …, prompt: …))`: one sub-agent call.
struct AgentStep {
    AgentSpec spec;
    friend bool operator==(const AgentStep&, const AgentStep&) = default;
};

/// Stages one after another; with `over`, the whole chain once per element of a state list.
struct PipelineStep {
    std::string id;
    std::optional<std::string> over;
    std::vector<AgentSpec> stages;
    friend bool operator==(const PipelineStep&, const PipelineStep&) = default;
};

/// Branches side by side, joined into one node named `id`.
struct ParallelStep {
    std::string id;
    std::vector<AgentSpec> branches;
    WorkflowJoin join = WorkflowJoin::Collect;
    friend bool operator==(const ParallelStep&, const ParallelStep&) = default;
};

struct WorkflowStep {
    std::variant<AgentStep, PipelineStep, ParallelStep> value;
    friend bool operator==(const WorkflowStep&, const WorkflowStep&) = default;
};

struct Phase {
    std::string title;
    std::vector<WorkflowStep> steps;
    friend bool operator==(const Phase&, const Phase&) = default;
};

struct Workflow {
    WorkflowMeta meta;
    std::map<std::string, std::string> schemas; ///< name -> JSON-schema text; a repeat keeps the later
    std::vector<Phase> phases;
    friend bool operator==(const Workflow&, const Workflow&) = default;
};

/// A document that does not read or does not validate.
class WorkflowError {
public:
    enum class Kind : std::uint8_t {
        InvalidRon,         ///< the RON reader's message, "L:C: " in front when positioned
        EmptyPhase,         ///< phase title
        NoPhases,           ///< workflow name
        EmptyAgentName,     ///< phase title
        TooFewBranches,     ///< phase title, found
        EmptyPipeline,      ///< phase title
        UndeclaredSchema,   ///< step id, schema name
        DanglingReference,  ///< step id, referenced id
        DuplicateId,        ///< id
        InvalidSchema,      ///< schema name, reason
        TooLarge,           ///< size, limit
        TooDeep,            ///< depth, limit
        TooManyNodes,       ///< count, limit
        ReservedPrefix,     ///< id, prefix
    };

    [[nodiscard]] static WorkflowError invalid_ron(std::string message);
    [[nodiscard]] static WorkflowError empty_phase(std::string title);
    [[nodiscard]] static WorkflowError no_phases(std::string name);
    [[nodiscard]] static WorkflowError empty_agent_name(std::string title);
    [[nodiscard]] static WorkflowError too_few_branches(std::uint64_t found, std::string title);
    [[nodiscard]] static WorkflowError empty_pipeline(std::string title);
    [[nodiscard]] static WorkflowError undeclared_schema(std::string step, std::string schema);
    [[nodiscard]] static WorkflowError dangling_reference(std::string step, std::string reference);
    [[nodiscard]] static WorkflowError duplicate_id(std::string id);
    [[nodiscard]] static WorkflowError invalid_schema(std::string name, std::string reason);
    [[nodiscard]] static WorkflowError too_large(std::uint64_t size, std::uint64_t limit);
    [[nodiscard]] static WorkflowError too_deep(std::uint64_t depth, std::uint64_t limit);
    [[nodiscard]] static WorkflowError too_many_nodes(std::uint64_t count, std::uint64_t limit);
    [[nodiscard]] static WorkflowError reserved_prefix(std::string id, std::string prefix);

    [[nodiscard]] Kind kind() const { return m_kind; }
    /// "invalid RON syntax: …", "phase `p` is empty: …", … as each kind words it.
    [[nodiscard]] std::string display() const;

    friend bool operator==(const WorkflowError&, const WorkflowError&) = default;

private:
    WorkflowError(Kind kind, std::string first, std::string second = {}, std::uint64_t a = 0,
                  std::uint64_t b = 0)
        : m_kind(kind), m_first(std::move(first)), m_second(std::move(second)), m_a(a), m_b(b) {}
    Kind m_kind;
    std::string m_first;
    std::string m_second;
    std::uint64_t m_a = 0;
    std::uint64_t m_b = 0;
};

/// The reading step: the size limit, the bracket pre-scan (depth 64), then the RON reader.
[[nodiscard]] std::expected<Workflow, WorkflowError> parse_workflow_document(std::string_view text);

} // namespace qorva_agent::orchestration::workflow
