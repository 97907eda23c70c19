#pragma once
// The fixed patterns that the home-automation and meeting tools check their inputs against
// (the Bash tool's credential denylist lives in patterns.hpp).
//
//     using namespace qorva_tools;
//     homeassistant_tool::validate_entity_id("light.kitchen");        // nullopt: valid
//     homeassistant_tool::validate_ha_identifier("domain", "9x");     // "Invalid domain format:
//     9x" google_meet_tool::parse_meeting_code("https://meet.google.com/abc-defg-hij?pli=1");
//     // "abc-defg-hij"
//
// Each pattern is compiled once, on first use, and shared read-only by every thread; the
// patterns are fixed, so a failure to compile one is a defect of the program and ends it.

#include <qorva_tools/framework/patterns.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace qorva_tools::homeassistant_tool {

/// An entity id: a domain part (may begin with "_") and an object part joined by one dot.
inline constexpr std::string_view ha_entity_id_pattern_text = R"(^[a-z_][a-z0-9_]*\.[a-z0-9_]+$)";
/// A `domain` or `service` argument.
inline constexpr std::string_view ha_identifier_pattern_text = R"(^[a-z][a-z0-9_]*$)";

[[nodiscard]] const Regex& ha_entity_id_pattern();
[[nodiscard]] const Regex& ha_identifier_pattern();

/// Nothing when `entity_id` (already trimmed) is valid; else "Invalid entity_id format: {id}".
[[nodiscard]] std::optional<std::string> validate_entity_id(std::string_view entity_id);
/// Nothing when `value` (already trimmed) is valid; else "Invalid {label} format: {value}".
[[nodiscard]] std::optional<std::string> validate_ha_identifier(std::string_view label,
                                                                std::string_view value);

} // namespace qorva_tools::homeassistant_tool

namespace qorva_tools::google_meet_tool {

/// "^https://", the meeting host with its dots escaped, then
/// "/([a-z]{3,4}-[a-z]{3,4}-[a-z]{3,4})(?:\?[^#\s]*)?$"; no case folding.
[[nodiscard]] std::string meeting_link_pattern_text();
[[nodiscard]] const Regex& meeting_link_pattern();

/// The meeting code (three groups of three or four lower-case letters joined by hyphens) when
/// the whole of `link` is a meeting link, optionally with a query part; nothing otherwise.
[[nodiscard]] std::optional<std::string> parse_meeting_code(std::string_view link);

} // namespace qorva_tools::google_meet_tool
