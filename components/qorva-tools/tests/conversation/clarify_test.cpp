/*
 * Runs the clarify and ask-user tools on tables of JSON inputs and compares whole results, so the
 * error flag and the exact text both count. Clarify checks the question, then the choices, and
 * answers at once with a document whose status is pending. The ask-user tool answers a direct run
 * with an error, since the user's answer has to reach it by another channel. Both build their call
 * summary by the same rule and differ in the prefix.
 */
#include <qorva_tools/conversation/ask_user_question.hpp>
#include <qorva_tools/conversation/clarify.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using qorva_tools::ToolOutput;

// Null, empty and all-blank choices come out alike, as choices_offered null, so a reader of the
// answer has one form of "open question" to handle. Choices of another JSON type, such as one
// text, are an error instead.
TEST(ClarifyTool, QuestionsAndChoices) {
    struct Case {
        const char* label;
        json input;
        ToolOutput expected;
    };
    // Blank entries are dropped before the limit of four is applied: from A, blank, B, 7, C, D, E
    // the usable ones are A, B, 7, C, D, E, and the first four stay. Non-text entries turn into
    // their JSON text, so 7 becomes "7" and null becomes "null".
    const std::vector<Case> cases = {
        {"open question, trimmed",
         {{"question", "  Which one?  "}},
         ToolOutput::success(R"({"choices_offered":null,"question":"Which one?","status":"pending"})")},
        {"choices null", {{"question", "Q"}, {"choices", nullptr}},
         ToolOutput::success(R"({"choices_offered":null,"question":"Q","status":"pending"})")},
        {"an empty array", {{"question", "Q"}, {"choices", json::array()}},
         ToolOutput::success(R"({"choices_offered":null,"question":"Q","status":"pending"})")},
        {"blank choices only", {{"question", "Q"}, {"choices", {" ", ""}}},
         ToolOutput::success(R"({"choices_offered":null,"question":"Q","status":"pending"})")},
        {"at most four usable choices",
         {{"question", "Q"}, {"choices", {"A", " ", "B", 7, "C", "D", "E"}}},
         ToolOutput::success(
             R"({"choices_offered":["A","B","7","C"],"question":"Q","status":"pending"})")},
        {"other values as their JSON",
         {{"question", "Q"}, {"choices", {nullptr, true, {{"k", 1}}, " x "}}},
         ToolOutput::success(R"({"choices_offered":["null","true","{\"k\":1}","x"],)"
                             R"("question":"Q","status":"pending"})")},
        {"blank question", {{"question", "   "}}, ToolOutput::error("Question text is required.")},
        {"numeric question", {{"question", 5}}, ToolOutput::error("Question text is required.")},
        {"not an object", "Q?", ToolOutput::error("Question text is required.")},
        {"both faults: the question first", {{"choices", "A"}},
         ToolOutput::error("Question text is required.")},
        {"choices as one text", {{"question", "Q"}, {"choices", "A, B"}},
         ToolOutput::error("choices must be a list of strings.")},
    };
    const qorva_tools::clarify::ClarifyTool tool;
    for (const auto& c : cases) EXPECT_EQ(tool.execute(c.input), c.expected) << c.label;
}

// The text is 80 characters but 81 bytes, because the last letter takes two. It passes whole; one
// more "y" makes 81 characters, and the summary keeps the first 80 and adds the ellipsis. The
// leading blank counts too, as nothing is trimmed here.
TEST(ClarifyTool, SummariesShowTheUntrimmedQuestionCutAtEightyCharacters) {
    const qorva_tools::clarify::ClarifyTool clarify;
    const qorva_tools::ask_user_question::AskUserQuestionTool ask;
    // "é" is two bytes: the cut counts characters.
    const std::string eighty = " " + std::string(78, 'x') + "\xc3\xa9";
    struct Case {
        json input;
        std::string tail;
    };
    const std::vector<Case> cases = {
        {{{"question", eighty}}, eighty},
        {{{"question", eighty + "y"}}, eighty + "…"},
        {{{"question", 3}}, "(missing question)"},
        {json::array(), "(missing question)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clarify.tool_call_summary(c.input), "clarify: " + c.tail);
        EXPECT_EQ(ask.tool_call_summary(c.input), "ask_user: " + c.tail);
    }
}

TEST(AskUserQuestionTool, RunningItselfMeansTheAnswerChannelIsMissing) {
    const qorva_tools::ask_user_question::AskUserQuestionTool tool;
    // An empty object, a well-formed question and a plain text give the same error, so the answer
    // does not depend on the input.
    for (const json& input : {json::object(), json{{"question", "Q"}, {"options", json::array()}},
                              json("text")}) {
        EXPECT_EQ(tool.execute(input),
                  ToolOutput::error(
                      "AskUserQuestion: approval-answer channel not wired — orchestration "
                      "short-circuit missing or host did not include `answer` in ToolApprove. "
                      "Update host to v0.9.3+ or check orchestration::mod:911."));
    }
    EXPECT_TRUE(tool.is_read_only(json::object()));
    EXPECT_EQ(tool.input_schema().at("required"), json::array({"question", "options"}));
}

} // namespace
