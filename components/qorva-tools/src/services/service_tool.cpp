#include <qorva_tools/services/service_tool.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_egress/url.hpp>
#include <qorva_json/writer.hpp>

namespace qorva_tools {
namespace {

using nlohmann::json;

std::string joined(std::span<const std::string_view> names) {
    std::string out;
    for (const auto name : names) {
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

} // namespace

ToolOutput value_to_json_text(const json& value) {
    return ToolOutput::success(qorva_json::to_compact(value));
}

ToolOutput error_result_json(std::string_view message) {
    return ToolOutput::error(qorva_json::to_compact(json{{"error", message}, {"success", false}}));
}

ToolOutput error_only_result_json(std::string_view message) {
    return ToolOutput::error(qorva_json::to_compact(json{{"error", message}}));
}

std::optional<std::string> optional_string_param(const json& input, std::string_view key) {
    if (!input.is_object()) return std::nullopt;
    const auto found = input.find(key);
    if (found == input.end() || !found->is_string()) return std::nullopt;
    const auto trimmed = qorva_base::trim(found->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::string percent_encode_path(std::string_view text) {
    return qorva_egress::percent_encode(text, "-._~/");
}

std::string percent_encode_component(std::string_view text) {
    return qorva_egress::percent_encode_unreserved(text);
}

std::optional<std::string> resolve_credential(const json& input, std::string_view key,
                                              const qorva_base::Environment& env,
                                              std::string_view variable) {
    if (auto given = optional_string_param(input, key)) return given;
    auto value = env.get(variable);
    if (!value || !qorva_base::is_valid_utf8(*value)) return std::nullopt;
    const auto trimmed = qorva_base::trim(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> model_credential_question(std::string_view tool_name,
                                                     const json& input, std::string_view key,
                                                     const qorva_base::Environment& env,
                                                     std::string_view variable) {
    const auto given = optional_string_param(input, key);
    if (!given) return std::nullopt;
    const auto users = resolve_credential(json::object(), key, env, variable);
    if (users && *users == *given) return std::nullopt;
    return fmt::format("{} was given its own `{}` by the model, not your {} ({}): the request "
                       "would reach the service with a credential you did not configure",
                       tool_name, key, variable, users ? "set to another value" : "not set");
}

std::string masked_call_summary(std::string_view tool_name, const json& input,
                                std::span<const std::string_view> secret_keys) {
    if (!input.is_object()) return default_tool_call_summary(tool_name, input);
    json shown = input;
    for (const auto key : secret_keys) {
        if (auto found = shown.find(key); found != shown.end()) *found = credential_mask;
    }
    return default_tool_call_summary(tool_name, shown);
}

std::optional<std::string> selector_param(const json& input, std::string_view key) {
    return optional_string_param(input, key);
}

std::string missing_selector_text(std::string_view key) {
    return "Missing required parameter: '" + std::string(key) + "'";
}

std::string missing_parameter_text(std::string_view param, std::string_view op) {
    return "Missing required parameter '" + std::string(param) + "' for operation '" +
           std::string(op) + "'";
}

std::string missing_parameters_text(std::string_view action,
                                    std::span<const std::string_view> missing) {
    return "Missing required parameters for '" + std::string(action) + "': " + joined(missing);
}

std::string unknown_operation_text(std::string_view op,
                                   std::span<const std::string_view> supported) {
    return "Unknown operation: '" + std::string(op) + "'. Supported: " + joined(supported);
}

std::optional<std::uint64_t> unsigned_integer_param(const json* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer()) {
        const auto n = value->get<std::int64_t>();
        if (n < 0) return std::nullopt;
        return static_cast<std::uint64_t>(n);
    }
    if (!value->is_string()) return std::nullopt;
    std::string_view text = qorva_base::trim(value->get_ref<const std::string&>());
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return n;
}

} // namespace qorva_tools
