#pragma once
// What the model is shown of one tool: its name, description and input schema. The tool
// framework builds one per registered tool; the providers' request builders turn each into their
// wire form.
//
//     const qorva_types::ToolDefinition read{"Read", "Reads a file.", {{"type", "object"}}};
//     read.to_json();   // {"description": "Reads a file.", "input_schema": {…}, "name": "Read"}

#include <nlohmann/json.hpp>

#include <string>

namespace qorva_types {

/// `deferred` travels beside the other three in memory only: the stored and transmitted form
/// (`to_json`) has "name", "description" and "input_schema" and nothing else.
struct ToolDefinition {
    std::string name;
    std::string description;
    nlohmann::json input_schema;
    bool deferred = false;

    /// {"description": …, "input_schema": …, "name": …}, whatever `deferred` says.
    [[nodiscard]] nlohmann::json to_json() const;

    friend bool operator==(const ToolDefinition&, const ToolDefinition&) = default;
};

} // namespace qorva_types
