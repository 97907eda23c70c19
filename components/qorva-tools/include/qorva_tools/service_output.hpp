#pragma once
// The answers the service tools share: a JSON value as the call's text, the two JSON error forms,
// and the reading of optional text parameters.
//
//     return qorva_tools::error_result_json("Missing required parameter: 'operation'");
//     // {"error":"Missing required parameter: 'operation'","success":false}, an error
//     auto domain = qorva_tools::optional_string_param(input, "domain");   // trimmed, or nothing
//
// JSON is written compactly with object keys in byte order (`qorva_json::to_compact`).

#include <qorva_tools/tool.hpp>

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace qorva_tools {

/// `value` as compact JSON text, not an error.
[[nodiscard]] ToolOutput value_to_json_text(const nlohmann::json& value);
/// {"error": message, "success": false} as compact JSON text, marked as an error.
[[nodiscard]] ToolOutput error_result_json(std::string_view message);
/// {"error": message} as compact JSON text, marked as an error.
[[nodiscard]] ToolOutput error_only_result_json(std::string_view message);

/// The member `key` of an object input, trimmed of White_Space, when it is a string that is not
/// blank; nothing for a missing member, another JSON type, a blank text or a non-object input.
[[nodiscard]] std::optional<std::string> optional_string_param(const nlohmann::json& input,
                                                               std::string_view key);

} // namespace qorva_tools
