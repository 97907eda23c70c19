#pragma once
// The `Script` tool: the model runs a typed sequence of built-in tool calls as one call.
//
//     auto dispatcher = std::make_shared<qorva_tools::ClosureDispatcher>(nullptr, run_step);
//     auto script = qorva_tools::ScriptTool(dispatcher).with_approval(broker, sink);
//     auto out = script.execute({{"steps", {{{"id", "a"}, {"tool", "Read"},
//                                            {"input", {{"file_path", "/tmp/x"}}}},
//                                           {{"id", "b"}, {"tool", "Bash"},
//                                            {"input", {{"command", "wc -c ${a.path}"}}}}}}});
//
// Each step names one tool of a fixed allow-list and gives its input; a string of an input may
// take values from earlier steps' outputs through "${stepId.path.to.field}". Steps run one
// after another through the dispatcher, which decides how a step is carried out (the agent's
// dispatcher puts every step through the executor's single-call path: approval, hooks, breaker,
// time limit, result cap). The first failure ends the call with only its message; steps that
// already ran keep their effects. A step marked `approval_required` runs only after the
// approval bridge reports it approved.

#include <qorva_runtime/channel.hpp>
#include <qorva_tools/framework/catalog_tool.hpp>
#include <qorva_tools/framework/tool.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorva_protocol {
class OutputSink;
}

namespace qorva_tools {

class ToolDispatcher;

/// A human's decision on one filed approval request.
struct ApprovalDecision {
    bool approved = false;
    /// What the front end sent back with the decision (a user's choice); may be absent.
    std::optional<nlohmann::json> answer;

    friend bool operator==(const ApprovalDecision&, const ApprovalDecision&) = default;
};

/// A filed request: its id and the one-shot wait for its decision. The channel closes without
/// a value when the request is dropped (replaced, or its broker gone).
struct ApprovalTicket {
    std::string approval_id;
    qorva_runtime::OneshotReceiver<ApprovalDecision> reply;
};

/// Where code that must wait for a human files its request (the approval broker implements
/// it). Thread-safe.
class ApprovalBridge {
public:
    virtual ~ApprovalBridge() = default;
    /// Files (label, one-line summary, JSON details) and returns the id and the wait.
    [[nodiscard]] virtual ApprovalTicket request(std::string label, std::string summary,
                                                 std::string details) = 0;
};

/// One step of a script.
struct ScriptStep {
    std::string id;
    std::string tool;
    nlohmann::json input;
    bool approval_required = false;

    friend bool operator==(const ScriptStep&, const ScriptStep&) = default;
};

/// The tool's input record.
struct ScriptInput {
    static constexpr std::size_t default_max_output_lines = 200;

    std::vector<ScriptStep> steps;
    /// Absent (or null in the input): 200.
    std::optional<std::uint64_t> max_output_lines;

    friend bool operator==(const ScriptInput&, const ScriptInput&) = default;
};

/// Reads the object form {"steps", "max_output_lines"} or the positional form [steps] /
/// [steps, max_output_lines]; steps likewise as objects or [id, tool, input] /
/// [id, tool, input, approval_required]. Unknown keys are ignored. The error is the reader's
/// message (without the "invalid Script input: " prefix).
[[nodiscard]] std::expected<ScriptInput, std::string> read_script_input(const nlohmann::json& value);

/// A reference that cannot be resolved.
class ScriptError {
public:
    enum class Kind {
        RefStepMissing, ///< carries the reference body: no earlier successful step of that id
        RefSyntax,      ///< carries a message: the reference is malformed
        RefPathMiss,    ///< carries the reference body: the path leads nowhere in the value
    };

    ScriptError(Kind kind, std::string text) : m_kind(kind), m_text(std::move(text)) {}

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] const std::string& text() const { return m_text; }
    /// "unknown ref: {body}", "ref syntax: {message}" or
    /// "ref path miss: {body} (no value at that path)".
    [[nodiscard]] std::string display() const;

    friend bool operator==(const ScriptError&, const ScriptError&) = default;

private:
    Kind m_kind;
    std::string m_text;
};

/// The parsed outputs of the steps that have succeeded, by step id.
using StepOutputs = std::map<std::string, nlohmann::json, std::less<>>;

/// A reference body ("step.path") split at its first "."; RefSyntax "ref missing '.': {body}"
/// without one.
[[nodiscard]] std::expected<std::pair<std::string, std::string>, ScriptError>
parse_ref(std::string_view body);
/// RefSyntax "empty path", or "illegal char '{c}' in path {path}" for anything other than
/// ASCII letters, digits, "_" and ".".
[[nodiscard]] std::expected<void, ScriptError> validate_ref_path(std::string_view path);
/// The value at `path` (split at every "."; array segments are decimal indexes) inside `root`;
/// nothing on a miss.
[[nodiscard]] std::optional<nlohmann::json> lookup_ref_path(const nlohmann::json& root,
                                                            std::string_view path);
/// `value` with every reference in its strings replaced (object keys are left alone): a string
/// that is one whole reference becomes the referenced value, any other string with "${" is
/// interpolated. The first error ends the resolution.
[[nodiscard]] std::expected<nlohmann::json, ScriptError> resolve_refs(const nlohmann::json& value,
                                                                      const StepOutputs& outputs);

/// The transcript lines joined with "\n", cut after `max_lines` lines with
/// "\n... (truncated {n} lines)".
[[nodiscard]] std::string assemble_transcript(const std::vector<std::string>& lines,
                                              std::uint64_t max_lines);

/// The names a step may call, in order: Read, Write, Edit, Grep, Glob, Bash, RepoMap.
[[nodiscard]] const std::vector<std::string_view>& script_allow_list();

/// Name, description, read-only answer (never), result cap and category (Exec) come from the
/// tool catalog.
class ScriptTool final : public CatalogTool {
public:
    /// No approval bridge, no sink. A null `dispatcher` fails every step with the error of a
    /// dispatcher without functions.
    explicit ScriptTool(std::shared_ptr<const ToolDispatcher> dispatcher);

    /// Sets both handles (dropping an earlier pair) and returns the tool.
    ScriptTool& with_approval(std::shared_ptr<ApprovalBridge> bridge,
                              std::shared_ptr<const qorva_protocol::OutputSink> sink) &;
    ScriptTool&& with_approval(std::shared_ptr<ApprovalBridge> bridge,
                               std::shared_ptr<const qorva_protocol::OutputSink> sink) &&;

    [[nodiscard]] nlohmann::json input_schema() const override;
    /// Runs with a fresh detached context.
    [[nodiscard]] ToolOutput execute(nlohmann::json input) const override;
    [[nodiscard]] ToolOutput execute_with_context(nlohmann::json input,
                                                  const ToolContext& context) const override;

private:
    [[nodiscard]] std::optional<std::string> approve_step(const ScriptStep& step,
                                                          const ToolContext& context) const;

    std::shared_ptr<const ToolDispatcher> m_dispatcher;
    std::shared_ptr<ApprovalBridge> m_approval_bridge;
    std::shared_ptr<const qorva_protocol::OutputSink> m_approval_sink;
};

} // namespace qorva_tools
