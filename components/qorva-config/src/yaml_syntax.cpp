/*
 * Pulls libyaml events from a text one by one, without building a document, and returns the first
 * reason to refuse it, or no value if the stream ends without one. Syntax errors come from libyaml
 * itself; the loop adds its own refusals for constructs and for nesting deeper than the caller
 * allows. Leaving the loop by any route leads to the single cleanup and return at the bottom.
 */
#include <fmt/format.h>
#include <qorva_config/yaml_syntax.hpp>
#include <yaml.h>

namespace qorva_config {

std::optional<std::string> yaml_syntax_error(std::string_view text, std::size_t max_depth) {
    yaml_parser_t parser;
    if (yaml_parser_initialize(&parser) == 0) return std::string("out of memory");
    // libyaml keeps a pointer to these bytes rather than a copy, so the text must stay alive until
    // the parser is deleted.
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    std::optional<std::string> error;
    std::size_t depth = 0;
    for (;;) {
        yaml_event_t event;
        if (yaml_parser_parse(&parser, &event) == 0) {
            const char* problem = parser.problem != nullptr ? parser.problem : "invalid YAML";
            // libyaml counts lines and columns from 0, hence the + 1 here and in the messages
            // below.
            error = fmt::format("{} at line {} column {}", problem, parser.problem_mark.line + 1,
                                parser.problem_mark.column + 1);
            break;
        }
        const yaml_event_type_t type = event.type;
        const yaml_mark_t mark = event.start_mark;
        // The event data is a union, so the type must be tested before the matching member is
        // read.
        const bool tagged =
            (type == YAML_SCALAR_EVENT && event.data.scalar.tag != nullptr) ||
            (type == YAML_SEQUENCE_START_EVENT && event.data.sequence_start.tag != nullptr) ||
            (type == YAML_MAPPING_START_EVENT && event.data.mapping_start.tag != nullptr);
        const bool anchored =
            type == YAML_ALIAS_EVENT ||
            (type == YAML_SCALAR_EVENT && event.data.scalar.anchor != nullptr) ||
            (type == YAML_SEQUENCE_START_EVENT && event.data.sequence_start.anchor != nullptr) ||
            (type == YAML_MAPPING_START_EVENT && event.data.mapping_start.anchor != nullptr);
        const bool plain_over_lines = type == YAML_SCALAR_EVENT &&
                                      event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE &&
                                      event.end_mark.line != mark.line;
        const std::size_t begin = mark.index, end = event.end_mark.index;
        // Deleting the event frees its tag and anchor strings. What the checks below need was
        // copied out first, which lets them break without leaking the event.
        yaml_event_delete(&event);
        // yaml-cpp never finishes on some streams libyaml reads: ones with anchors or explicit
        // tags, and a plain scalar one of whose lines begins with ','. None has a use in our
        // files (and aliases would let a small file expand without bound).
        if (anchored) {
            error = fmt::format("YAML anchors and aliases are not supported at line {} column {}",
                                mark.line + 1, mark.column + 1);
            break;
        }
        if (tagged) {
            error = fmt::format("YAML tags are not supported at line {} column {}", mark.line + 1,
                                mark.column + 1);
            break;
        }
        if (plain_over_lines && end <= text.size()) {
            const std::string_view scalar = text.substr(begin, end - begin);
            bool comma_line = false;
            for (std::size_t at = scalar.find('\n'); at != std::string_view::npos;
                 at = scalar.find('\n', at + 1)) {
                // Starting at the newline skips blank lines and indentation: in "a\n\n  ,b" the
                // first newline already leads to the comma.
                const auto next = scalar.find_first_not_of(" \t\r\n", at);
                if (next != std::string_view::npos && scalar[next] == ',') comma_line = true;
            }
            if (comma_line) {
                error = fmt::format("a line of a plain scalar begins with ',' at line {} column {}",
                                    mark.line + 1, mark.column + 1);
                break;
            }
        }
        if (type == YAML_STREAM_END_EVENT) break;
        if (type == YAML_SEQUENCE_START_EVENT || type == YAML_MAPPING_START_EVENT) {
            // With a limit of 2, a third collection opened inside two others is refused, while
            // siblings do not add up because closing one lowers the depth.
            if (++depth > max_depth) {
                error = "recursion limit exceeded";
                break;
            }
        } else if (type == YAML_SEQUENCE_END_EVENT || type == YAML_MAPPING_END_EVENT) {
            --depth;
        }
    }
    yaml_parser_delete(&parser);
    return error;
}

} // namespace qorva_config
