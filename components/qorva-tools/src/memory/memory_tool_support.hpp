#pragma once
// What the three memory tools share: the tier rule, the required-text rule and the timestamps.

#include <qorva_base/clock.hpp>
#include <qorva_memory/types.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qorva_tools::memory_tool_support {

/// The input's tier: "session", "project" or "global" exactly; project when `tier` is absent or
/// not a text; any other text is "<tool>: unknown tier `<t>` (expected session|project|global).".
[[nodiscard]] std::expected<qorva_memory::MemoryTier, std::string>
read_tier(const nlohmann::json& input, std::string_view tool);

/// The member's text trimmed, when the input is an object whose member is a text that is not
/// blank; else "missing or empty required parameter `<name>`".
[[nodiscard]] std::expected<std::string, std::string>
required_text_param(const nlohmann::json& input, std::string_view name);

/// Whole seconds since the Unix epoch; 0 when the clock reads earlier.
[[nodiscard]] std::int64_t now_seconds(const qorva_base::Clock& clock);

/// The `tier` property of the three schemas.
[[nodiscard]] nlohmann::json tier_property(std::string_view description);

} // namespace qorva_tools::memory_tool_support
