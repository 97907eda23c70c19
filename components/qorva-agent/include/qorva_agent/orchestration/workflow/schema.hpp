#pragma once
// Stage output schemas: a small subset of JSON Schema (`type` on every node, `properties`,
// `required`, `items`; every other keyword ignored), compiled once when a document is read and
// checked against each answer of an agent that names one.
//
//     auto node = compile_schema_text(R"({"type":"object","required":["findings"]})");
//     auto value = check_json_text_against_schema("  {\"findings\": []}\n", *node);  // the parsed value
//     // check_json_text_against_schema("{}", *node).error().display()
//     //   == "at `/`: missing required property `findings`"
//
// All four operations are pure; compiled nodes are shared read-only by every runner of a plan.

#include <qorva_json/value.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_agent::orchestration::workflow {

enum class SchemaType : std::uint8_t { Object, Array, String, Number, Integer, Boolean, Null };

/// "object", "array", "string", "number", "integer", "boolean", "null".
[[nodiscard]] std::string_view schema_type_name(SchemaType type);

struct SchemaNode {
    SchemaType type = SchemaType::Object;
    std::vector<std::string> required;
    std::map<std::string, SchemaNode> properties;
    std::shared_ptr<const SchemaNode> items;
};

/// How deep a schema may nest below its root.
inline constexpr std::uint64_t max_schema_depth = 64;

class SchemaError {
public:
    enum class Kind : std::uint8_t { InvalidJson, NotAnObject, MissingType, UnsupportedType, TooDeep };
    SchemaError(Kind kind, std::string text, std::string found = {})
        : m_kind(kind), m_text(std::move(text)), m_found(std::move(found)) {}
    [[nodiscard]] Kind kind() const { return m_kind; }
    /// "schema is not valid JSON: …", "schema node at `/…` must be a JSON object", …
    [[nodiscard]] std::string display() const;
    friend bool operator==(const SchemaError&, const SchemaError&) = default;

private:
    Kind m_kind;
    std::string m_text; ///< the parser's message, or the path
    std::string m_found;
};

class SchemaCheckError {
public:
    enum class Kind : std::uint8_t { InvalidJson, TypeMismatch, MissingRequired };
    SchemaCheckError(Kind kind, std::string text, std::string expected = {}, std::string found = {})
        : m_kind(kind), m_text(std::move(text)), m_expected(std::move(expected)), m_found(std::move(found)) {}
    [[nodiscard]] Kind kind() const { return m_kind; }
    /// "output is not valid JSON: …", "at `/x`: expected type `string`, found `integer`",
    /// "at `/`: missing required property `p`".
    [[nodiscard]] std::string display() const;
    friend bool operator==(const SchemaCheckError&, const SchemaCheckError&) = default;

private:
    Kind m_kind;
    std::string m_text; ///< the parser's message, or the path
    std::string m_expected; ///< type name, or the missing property
    std::string m_found;
};

[[nodiscard]] std::expected<SchemaNode, SchemaError> compile_schema_text(std::string_view text);
[[nodiscard]] std::expected<SchemaNode, SchemaError>
compile_schema_node(const qorva_json::Value& value, const std::string& path, std::uint64_t depth);

/// The answer with Unicode white space trimmed, parsed and checked; the parsed value on success.
[[nodiscard]] std::expected<qorva_json::Value, SchemaCheckError>
check_json_text_against_schema(std::string_view text, const SchemaNode& node);
[[nodiscard]] std::expected<void, SchemaCheckError>
check_value_against_schema(const qorva_json::Value& value, const SchemaNode& node, const std::string& path);

} // namespace qorva_agent::orchestration::workflow
