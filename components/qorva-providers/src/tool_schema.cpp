/*
 * Rewrites the JSON Schema of a tool's parameters into the form a provider family accepts.
 * shape_tool_schema picks the family's row of rules, has Shaper walk the schema from the root, and
 * then applies the rules that concern the root alone, so these see what the walk produced. The
 * walk builds a new document and leaves its input unchanged, because "$ref" is resolved against
 * that input. For the OpenAPI subset an object is converted after its children, so branches are
 * merged in converted form. schema_meets_rules_as_is answers from the same rows without a walk.
 */
#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <qorva_json/writer.hpp>
#include <qorva_providers/tool_schema.hpp>
#include <string>
#include <vector>

namespace qorva_providers {

using nlohmann::json;

namespace {

// Anthropic: the root is an object schema without top-level combinators; the rest is JSON
// Schema draft 2020-12 as written. OpenAI: the root is an object schema and every array schema
// has "items". Gemini: the OpenAPI subset of its `Schema` object. Cohere v1: the root's
// properties become `parameter_definitions`, so their types must be found behind "$ref".
constexpr std::array<SchemaRules, 4> rules_table{{
    {"anthropic", true, true, false, false, false, 0},
    {"openai", true, false, true, false, false, 128},
    {"gemini", true, false, true, true, true, 0},
    {"cohere", true, false, false, true, false, 0},
}};

/// The keywords of Gemini's `Schema` object; "oneOf", "allOf" and "const" are rewritten into
/// them before the list applies.
constexpr std::array<std::string_view, 22> gemini_keywords{"anyOf",
                                                           "default",
                                                           "description",
                                                           "enum",
                                                           "example",
                                                           "format",
                                                           "items",
                                                           "maxItems",
                                                           "maxLength",
                                                           "maxProperties",
                                                           "maximum",
                                                           "minItems",
                                                           "minLength",
                                                           "minProperties",
                                                           "minimum",
                                                           "nullable",
                                                           "pattern",
                                                           "properties",
                                                           "propertyOrdering",
                                                           "required",
                                                           "title",
                                                           "type"};

// "null" is absent on purpose: to_openapi expresses it as "nullable" before it consults this list.
constexpr std::array<std::string_view, 6> gemini_types{"string",  "number", "integer",
                                                       "boolean", "array",  "object"};

bool is_gemini_keyword(std::string_view key) {
    return std::find(gemini_keywords.begin(), gemini_keywords.end(), key) != gemini_keywords.end();
}

// Changes only A to Z and leaves other bytes alone, whatever the locale. It lets a type written
// "OBJECT" match "object".
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

/// The formats Gemini documents for a type.
bool gemini_format(std::string_view type, std::string_view format) {
    if (type == "string") return format == "enum" || format == "date-time";
    if (type == "number") return format == "float" || format == "double";
    if (type == "integer") return format == "int32" || format == "int64";
    return false;
}

// Accepts any JSON value, since a branch need not be an object. Only the plain string form counts;
// a list such as ["null"] does not.
bool is_null_type(const json& schema) {
    if (!schema.is_object()) return false;
    const auto type = schema.find("type");
    return type != schema.end() && type->is_string() &&
           type->get_ref<const std::string&>() == "null";
}

// Matches both spellings of a type: "array" and a list such as ["array", "null"].
bool has_type(const json& schema, std::string_view name) {
    const auto type = schema.find("type");
    if (type == schema.end()) return false;
    if (type->is_string()) return type->get_ref<const std::string&>() == name;
    if (type->is_array())
        return std::any_of(type->begin(), type->end(), [&](const json& each) {
            return each.is_string() && each.get_ref<const std::string&>() == name;
        });
    return false;
}

/// "#/$defs/a~1b" -> the value of that JSON pointer in `root`; nullptr when it names nothing.
const json* resolve_pointer(const json& root, std::string_view ref) {
    // Only references into the same document are resolved. "#" alone names the root itself, and
    // "#name" without a slash names nothing.
    if (!ref.starts_with("#")) return nullptr;
    ref.remove_prefix(1);
    const json* at = &root;
    while (!ref.empty()) {
        if (ref.front() != '/') return nullptr;
        ref.remove_prefix(1);
        // find gives npos for the last token, and min turns that into the remaining length.
        const std::size_t end = std::min(ref.find('/'), ref.size());
        std::string token;
        for (std::size_t i = 0; i < end; ++i) {
            // Both escapes are decoded in a single pass, so "~01" becomes "~1" and is not decoded
            // again to "/". A "~" before any other character is kept.
            if (ref[i] == '~' && i + 1 < end && (ref[i + 1] == '0' || ref[i + 1] == '1')) {
                token += ref[i + 1] == '0' ? '~' : '/';
                ++i;
            } else {
                token += ref[i];
            }
        }
        ref.remove_prefix(end);
        // Only object members can be stepped into, so a pointer through an array, such as
        // "#/anyOf/0", gives nullptr.
        if (!at->is_object()) return nullptr;
        const auto found = at->find(token);
        if (found == at->end()) return nullptr;
        at = &*found;
    }
    return at;
}

// Moves allowed values into the description, for an enum that the target schema can't hold. With
// the description "Size" and the values 1 and 2 it becomes "Size Allowed values: 1, 2." A
// description that is not a string is replaced.
void describe_values(json& out, const json& values) {
    std::string listed;
    for (const auto& value : values) {
        if (!listed.empty()) listed += ", ";
        listed += qorva_json::to_compact(value);
    }
    std::string description = out.contains("description") && out["description"].is_string()
                                  ? out["description"].get<std::string>()
                                  : std::string();
    if (!description.empty()) description += ' ';
    description += "Allowed values: " + listed + ".";
    out["description"] = std::move(description);
}

// Walks one schema under one set of rules. The references being followed are state of the walk, so
// a Shaper belongs to a single root.
class Shaper {
public:
    Shaper(const SchemaRules& rules, const json& root) : m_rules(rules), m_root(root) {}

    // Returns the shaped copy of one schema. depth counts the references followed to get here, not
    // the nesting, so deeply nested schemas without "$ref" stay at 0.
    json node(const json& schema, std::size_t depth) {
        if (!schema.is_object()) {
            // A boolean schema ("anything" or "nothing") has no form in the OpenAPI subset.
            return m_rules.openapi_subset ? json{{"type", "string"}} : schema;
        }
        // This must come before the keyword loop, which would drop "$ref" under the OpenAPI subset
        // and lose the target.
        if (m_rules.refs_resolved) {
            const auto ref = schema.find("$ref");
            if (ref != schema.end() && ref->is_string())
                return referenced(schema, ref->get<std::string>(), depth);
        }
        json out = json::object();
        for (const auto& [key, value] : schema.items()) {
            // The definitions are not needed in the output once references are inlined; lookups go
            // to m_root, which still has them.
            if (m_rules.refs_resolved && (key == "$defs" || key == "definitions")) continue;
            // The three extra keywords pass the filter only so that to_openapi can rewrite them
            // below.
            if (m_rules.openapi_subset && !is_gemini_keyword(key) && key != "oneOf" &&
                key != "allOf" && key != "const")
                continue;
            out[key] = member(key, value, depth);
        }
        if (m_rules.openapi_subset) to_openapi(out);
        // Runs after to_openapi, which may have reduced the type to "array" or removed an empty
        // "items".
        if (m_rules.items_for_arrays && has_type(out, "array") && !out.contains("items"))
            out["items"] = m_rules.openapi_subset ? json{{"type", "string"}} : json::object();
        return out;
    }

private:
    // Both references are borrowed, so the rules and the root must outlive the Shaper.
    const SchemaRules& m_rules;
    const json& m_root;
    std::vector<std::string> m_following; // the references being resolved, outermost first

    // Decides by keyword which values hold schemas and must be walked. Values of other keywords,
    // such as "default" or "enum", are data and are copied untouched even if they look like
    // schemas.
    json member(const std::string& key, const json& value, std::size_t depth) {
        if (key == "properties" || key == "$defs" || key == "definitions" ||
            key == "patternProperties" || key == "dependentSchemas") {
            if (!value.is_object()) return value;
            // The keys here are names chosen by the schema's writer, not keywords. Only their
            // values go through node, so a property called "const" is neither filtered out nor
            // rewritten.
            json out = json::object();
            for (const auto& [name, property] : value.items())
                out[name] = node(property, depth);
            return out;
        }
        if (key == "items" || key == "additionalProperties" || key == "not" || key == "contains" ||
            key == "if" || key == "then" || key == "else" || key == "propertyNames" ||
            key == "unevaluatedProperties" || key == "unevaluatedItems") {
            // "items" may be one schema or a tuple of them; booleans, as in
            // "additionalProperties": false, are passed through.
            if (value.is_object()) return node(value, depth);
            if (value.is_array()) return many(value, depth);
            return value;
        }
        if (key == "anyOf" || key == "oneOf" || key == "allOf" || key == "prefixItems") {
            return value.is_array() ? many(value, depth) : value;
        }
        return value;
    }

    json many(const json& values, std::size_t depth) {
        json out = json::array();
        for (const auto& each : values) {
            // A null branch is kept as it is: the OpenAPI pass turns it into "nullable".
            out.push_back(m_rules.openapi_subset && is_null_type(each) ? each : node(each, depth));
        }
        return out;
    }

    /// The schema `ref` names, with the keywords written beside "$ref" taking precedence.
    json referenced(const json& schema, const std::string& ref, std::size_t depth) {
        json siblings = schema;
        // Without this, node would find the same "$ref" again and recurse without end.
        siblings.erase("$ref");
        json out = node(siblings, depth);
        const json* target = resolve_pointer(m_root, ref);
        json base;
        // Only references still being resolved count. Two properties may thus both use "#/$defs/a"
        // and get full copies, while an "a" that contains itself is cut off at the inner
        // reference.
        const bool circular =
            std::find(m_following.begin(), m_following.end(), ref) != m_following.end();
        if (target != nullptr && !circular && depth < max_schema_ref_depth) {
            // The entry must be present exactly while the target is walked, because nested calls
            // of referenced search this list.
            m_following.push_back(ref);
            base = node(*target, depth + 1);
            m_following.pop_back();
        } else {
            // Too deep, circular or unknown: the target's type alone, so a call still has a shape.
            const bool typed = target != nullptr && target->is_object() &&
                               target->contains("type") && (*target)["type"].is_string();
            // A target type that is a list, or missing, falls back to "object".
            base = json{{"type", typed ? (*target)["type"] : json("object")}};
            if (m_rules.openapi_subset) to_openapi(base);
        }
        if (!base.is_object()) return out;
        // Precedence goes by whole keyword: "properties" beside the reference replaces the
        // target's "properties" and the two are not merged.
        for (auto& [key, value] : base.items())
            if (!out.contains(key)) out[key] = std::move(value);
        return out;
    }

    /// Gemini's `Schema` from an already walked object.
    static void to_openapi(json& out) {
        // The order of the steps matters. "oneOf" is renamed first so that the "anyOf" step
        // handles it, and "const" becomes an "enum" before enums are checked. Branches are merged
        // before type, format and required are looked at, since they may bring those in. The type
        // is settled before the format, which is judged by it.
        if (auto one_of = out.find("oneOf"); one_of != out.end()) {
            if (!out.contains("anyOf")) out["anyOf"] = std::move(*one_of);
            out.erase("oneOf");
        }
        if (auto all_of = out.find("allOf"); all_of != out.end()) {
            // The branches are taken out first, because merge_branch inserts into out while they
            // are read.
            json branches = std::move(*all_of);
            out.erase("allOf");
            if (branches.is_array())
                for (auto& branch : branches)
                    merge_branch(out, std::move(branch));
        }
        if (auto constant = out.find("const"); constant != out.end()) {
            // A constant "a" becomes the enum ["a"]. A constant 5 becomes [5], which the enum step
            // below then moves into the description.
            if (!out.contains("enum")) out["enum"] = json::array({*constant});
            out.erase("const");
        }
        bool nullable = false;
        // A null alternative becomes a flag, and a single remaining branch is folded into the
        // parent: a choice of string or null ends as type "string" with "nullable" true. If only
        // null branches were given, just the flag remains.
        if (auto any_of = out.find("anyOf"); any_of != out.end() && any_of->is_array()) {
            json kept = json::array();
            for (auto& branch : *any_of) {
                if (is_null_type(branch)) {
                    nullable = true;
                } else {
                    kept.push_back(std::move(branch));
                }
            }
            // Erased before the merge so that a single branch with an "anyOf" of its own can hand
            // it over; merge_branch skips keywords already present.
            out.erase("anyOf");
            if (kept.size() == 1) {
                merge_branch(out, std::move(kept[0]));
            } else if (!kept.empty()) {
                out["anyOf"] = std::move(kept);
            }
        }
        if (auto type = out.find("type"); type != out.end()) {
            std::string chosen;
            if (type->is_array()) {
                // The first type other than null wins: ["null", "integer", "string"] gives
                // "integer" and sets nullable.
                for (const auto& each : *type) {
                    if (!each.is_string()) continue;
                    if (each.get_ref<const std::string&>() == "null") {
                        nullable = true;
                    } else if (chosen.empty()) {
                        chosen = each.get<std::string>();
                    }
                }
            } else if (type->is_string()) {
                chosen = type->get<std::string>();
                if (chosen == "null") {
                    nullable = true;
                    chosen.clear();
                }
            }
            // An unknown type, or none left after null is removed, becomes "string". From here on
            // a "type" that is present is a string from gemini_types, which the format check
            // relies on.
            chosen = ascii_lower(chosen);
            if (std::find(gemini_types.begin(), gemini_types.end(), chosen) == gemini_types.end())
                chosen = "string";
            *type = chosen;
        }
        if (nullable) out["nullable"] = true;
        if (auto values = out.find("enum"); values != out.end()) {
            const bool strings =
                values->is_array() && std::all_of(values->begin(), values->end(),
                                                  [](const json& v) { return v.is_string(); });
            if (!strings) {
                // Copied because the erase invalidates values.
                const json dropped = *values;
                out.erase("enum");
                if (dropped.is_array() && !dropped.empty()) describe_values(out, dropped);
            }
        }
        // A format stays only if it suits the type: "date-time" on a string is kept, while "date"
        // on a string or any format without a type is removed.
        if (auto format = out.find("format"); format != out.end()) {
            const auto type = out.find("type");
            const bool kept = format->is_string() && type != out.end() &&
                              gemini_format(type->get_ref<const std::string&>(),
                                            format->get_ref<const std::string&>());
            if (!kept) out.erase("format");
        }
        if (auto items = out.find("items"); items != out.end() && items->is_array()) {
            // The tuple form: Gemini takes one item schema.
            if (items->empty()) {
                // With no schema to take, "items" goes away, and node then supplies the default
                // for an array type.
                out.erase("items");
            } else {
                json first = std::move((*items)[0]);
                *items = std::move(first);
            }
        }
        if (auto required = out.find("required"); required != out.end()) {
            const auto properties = out.find("properties");
            // Keeps only names that "properties" defines. With properties a and b, ["a", "c"]
            // becomes ["a"]; if nothing is left, the keyword is removed.
            json kept = json::array();
            if (required->is_array() && properties != out.end() && properties->is_object()) {
                for (const auto& name : *required)
                    if (name.is_string() &&
                        properties->contains(name.get_ref<const std::string&>()))
                        kept.push_back(name);
            }
            if (kept.empty()) {
                out.erase("required");
            } else {
                *required = std::move(kept);
            }
        }
    }

    /// Adds a branch's keywords to `out`: its properties and required names join `out`'s, any
    /// other keyword `out` already has stays as it is.
    static void merge_branch(json& out, json branch) {
        // branch is taken by value, so its parts can be moved out. Existing entries win, so the
        // earliest of several "allOf" branches decides a conflict.
        if (!branch.is_object()) return;
        for (auto& [key, value] : branch.items()) {
            if (key == "properties" && value.is_object() && out.contains("properties") &&
                out["properties"].is_object()) {
                for (auto& [name, property] : value.items())
                    if (!out["properties"].contains(name))
                        out["properties"][name] = std::move(property);
            } else if (key == "required" && value.is_array() && out.contains("required") &&
                       out["required"].is_array()) {
                // Names already listed are skipped, so merging ["a", "b"] into ["a"] gives ["a",
                // "b"].
                for (auto& name : value)
                    if (std::find(out["required"].begin(), out["required"].end(), name) ==
                        out["required"].end())
                        out["required"].push_back(std::move(name));
            } else if (!out.contains(key)) {
                out[key] = std::move(value);
            }
        }
    }
};

// Only the plain string "object" counts. A missing type or ["object", "null"] does not, and
// shape_tool_schema then sets the type itself.
bool root_is_object(const json& schema) {
    if (!schema.is_object()) return false;
    const auto type = schema.find("type");
    return type != schema.end() && type->is_string() &&
           type->get_ref<const std::string&>() == "object";
}

bool root_has_combinators(const json& schema) {
    return schema.is_object() &&
           (schema.contains("oneOf") || schema.contains("allOf") || schema.contains("anyOf"));
}

} // namespace

// Rows are chosen by position, so the order of rules_table must match these indices. A value
// outside the cases gets the first row.
const SchemaRules& schema_rules(SchemaFamily family) {
    switch (family) {
    case SchemaFamily::Anthropic:
        return rules_table[0];
    case SchemaFamily::OpenAI:
        return rules_table[1];
    case SchemaFamily::Gemini:
        return rules_table[2];
    case SchemaFamily::Cohere:
        return rules_table[3];
    }
    return rules_table[0];
}

json shape_tool_schema(SchemaFamily family, const json& schema) {
    const SchemaRules& rules = schema_rules(family);
    // Anything but an object, null included, is treated as an empty schema and ends as {"type":
    // "object"}. This local must outlive shaper, which holds a reference to it.
    const json root = schema.is_object() ? schema : json::object();
    Shaper shaper(rules, root);
    json out = shaper.node(root, 0);
    // The combinators are removed from the root only, not merged into it; nested ones remain.
    if (rules.root_without_combinators) {
        out.erase("oneOf");
        out.erase("allOf");
        out.erase("anyOf");
    }
    // "items" is erased too, since a root that was an array would otherwise keep it beside the
    // type "object".
    if (rules.object_root && !root_is_object(out)) {
        out["type"] = "object";
        out.erase("items");
    }
    // The arguments are always an object, never null.
    if (rules.openapi_subset) out.erase("nullable");
    return out;
}

bool schema_meets_rules_as_is(SchemaFamily family, const json& schema) {
    const SchemaRules& rules = schema_rules(family);
    // These rules concern nested schemas and can't be judged from the root, so the answer is a
    // cautious false even for a schema that happens to comply. In rules_table only the Anthropic
    // row gets past this line.
    if (rules.items_for_arrays || rules.refs_resolved || rules.openapi_subset) return false;
    if (rules.object_root && !root_is_object(schema)) return false;
    return !(rules.root_without_combinators && root_has_combinators(schema));
}

} // namespace qorva_providers
