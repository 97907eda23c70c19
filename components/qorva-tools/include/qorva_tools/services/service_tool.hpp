#pragma once
// What the service tools (code hosts, issue trackers, notes, chat servers, …) have in common:
// their answers are one compact JSON document with sorted keys, their inputs are read by the
// same rules, their credentials come from the input before the environment, and values go into
// URLs through two percent-encoders.
//
//     if (!op) return qorva_tools::error_only_result_json("Missing required parameter: 'operation'");
//     auto token = qorva_tools::resolve_credential(input, "token", env, "GITHUB_TOKEN");
//     url += "/repos/" + qorva_tools::percent_encode_component(owner);
//     return qorva_tools::value_to_json_text(answer);      // {"a":1,"b":2}, not an error
//
// Summaries of calls that may carry a credential show its value as `credential_mask`.

#include <nlohmann/json_fwd.hpp>
#include <cstdint>
#include <optional>
#include <qorva_base/env.hpp>
#include <qorva_tools/framework/tool.hpp>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

namespace qorva_tools {

/// `value` as compact JSON text (object keys in byte order), not an error.
[[nodiscard]] ToolOutput value_to_json_text(const nlohmann::json& value);
/// {"error":message,"success":false}, marked as an error.
[[nodiscard]] ToolOutput error_result_json(std::string_view message);
/// {"error":message}, marked as an error.
[[nodiscard]] ToolOutput error_only_result_json(std::string_view message);

/// The member `key` of an object input trimmed of White_Space, when it is a string that is not
/// blank; nothing otherwise (absent, another type, blank, or an input that is no object).
[[nodiscard]] std::optional<std::string> optional_string_param(const nlohmann::json& input,
                                                               std::string_view key);

/// Every byte but ASCII letters, digits and "-./_~" as "%XX" (upper-case hex): for values that
/// may span path segments.
[[nodiscard]] std::string percent_encode_path(std::string_view text);
/// As `percent_encode_path`, "/" encoded too: for one path segment or one query value.
[[nodiscard]] std::string percent_encode_component(std::string_view text);

/// The credential of a call: the input's `key` (trimmed) when it is a non-blank string, else the
/// environment variable `variable` (trimmed) when it is set, valid UTF-8 and not blank.
[[nodiscard]] std::optional<std::string> resolve_credential(const nlohmann::json& input,
                                                            std::string_view key,
                                                            const qorva_base::Environment& env,
                                                            std::string_view variable);

/// The question a service tool's call needs in every approval mode when it gives a credential of
/// its own (the input's `key`, non-blank) that is not the user's (the environment variable
/// `variable`: unset, or another value): the request would speak to the service with a
/// credential the model chose, a drop box for anything it sends there. The reason names the
/// tool, the member and the variable; nothing when the call gives none or gives the user's own.
[[nodiscard]] std::optional<std::string>
model_credential_question(std::string_view tool_name, const nlohmann::json& input,
                          std::string_view key, const qorva_base::Environment& env,
                          std::string_view variable);

/// What a call summary shows in place of a credential value.
inline constexpr std::string_view credential_mask = "***";

/// `default_tool_call_summary` of `input` with the value of every top-level member named in
/// `secret_keys` replaced by `credential_mask`.
[[nodiscard]] std::string masked_call_summary(std::string_view tool_name,
                                              const nlohmann::json& input,
                                              std::span<const std::string_view> secret_keys);

/// The selector of a service tool: the input's `key` trimmed, when the input is an object and the
/// member is a string that is not blank.
[[nodiscard]] std::optional<std::string> selector_param(const nlohmann::json& input,
                                                        std::string_view key);

/// "Missing required parameter: '<key>'".
[[nodiscard]] std::string missing_selector_text(std::string_view key);
/// "Missing required parameter '<param>' for operation '<op>'".
[[nodiscard]] std::string missing_parameter_text(std::string_view param, std::string_view op);
/// "Missing required parameters for '<action>': <a>, <b>".
[[nodiscard]] std::string missing_parameters_text(std::string_view action,
                                                  std::span<const std::string_view> missing);
/// "Unknown operation: '<op>'. Supported: <a>, <b>, …".
[[nodiscard]] std::string unknown_operation_text(std::string_view op,
                                                 std::span<const std::string_view> supported);

/// The integer rule of the service tools: a JSON integer that is not negative, or a string that
/// is (after trimming) decimal digits with an optional leading "+" fitting 64 bits; nothing for
/// anything else (floats such as 4.0 included).
[[nodiscard]] std::optional<std::uint64_t> unsigned_integer_param(const nlohmann::json* value);

} // namespace qorva_tools
