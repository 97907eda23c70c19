#pragma once
// `AskUserQuestion`: a structured multiple-choice question whose answer comes back through the
// approval path. The node executor always asks the front end about a call of this name; an
// approval that carries an answer becomes the call's result without this tool running. The tool
// itself runs only when no answer came back, and then says that the answer channel is missing.
//
//     qorva_tools::ask_user_question::AskUserQuestionTool tool;
//     tool.execute(nlohmann::json::object()).is_error;   // true: the not-wired text

#include <qorva_tools/framework/catalog_tool.hpp>

#include <nlohmann/json_fwd.hpp>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace qorva_tools::ask_user_question {

/// What the tool answers whenever it runs itself.
inline constexpr std::string_view not_wired_text =
    "AskUserQuestion: approval-answer channel not wired — orchestration short-circuit missing or "
    "host did not include `answer` in ToolApprove. Update host to v0.9.3+ or check "
    "orchestration::mod:911.";

class AskUserQuestionTool final : public CatalogTool {
public:
    AskUserQuestionTool() : CatalogTool(ToolKind::AskUserQuestion) {}

    [[nodiscard]] nlohmann::json input_schema() const override;
    /// "ask_user: " and the untrimmed question's first 80 characters ("…" after a longer one).
    [[nodiscard]] std::string tool_call_summary(const nlohmann::json& input) const override;
    /// Always the not-wired text, as an error.
    [[nodiscard]] ToolOutput execute(nlohmann::json input) const override;
};

} // namespace qorva_tools::ask_user_question
