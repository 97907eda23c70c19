/*
 * Describes a multiple-choice question tool to the model but does not ask anything itself: execute
 * answers each call with the fixed not_wired_text error, whatever the input. The schema and the
 * one-line summary do not depend on that, and the summary comes from the helper shared with the
 * clarify tool.
 */
#include <qorva_tools/conversation/ask_user_question.hpp>

#include <qorva_tools/conversation/clarify.hpp>

#include <nlohmann/json.hpp>

namespace qorva_tools::ask_user_question {

using nlohmann::json;

json AskUserQuestionTool::input_schema() const {
    // One string schema reused for the three option fields; preview is left out of the option's
    // required list, so it may be absent.
    const json text{{"type", "string"}};
    return {
        {"type", "object"},
        {"properties",
         {{"question",
           {{"type", "string"}, {"description", "The question to present to the user."}}},
          {"header",
           {{"type", "string"}, {"description", "Short header / context shown above the question."}}},
          {"multiSelect",
           {{"type", "boolean"},
            {"default", false},
            {"description", "Allow multiple option selection. Default false."}}},
          {"options",
           {{"type", "array"},
            {"items",
             {{"type", "object"},
              {"properties", {{"label", text}, {"description", text}, {"preview", text}}},
              {"required", json::array({"label", "description"})}}},
            {"description", "The selectable options; the chosen option's label becomes the "
                            "result. The engine enforces no hard cap on their number."}}}}},
        {"required", json::array({"question", "options"})},
    };
}

std::string AskUserQuestionTool::tool_call_summary(const json& input) const {
    return clarify::question_summary("ask_user: ", input);
}

ToolOutput AskUserQuestionTool::execute(json) const {
    return ToolOutput::error(std::string(not_wired_text));
}

} // namespace qorva_tools::ask_user_question
