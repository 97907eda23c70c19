#include <qorva_config/yaml_syntax.hpp>

#include <fmt/format.h>
#include <yaml.h>

namespace qorva_config {

std::optional<std::string> yaml_syntax_error(std::string_view text, std::size_t max_depth) {
    yaml_parser_t parser;
    if (yaml_parser_initialize(&parser) == 0) return std::string("out of memory");
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    std::optional<std::string> error;
    std::size_t depth = 0;
    for (;;) {
        yaml_event_t event;
        if (yaml_parser_parse(&parser, &event) == 0) {
            const char* problem = parser.problem != nullptr ? parser.problem : "invalid YAML";
            error = fmt::format("{} at line {} column {}", problem, parser.problem_mark.line + 1,
                                parser.problem_mark.column + 1);
            break;
        }
        const yaml_event_type_t type = event.type;
        yaml_event_delete(&event);
        if (type == YAML_STREAM_END_EVENT) break;
        if (type == YAML_SEQUENCE_START_EVENT || type == YAML_MAPPING_START_EVENT) {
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
