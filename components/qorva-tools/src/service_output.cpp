/*
 * Serialises JSON values and error messages to compact text for ToolOutput, and reads optional
 * string parameters from tool input.
 */
#include <qorva_tools/service_output.hpp>

#include <qorva_base/text.hpp>
#include <qorva_json/writer.hpp>

#include <nlohmann/json.hpp>

namespace qorva_tools {

ToolOutput value_to_json_text(const nlohmann::json& value) {
    return ToolOutput::success(qorva_json::to_compact(value));
}

ToolOutput error_result_json(std::string_view message) {
    return ToolOutput::error(
        qorva_json::to_compact(nlohmann::json{{"error", message}, {"success", false}}));
}

ToolOutput error_only_result_json(std::string_view message) {
    return ToolOutput::error(qorva_json::to_compact(nlohmann::json{{"error", message}}));
}

// A member that is absent, not a string or blank gives nothing, so callers need no separate check
// for "   ".
std::optional<std::string> optional_string_param(const nlohmann::json& input,
                                                 std::string_view key) {
    if (!input.is_object()) return std::nullopt;
    const auto found = input.find(key);
    if (found == input.end() || !found->is_string()) return std::nullopt;
    const std::string_view trimmed = qorva_base::trim(found->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    // Copied because trimmed is only a view into input.
    return std::string(trimmed);
}

} // namespace qorva_tools
