#pragma once
// `clarify`: the model puts an open question, or up to four answer choices, to the user. The
// tool tidies the question and the choices and answers at once that the question is pending;
// nothing waits for the user's reply, which comes as the next message.
//
//     qorva_tools::clarify::ClarifyTool tool;
//     tool.execute({{"question", " Which? "}, {"choices", {"A", " ", 7}}});
//     // {"{\"choices_offered\":[\"A\",\"7\"],\"question\":\"Which?\",\"status\":\"pending\"}", false}
//
// Choices: texts are trimmed, anything else is written as compact JSON and trimmed, empty ones
// are dropped, and the walk stops at the fourth.

#include <qorva_tools/framework/catalog_tool.hpp>

#include <nlohmann/json_fwd.hpp>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace qorva_tools::clarify {

class ClarifyTool final : public CatalogTool {
public:
    ClarifyTool() : CatalogTool(ToolKind::Clarify) {}

    [[nodiscard]] nlohmann::json input_schema() const override;
    /// "clarify: " and the untrimmed question's first 80 characters ("…" after a longer one).
    [[nodiscard]] std::string tool_call_summary(const nlohmann::json& input) const override;
    [[nodiscard]] ToolOutput execute(nlohmann::json input) const override;
};

/// `prefix`, then the first 80 characters (Unicode scalar values) of the input's `question` with
/// "…" after a longer one, or "(missing question)" when the question is not a text.
[[nodiscard]] std::string question_summary(std::string_view prefix, const nlohmann::json& input);

} // namespace qorva_tools::clarify
