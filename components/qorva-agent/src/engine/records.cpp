/*
 * Turns loosely shaped data from the model into the engine's own records. Tool calls found among
 * content blocks become audit entries, and the choices of a question become labelled options.
 * Input that does not fit is skipped without an error, so a result may be shorter than its input,
 * or empty.
 */
#include <nlohmann/json.hpp>
#include <qorva_agent/engine/records.hpp>
#include <qorva_base/text.hpp>

namespace qorva_agent::engine {

// Only the id, the name and the input are set; the other fields keep their defaults.
trace::ToolCallAudit new_tool_call_audit(std::string call_id, std::string tool_name,
                                         const qorva_json::Value& input) {
    trace::ToolCallAudit audit;
    audit.call_id = std::move(call_id);
    audit.tool_name = std::move(tool_name);
    audit.input = input;
    return audit;
}

std::vector<trace::ToolCallAudit>
tool_use_trace_records(std::span<const qorva_types::ContentBlock> blocks) {
    std::vector<trace::ToolCallAudit> audits;
    for (const auto& block : blocks) {
        if (const auto* call = std::get_if<qorva_types::ToolUseBlock>(&block))
            audits.push_back(new_tool_call_audit(call->id, call->name, call->input));
    }
    return audits;
}

namespace {

// The pointer leads into the JSON value itself, so it is valid only while that value lives
// unchanged. A missing member and one that is not a string both give null.
const std::string* string_member(const qorva_json::Value& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

} // namespace

// Accepts plain strings and objects, mixed in one array: ["A", {"label": "B", "description": " x
// "}] gives A without a description and B with "x". Order and duplicates are kept.
std::vector<ChoiceOption> question_option_entries(const qorva_json::Value& choices) {
    std::vector<ChoiceOption> entries;
    if (!choices.is_array()) return entries;
    for (const auto& element : choices) {
        if (element.is_string()) {
            std::string_view label = qorva_base::trim(element.get_ref<const std::string&>());
            if (!label.empty()) entries.push_back({std::string(label), std::nullopt});
            continue;
        }
        if (!element.is_object()) continue;
        const std::string* source = string_member(element, "label");
        // The next key is tried only when the one before is missing or not a string. A label that
        // is present but blank ends the search, and the element is then skipped.
        if (source == nullptr) source = string_member(element, "header");
        if (source == nullptr) source = string_member(element, "value");
        std::string_view label = source != nullptr ? qorva_base::trim(*source) : std::string_view{};
        if (label.empty()) continue;
        std::optional<std::string> description;
        if (const std::string* text = string_member(element, "description")) {
            std::string_view trimmed = qorva_base::trim(*text);
            if (!trimmed.empty()) description = std::string(trimmed);
        }
        entries.push_back({std::string(label), std::move(description)});
    }
    return entries;
}

} // namespace qorva_agent::engine
