#include <qorva_tools/framework/file_patterns.hpp>
#include <qorva_base/log.hpp>

#include <qorva_tools/framework/catalog.hpp>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace qorva_tools {
namespace {

/// Compiles a fixed pattern or ends the program with `message`.
Regex compile_fixed(std::string_view pattern, std::string_view message) {
    auto compiled = Regex::compile(pattern);
    if (!compiled) {
        qorva_base::write_standard_error(fmt::format("{}: {}\n", message, compiled.error().display()));
        std::abort();
    }
    return std::move(*compiled);
}

/// A whole-text match; a search the engine gives up on counts as no match, so the checks
/// built on it refuse.
bool matches(const Regex& regex, std::string_view text) {
    auto found = regex.find(text);
    return found && found->has_value();
}

} // namespace

namespace homeassistant_tool {

const Regex& ha_entity_id_pattern() {
    static const Regex regex =
        compile_fixed(ha_entity_id_pattern_text, "HA_ENTITY_ID_PATTERN: unexpected error");
    return regex;
}

const Regex& ha_identifier_pattern() {
    static const Regex regex =
        compile_fixed(ha_identifier_pattern_text, "HA_IDENTIFIER_PATTERN: unexpected error");
    return regex;
}

std::optional<std::string> validate_entity_id(std::string_view entity_id) {
    if (matches(ha_entity_id_pattern(), entity_id)) {
        return std::nullopt;
    }
    return "Invalid entity_id format: " + std::string(entity_id);
}

std::optional<std::string> validate_ha_identifier(std::string_view label, std::string_view value) {
    if (matches(ha_identifier_pattern(), value)) {
        return std::nullopt;
    }
    return "Invalid " + std::string(label) + " format: " + std::string(value);
}

} // namespace homeassistant_tool

namespace google_meet_tool {

std::string meeting_link_pattern_text() {
    std::string host;
    for (char c : meet_join_service_host) {
        if (c == '.') {
            host += "\\.";
        } else {
            host += c;
        }
    }
    return "^https://" + host + R"(/([a-z]{3,4}-[a-z]{3,4}-[a-z]{3,4})(?:\?[^#\s]*)?$)";
}

const Regex& meeting_link_pattern() {
    // Compiled once rather than at every call: the pattern never changes.
    static const Regex regex = compile_fixed(meeting_link_pattern_text(), "static regex compiles");
    return regex;
}

std::optional<std::string> parse_meeting_code(std::string_view link) {
    if (!matches(meeting_link_pattern(), link)) {
        return std::nullopt;
    }
    // The pattern fixes the shape: the code runs from after the host's "/" to the "?" of a
    // query part or to the end.
    const auto prefix = std::string("https://") + std::string(meet_join_service_host) + "/";
    auto code = link.substr(prefix.size());
    code = code.substr(0, code.find('?'));
    return std::string(code);
}

} // namespace google_meet_tool

} // namespace qorva_tools
