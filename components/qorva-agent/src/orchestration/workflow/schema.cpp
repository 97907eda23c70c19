/*
 * Compiles a small subset of JSON Schema into a tree of SchemaNode and checks JSON values against
 * it. Compiling reads `type`, `properties`, `required` and `items`, and other keywords have no
 * effect. Both directions walk recursively, stop at the first error and carry a path that grows
 * with each level, so the message names the spot. The text entry points trim and parse first, then
 * start the walk at the root with an empty path.
 */
#include <qorva_agent/orchestration/workflow/schema.hpp>

#include <qorva_base/text.hpp>
#include <qorva_json/reader.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>

namespace qorva_agent::orchestration::workflow {
namespace {

// The order must match the numeric values of SchemaType, because schema_type_name() indexes with
// the enum and compile_schema_node() casts an index back to it.
constexpr std::array<std::string_view, 7> type_names{"object", "array", "string", "number",
                                                     "integer", "boolean", "null"};

// The root has an empty path, which would look like a missing value in a message, so it is printed
// as a slash.
std::string shown(const std::string& path) { return path.empty() ? "/" : path; }

std::string_view kind_name(const qorva_json::Value& value) {
    if (value.is_null()) return "null";
    if (value.is_boolean()) return "boolean";
    // Has to come before is_number(), which is also true for integers and would hide this case.
    if (value.is_number_integer()) return "integer";
    if (value.is_number()) return "number";
    if (value.is_string()) return "string";
    if (value.is_array()) return "array";
    return "object";
}

bool fits(const qorva_json::Value& value, SchemaType type) {
    switch (type) {
    case SchemaType::Object: return value.is_object();
    case SchemaType::Array: return value.is_array();
    case SchemaType::String: return value.is_string();
    // Number accepts integers too, but Integer rejects a value such as 2.5, which is then reported
    // as found `number`.
    case SchemaType::Number: return value.is_number();
    case SchemaType::Integer: return value.is_number_integer();
    case SchemaType::Boolean: return value.is_boolean();
    case SchemaType::Null: return value.is_null();
    }
    return false;
}

} // namespace

std::string_view schema_type_name(SchemaType type) { return type_names[static_cast<std::size_t>(type)]; }

std::string SchemaError::display() const {
    switch (m_kind) {
    case Kind::InvalidJson: return "schema is not valid JSON: " + m_text;
    case Kind::NotAnObject: return fmt::format("schema node at `{}` must be a JSON object", shown(m_text));
    case Kind::MissingType: return fmt::format("schema node at `{}` is missing a `type`", shown(m_text));
    case Kind::UnsupportedType: return fmt::format("schema node at `{}` has unsupported type `{}`", shown(m_text), m_found);
    case Kind::TooDeep: return fmt::format("schema node at `{}` is nested too deeply (limit {})", shown(m_text), max_schema_depth);
    }
    return {};
}

std::string SchemaCheckError::display() const {
    switch (m_kind) {
    case Kind::InvalidJson: return "output is not valid JSON: " + m_text;
    case Kind::TypeMismatch: return fmt::format("at `{}`: expected type `{}`, found `{}`", shown(m_text), m_expected, m_found);
    case Kind::MissingRequired: return fmt::format("at `{}`: missing required property `{}`", shown(m_text), m_expected);
    }
    return {};
}

std::expected<SchemaNode, SchemaError> compile_schema_text(std::string_view text) {
    auto value = qorva_json::parse(qorva_base::trim(text));
    if (!value) return std::unexpected(SchemaError(SchemaError::Kind::InvalidJson, value.error().display()));
    return compile_schema_node(*value, "", 0);
}

// Compiles one schema node and, through recursion, its children. The path follows the schema
// document, for example /properties/user/items, unlike the paths used when checking a value.
std::expected<SchemaNode, SchemaError> compile_schema_node(const qorva_json::Value& value, const std::string& path,
                                                           std::uint64_t depth) {
    // Tested before anything else, so deep nesting ends in an error instead of unbounded
    // recursion. The root has depth 0, and a node exactly at the limit is still accepted.
    if (depth > max_schema_depth) return std::unexpected(SchemaError(SchemaError::Kind::TooDeep, path));
    if (!value.is_object()) return std::unexpected(SchemaError(SchemaError::Kind::NotAnObject, path));
    const auto type = value.find("type");
    // A `type` that is not a string, such as a list of types, is reported as missing as well.
    if (type == value.end() || !type->is_string()) return std::unexpected(SchemaError(SchemaError::Kind::MissingType, path));
    const auto& name = type->get_ref<const std::string&>();
    SchemaNode node;
    // Searches the name table, and the position found is the enum value: `integer` stops at index
    // 4. Running off the end means the type is unsupported.
    std::size_t index = 0;
    while (index < type_names.size() && type_names[index] != name) ++index;
    if (index == type_names.size()) return std::unexpected(SchemaError(SchemaError::Kind::UnsupportedType, path, name));
    node.type = static_cast<SchemaType>(index);
    // A `properties` value that is not an object is ignored, but a bad schema inside it fails the
    // whole compilation.
    if (const auto properties = value.find("properties"); properties != value.end() && properties->is_object()) {
        for (const auto& [key, child] : properties->items()) {
            auto compiled = compile_schema_node(child, path + "/properties/" + key, depth + 1);
            if (!compiled) return std::unexpected(std::move(compiled.error()));
            node.properties.emplace(key, std::move(*compiled));
        }
    }
    if (const auto required = value.find("required"); required != value.end() && required->is_array()) {
        for (const auto& entry : *required) {
            // Entries that are not strings are skipped. A required name need not appear in
            // `properties`; then just its presence is checked.
            if (entry.is_string()) node.required.push_back(entry.get<std::string>());
        }
    }
    // Compiled whatever the node's type is, so a malformed `items` is an error even where the
    // check would not use it.
    if (const auto items = value.find("items"); items != value.end()) {
        auto compiled = compile_schema_node(*items, path + "/items", depth + 1);
        if (!compiled) return std::unexpected(std::move(compiled.error()));
        node.items = std::make_shared<const SchemaNode>(std::move(*compiled));
    }
    return node;
}

// Returns the parsed value on success, so the caller can store it without parsing the text again.
std::expected<qorva_json::Value, SchemaCheckError> check_json_text_against_schema(std::string_view text,
                                                                                 const SchemaNode& node) {
    auto value = qorva_json::parse(qorva_base::trim(text));
    if (!value) return std::unexpected(SchemaCheckError(SchemaCheckError::Kind::InvalidJson, value.error().display()));
    if (auto checked = check_value_against_schema(*value, node, ""); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    return std::move(*value);
}

// The path here follows the value, for example /users/0/name, so it points into the output being
// checked.
std::expected<void, SchemaCheckError> check_value_against_schema(const qorva_json::Value& value, const SchemaNode& node,
                                                                 const std::string& path) {
    // The type comes first, because the lookups below rely on the value really being an object or
    // an array.
    if (!fits(value, node.type)) {
        return std::unexpected(SchemaCheckError(SchemaCheckError::Kind::TypeMismatch, path,
                                                std::string(schema_type_name(node.type)), std::string(kind_name(value))));
    }
    if (node.type == SchemaType::Object) {
        // Required names are tested before any property is descended into, so a missing one is
        // reported ahead of a wrong type elsewhere. A key holding null counts as present.
        for (const auto& name : node.required) {
            if (!value.contains(name)) return std::unexpected(SchemaCheckError(SchemaCheckError::Kind::MissingRequired, path, name));
        }
        for (const auto& [name, child] : node.properties) {
            const auto member = value.find(name);
            // An absent optional property is fine, and members without an entry in `properties`
            // are not looked at.
            if (member == value.end()) continue;
            if (auto checked = check_value_against_schema(*member, child, path + "/" + name); !checked) return checked;
        }
    } else if (node.type == SchemaType::Array && node.items) {
        // One schema applies to all elements, and an empty array passes. Without `items` the
        // elements are not checked.
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (auto checked = check_value_against_schema(value[i], *node.items, path + "/" + std::to_string(i)); !checked) {
                return checked;
            }
        }
    }
    return {};
}

} // namespace qorva_agent::orchestration::workflow
