/*
 * Turns a tool definition into the JSON object of its three stored members.
 */
#include <qorva_types/tool_definition.hpp>

namespace qorva_types {

nlohmann::json ToolDefinition::to_json() const {
    return nlohmann::json{
        {"name", name}, {"description", description}, {"input_schema", input_schema}};
}

} // namespace qorva_types
