#pragma once
// The small enumerations carried by host protocol events. Each is written as its name.

#include <cstdint>
#include <optional>
#include <string_view>

namespace qorva_protocol {

/// What a tool call may do; the "category" of a tool request and the key of approval rules.
enum class ToolCategory : std::uint8_t { Info, Edit, Exec, Mcp };

enum class ToolResultStatus : std::uint8_t { Success, Error };

enum class ToolOutputType : std::uint8_t { Text, Diff, Image };

/// Why an answer stream ended. The protocol's own enumeration, distinct from the provider
/// layer's finish reason.
enum class StreamFinishReason : std::uint8_t { Stop, Length, Error };

/// "info", "edit", "exec", "mcp".
[[nodiscard]] std::string_view tool_category_name(ToolCategory category);
/// The category named `name` (exact, lower case).
[[nodiscard]] std::optional<ToolCategory> parse_tool_category(std::string_view name);
/// "success", "error".
[[nodiscard]] std::string_view tool_result_status_name(ToolResultStatus status);
/// "text", "diff", "image".
[[nodiscard]] std::string_view tool_output_type_name(ToolOutputType type);
/// "stop", "length", "error".
[[nodiscard]] std::string_view stream_finish_reason_name(StreamFinishReason reason);

} // namespace qorva_protocol
