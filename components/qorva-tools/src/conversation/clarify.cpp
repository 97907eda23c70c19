/*
 * Turns a question with optional answer choices into a pending JSON record, and supplies the
 * one-line question summary that the ask_user_question tool also uses. ClarifyTool::execute checks
 * and tidies the input and returns at once with status pending; it neither shows the question nor
 * waits for an answer. No state is kept between calls.
 */
#include <qorva_tools/conversation/clarify.hpp>

#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_json/writer.hpp>

#include <nlohmann/json.hpp>

namespace qorva_tools::clarify {
namespace {

using nlohmann::json;

// Same limit as the literal maxItems in input_schema; the two must change together.
constexpr std::size_t max_choices = 4;
constexpr std::size_t summary_chars = 80;

} // namespace

std::string question_summary(std::string_view prefix, const json& input) {
    std::string out(prefix);
    const auto question = input.is_object() ? input.find("question") : input.end();
    // The is_object test comes first because for a non-object, question is just input.end() and
    // must not be dereferenced.
    if (!input.is_object() || question == input.end() || !question->is_string()) {
        return out + "(missing question)";
    }
    const auto& text = question->get_ref<const std::string&>();
    const auto head = qorva_base::truncate_to_code_points(text, summary_chars);
    out += head;
    // Both sizes are in bytes, so a smaller head means text was cut; a question of exactly 80 code
    // points gets no ellipsis.
    if (head.size() < text.size()) out += "…";
    return out;
}

json ClarifyTool::input_schema() const {
    return {
        {"type", "object"},
        {"properties",
         {{"question",
           {{"type", "string"}, {"description", "The question to present to the user."}}},
          {"choices",
           {{"type", "array"},
            {"items", {{"type", "string"}}},
            {"maxItems", 4},
            {"description",
             "Up to 4 answer choices. Omit this parameter entirely to ask an open-ended "
             "question. When provided, the UI automatically appends an 'Other (type your "
             "answer)' option."}}}}},
        {"required", json::array({"question"})},
    };
}

std::string ClarifyTool::tool_call_summary(const json& input) const {
    return question_summary("clarify: ", input);
}

ToolOutput ClarifyTool::execute(json input) const {
    // question → choices → pending record.
    const auto question = input.is_object() ? input.find("question") : input.end();
    if (!input.is_object() || question == input.end() || !question->is_string() ||
        qorva_base::trim(question->get_ref<const std::string&>()).empty()) {
        return ToolOutput::error("Question text is required.");
    }
    // Stays null when choices are absent, null, empty or all blank, so the record then offers no
    // choices.
    json offered = nullptr;
    if (const auto choices = input.find("choices");
        choices != input.end() && !choices->is_null()) {
        if (!choices->is_array()) return ToolOutput::error("choices must be a list of strings.");
        json taken = json::array();
        for (const auto& element : *choices) {
            // Counts kept entries only: "a", " ", "b", "c", "d", "e" yields a, b, c, d, and the
            // rest is dropped without an error.
            if (taken.size() == max_choices) break;
            // A non-string element is kept as its compact JSON text, so the number 5 becomes the
            // choice "5".
            const std::string text = element.is_string() ? element.get<std::string>()
                                                         : qorva_json::to_compact(element);
            const auto trimmed = qorva_base::trim(text);
            if (!trimmed.empty()) taken.push_back(std::string(trimmed));
        }
        if (!taken.empty()) offered = std::move(taken);
    }
    return ToolOutput::success(qorva_json::to_compact(
        json{{"choices_offered", std::move(offered)},
             {"question", std::string(qorva_base::trim(question->get_ref<const std::string&>()))},
             {"status", "pending"}}));
}

} // namespace qorva_tools::clarify
