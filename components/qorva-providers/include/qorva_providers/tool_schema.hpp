#pragma once
// The parameter schema of a tool, shaped for one provider family. Tools come from the program,
// from MCP servers and from plugins, with whatever JSON Schema their authors wrote; each vendor
// documents what it takes and refuses the whole request over one keyword it does not. Every
// family's request builder passes each tool's schema through `shape_tool_schema`, the one place
// that holds the family's rules, so that a road that skipped them would send a schema the
// vendor refuses.
//
//     json parameters = shape_tool_schema(SchemaFamily::Gemini, tool.input_schema);
//     // "$schema" gone, "$ref" replaced by its "$defs" entry, "enum": [60, 1440] dropped and
//     // named in the property's description, an item-less array given "items"
//
// Shaping drops or rewrites keywords, never a tool or a property, and never fails: a schema that
// is not an object becomes an object schema without properties.

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace qorva_providers {

/// The families whose vendors document their own rules for a tool's parameters. Azure and the
/// OpenAI-compatible presets take OpenAI's; Vertex's Gemini models Gemini's; Bedrock's and
/// Vertex's Claude models Anthropic's.
enum class SchemaFamily { Anthropic, OpenAI, Gemini, Cohere };

/// What one family's vendor documents for a tool's parameter schema.
struct SchemaRules {
    std::string_view family;       ///< "anthropic", "openai", ... for messages and tests
    bool object_root;              ///< the root is a schema of type "object"
    bool root_without_combinators; ///< no "oneOf", "allOf" or "anyOf" beside the root's type
    bool items_for_arrays;         ///< every schema of type "array" has an item schema
    bool refs_resolved;            ///< "$ref" is replaced by the "$defs" entry it names
    /// Only the OpenAPI subset of Gemini's `Schema` object: its keywords, one type name (a null
    /// type becomes "nullable"), string enums, the formats documented for the type.
    bool openapi_subset;
    /// The most tools one request may carry; 0 where the vendor documents no such limit.
    std::size_t max_tools;
};

/// The rules of `family`.
[[nodiscard]] const SchemaRules& schema_rules(SchemaFamily family);

/// How deep "$ref" is followed; a deeper or circular reference stands as its target's type.
inline constexpr std::size_t max_schema_ref_depth = 8;

/// `schema` as `family`'s vendor takes it (a new value; the input is not changed).
[[nodiscard]] nlohmann::json shape_tool_schema(SchemaFamily family, const nlohmann::json& schema);

/// Whether `schema` already meets `family`'s rules as it is, so that a builder may write it
/// without a copy: true only where the rules look at the root alone (Anthropic) and the root
/// meets them; `shape_tool_schema` then returns an equal value.
[[nodiscard]] bool schema_meets_rules_as_is(SchemaFamily family, const nlohmann::json& schema);

} // namespace qorva_providers
