#pragma once
// Records derived from the tool calls of a conversation: one tool-call audit per tool_use block,
// and the choices of a question as the permission prompt lists them.
//
//     auto audits = qorva_agent::engine::tool_use_trace_records(answer.content);   // one per call
//     for (const auto& option : qorva_agent::engine::question_option_entries(input["options"]))
//         show(option.label, option.description.value_or(""));

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <qorva_agent/trace/trace.hpp>
#include <qorva_types/message.hpp>
#include <span>
#include <string>
#include <vector>

namespace qorva_agent::engine {

/// A fresh audit of one call: the id, the name and a deep copy of the input; every measured
/// member zero or empty, source_product "quorvel-core".
[[nodiscard]] trace::ToolCallAudit new_tool_call_audit(std::string call_id, std::string tool_name,
                                                       const qorva_json::Value& input);

/// One fresh audit per tool_use block of `blocks`, in block order; other blocks are skipped and
/// the blocks' `extra` data is not used.
[[nodiscard]] std::vector<trace::ToolCallAudit>
tool_use_trace_records(std::span<const qorva_types::ContentBlock> blocks);

/// One choice of a question.
struct ChoiceOption {
    std::string label;
    std::optional<std::string> description;

    friend bool operator==(const ChoiceOption&, const ChoiceOption&) = default;
};

/// The usable choices of a JSON array, in array order: a string trimmed of white space (skipped
/// when nothing is left); an object's "label", else "header", else "value" (the first that is a
/// string), trimmed (skipped when empty), with "description" when it is a string that is not
/// blank. Any other element, and a value that is not an array, yields nothing.
[[nodiscard]] std::vector<ChoiceOption> question_option_entries(const qorva_json::Value& choices);

} // namespace qorva_agent::engine
