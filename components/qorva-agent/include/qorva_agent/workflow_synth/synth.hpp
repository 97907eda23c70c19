#pragma once
// Asking a model to author a Weftline workflow: the prompts that teach the grammar, the rule that
// finds the `Workflow(...)` block in an answer, and the Markdown report of a finished run.
//
//     auto prompt = build_synthesis_prompt(task, signals ? &signals->summary : nullptr);
//     if (auto block = extract_workflow_ron(answer)) plan = read_workflow(*block);
//     std::string report = render_workflow_report(output);   // "# Workflow complete\n\n## Stages\n…"

#include <qorva_agent/orchestration/workflow/document.hpp>
#include <qorva_agent/orchestration/workflow/run.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace qorva_agent::workflow_synth {

/// The grammar taught to the model (2,072 bytes).
[[nodiscard]] std::string_view workflow_ron_grammar();
/// A valid document shown beside it (682 bytes).
[[nodiscard]] std::string_view workflow_worked_example();
/// The system prompt of every synthesis request (314 bytes).
[[nodiscard]] std::string_view synthesis_system_prompt();

/// The first prompt; `detector_context` is the request-shape detector's one-line summary.
[[nodiscard]] std::string build_synthesis_prompt(std::string_view task, const std::string* detector_context);
/// After an answer without a `Workflow(` block.
[[nodiscard]] std::string build_no_ron_reprompt(std::string_view task);
/// After a block that did not read or validate.
[[nodiscard]] std::string build_synthesis_retry_prompt(std::string_view task, std::string_view previous,
                                                       const orchestration::workflow::WorkflowError& error);

/// The `Workflow(...)` block of an answer (inside its first fenced region when there is one),
/// up to the parenthesis that balances its opening one; nothing when there is none.
[[nodiscard]] std::optional<std::string> extract_workflow_ron(std::string_view answer);

/// "# Workflow complete", the stage lines, and the final state as indented JSON.
[[nodiscard]] std::string render_workflow_report(const orchestration::workflow::RunOutput& output);
/// The same report of a run that failed or was stopped, headed as partial ("# Workflow stopped
/// before its end" and "## State when it stopped"): never taken for a finished run. Each
/// stage's answer follows its line, indented by two blanks.
[[nodiscard]] std::string render_partial_workflow_report(const orchestration::workflow::RunOutput& output);

} // namespace qorva_agent::workflow_synth
