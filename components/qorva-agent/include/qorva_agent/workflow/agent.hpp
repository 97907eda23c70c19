#pragma once
// One agent step of a workflow document: which prompt an agent runs, under which id, with which
// optional schema, model and input.
//
// Workflow documents are RON; the workflow reader reads each step as
//     AgentSpec(id: "review", prompt: "Review the diff", schema: Some("Findings"), input: Some("scan"))
// with the struct name optional, fields in any order, a trailing comma allowed, unknown fields
// skipped, `id` and `prompt` required (checked in that order at the closing parenthesis) and the
// three optional fields `None` or `Some("…")` (a bare string only with implicit-some on). The
// reader is orchestration/workflow/document.hpp; this is the record it fills.

#include <optional>
#include <string>

namespace qorva_agent::workflow {

struct AgentSpec {
    /// Names the step; unique among the agent and step ids of a document.
    std::string id;
    /// The instruction text of the step's agent.
    std::string prompt;
    /// One of the schemas the document declares.
    std::optional<std::string> schema;
    /// Carried with the step; the step's sub-agent runs on the engine's model all the same.
    std::optional<std::string> model;
    /// What the step reads: the id of an earlier node or step (validation refuses anything
    /// else; the seeded state keys "changed_files" and "cwd" are read through `over`).
    std::optional<std::string> input;

    friend bool operator==(const AgentSpec&, const AgentSpec&) = default;
};

} // namespace qorva_agent::workflow
