/*
 * Plays the request validation of several model vendors, so that a test server refuses what the
 * real service would. The path of a POST picks a vendor family, that family's checker gathers
 * problems from the JSON body, and the list becomes a 400 response in the vendor's own error
 * shape; an empty list means no refusal. A separate pair of functions spans two requests: one
 * rebuilds the blocks of a streamed Anthropic answer, the other compares them with what the next
 * request sends back. The checkers look members up through shared helpers that turn a missing
 * member into null or an empty string.
 */
#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <qorva_json/writer.hpp>
#include <qorva_testkit/vendor_rules.hpp>

#include <qorva_base/utf8.hpp>
#include <optional>
#include <set>

namespace qorva_testkit {

using nlohmann::json;

namespace {

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

bool letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool digit(char c) {
    return c >= '0' && c <= '9';
}

/// `^[a-zA-Z0-9_-]{1,64}$`, the name rule of Anthropic and OpenAI.
bool plain_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return letter(c) || digit(c) || c == '_' || c == '-'; });
}

/// Gemini's: a letter or an underscore first, then letters, digits, '_', '.', ':' or '-', up
/// to 64 in all.
bool gemini_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    if (!letter(name.front()) && name.front() != '_') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return letter(c) || digit(c) || c == '_' || c == '.' || c == ':' || c == '-';
    });
}

// Gives null for a missing key and also for a value that is no object, so lookups can be chained
// on unchecked input. A member whose value is JSON null is still found and yields a non-null
// pointer. The pointer refers into the passed object and must not outlive it.
const json* find(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Missing and non-string values both read as "", so a rule that refuses an empty name refuses an
// absent or numeric one too.
std::string text_of(const json* value) {
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// The type may be one name or a list of names: both "array" and ["array", "null"] count as an
// array schema.
bool is_array_schema(const json& schema) {
    const json* type = find(schema, "type");
    if (type == nullptr) return false;
    if (type->is_string()) return type->get_ref<const std::string&>() == "array";
    if (type->is_array())
        return std::any_of(type->begin(), type->end(), [](const json& t) { return t == "array"; });
    return false;
}

/// A Python tuple's repr, the form OpenAI names a place in a schema with.
std::string python_tuple(const std::vector<json>& parts) {
    // Strings are put in single quotes and numbers are dumped bare, so the parts anyOf and 0 give
    // ('anyOf', 0). A single part keeps Python's trailing comma, as in ('items',).
    std::string out = "(";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) out += ", ";
        out += parts[i].is_string() ? "'" + parts[i].get<std::string>() + "'" : parts[i].dump();
    }
    if (parts.size() == 1) out += ',';
    return out + ")";
}

// ---- OpenAI ---------------------------------------------------------------------------------

struct OpenAiProblem {
    std::string message;
    std::string param;
    std::string code;
};

/// The first array schema without "items" under `schema`, as the place OpenAI names.
std::optional<std::vector<json>> itemless_array(const json& schema, std::vector<json>& at) {
    // Depth-first search in which `at` is one shared stack: a branch pushes its keys before
    // descending and pops them after finding nothing. On a hit the stack is copied into the result
    // and left as it is. For an object whose property "tags" is an array without items, the result
    // is ("properties", "tags").
    if (!schema.is_object()) return std::nullopt;
    if (is_array_schema(schema) && !schema.contains("items")) return at;
    // The json type keeps object keys sorted, so "first" means first in key order and not in the
    // order the client wrote: with faulty properties "b" and "a", "a" is named.
    for (const auto& [key, value] : schema.items()) {
        // These members map names to schemas, so a step down adds two parts, the keyword and the
        // name, and the way back removes two. A property that happens to be called "items" is thus
        // taken as a name here, not as the keyword.
        if ((key == "properties" || key == "$defs" || key == "definitions") && value.is_object()) {
            for (const auto& [name, property] : value.items()) {
                at.push_back(key);
                at.push_back(name);
                if (auto found = itemless_array(property, at)) return found;
                at.resize(at.size() - 2);
            }
        } else if ((key == "items" || key == "additionalProperties" || key == "not") &&
                   value.is_object()) {
            at.push_back(key);
            if (auto found = itemless_array(value, at)) return found;
            at.pop_back();
        } else if ((key == "anyOf" || key == "oneOf" || key == "allOf" || key == "prefixItems") &&
                   value.is_array()) {
            // A list member is named by its keyword and its position, so the second branch of an
            // anyOf is reported as ('anyOf', 1).
            for (std::size_t i = 0; i < value.size(); ++i) {
                at.push_back(key);
                at.push_back(i);
                if (auto found = itemless_array(value[i], at)) return found;
                at.resize(at.size() - 2);
            }
        }
    }
    return std::nullopt;
}

/// The models Mistral serves under its own names ("mistral-large-latest", "codestral-2501", …):
/// a request for one goes to Mistral's endpoint, which holds its own rules on top of OpenAI's.
bool mistral_model(std::string_view model) {
    for (std::string_view prefix : {"mistral-", "open-mistral", "open-mixtral", "codestral", "magistral",
                                    "ministral", "pixtral", "devstral"}) {
        if (model.starts_with(prefix)) return true;
    }
    return false;
}

bool alphanumeric_id(std::string_view id) {
    return id.size() == 9 && std::all_of(id.begin(), id.end(), [](char c) { return letter(c) || digit(c); });
}

/// What the vendors of the OpenAI request format say of the conversation's ids and members:
/// OpenAI's 40-character ids, Mistral's nine letters and digits and its refusal of any member
/// it does not declare ("reasoning_content").
void openai_message_problems(const json& body, std::vector<OpenAiProblem>& out) {
    const json* messages = find(body, "messages");
    if (messages == nullptr || !messages->is_array()) return;
    // The model name in the body decides, not the path, because both kinds of model arrive on the
    // same chat completions path.
    const bool mistral = mistral_model(text_of(find(body, "model")));
    const auto check_id = [&](const std::string& id, const std::string& param) {
        // For a Mistral model the nine-character rule replaces the length limit, so an id gives at
        // most one problem. "call_1" is refused for its length and its underscore, while
        // "abc123XYZ" passes. For other models both pass, and the limit starts to bite at 41
        // characters.
        if (mistral && !alphanumeric_id(id)) {
            out.push_back({fmt::format("Tool call id was {} but must be a-z, A-Z, 0-9, with a length of 9.", id),
                           param, "3280"});
        } else if (id.size() > 40) {
            out.push_back({fmt::format("Invalid '{}': string too long. Expected a string with maximum length 40, "
                                       "but got a string with length {} instead.",
                                       param, id.size()),
                           param, "string_above_max_length"});
        }
    };
    for (std::size_t i = 0; i < messages->size(); ++i) {
        const json& message = (*messages)[i];
        // The test is for presence alone, so a "reasoning_content" of null is refused like any
        // other value.
        if (mistral && find(message, "reasoning_content") != nullptr)
            out.push_back({fmt::format("body.messages.{}.assistant.reasoning_content: Extra inputs are not permitted", i),
                           fmt::format("messages[{}].reasoning_content", i), "extra_forbidden"});
        // Ids that are absent or no strings are passed over here; the two lookups judge the form
        // of an id, not whether it is there.
        if (const json* id = find(message, "tool_call_id"); id != nullptr && id->is_string())
            check_id(id->get<std::string>(), fmt::format("messages[{}].tool_call_id", i));
        const json* calls = find(message, "tool_calls");
        if (calls == nullptr || !calls->is_array()) continue;
        for (std::size_t c = 0; c < calls->size(); ++c) {
            if (const json* id = find((*calls)[c], "id"); id != nullptr && id->is_string())
                check_id(id->get<std::string>(), fmt::format("messages[{}].tool_calls[{}].id", i, c));
        }
    }
}

// Collects problems in a fixed order: conversation first, then the tool count, then the tools one
// by one. The order is visible to clients, since the OpenAI response carries just the first entry.
std::vector<OpenAiProblem> openai_problems(const json& body) {
    std::vector<OpenAiProblem> out;
    openai_message_problems(body, out);
    const json* tools = find(body, "tools");
    if (tools == nullptr || !tools->is_array()) return out;
    // 128 tools pass and 129 do not. The loop below still runs after this, so the returned list
    // also holds the problems of single tools.
    if (tools->size() > 128)
        out.push_back(
            {fmt::format(
                 "Invalid 'tools': array too long. Expected an array with maximum length 128, but "
                 "got an array with length {} instead.",
                 tools->size()),
             "tools", "array_above_max_length"});
    for (std::size_t i = 0; i < tools->size(); ++i) {
        const json* function = find((*tools)[i], "function");
        if (function == nullptr) continue;
        const std::string name = text_of(find(*function, "name"));
        const std::string name_param = fmt::format("tools[{}].function.name", i);
        // The length is tested before the pattern because plain_name also fails on long names. A
        // 65-character name therefore gets the length error, and the pattern error is left for
        // empty names and forbidden characters.
        if (name.size() > 64) {
            out.push_back(
                {fmt::format(
                     "Invalid '{}': string too long. Expected a string with maximum length 64, but "
                     "got a string with length {} instead.",
                     name_param, name.size()),
                 name_param, "string_above_max_length"});
        } else if (!plain_name(name)) {
            out.push_back(
                {fmt::format(
                     "Invalid '{}': string does not match pattern. Expected a string that matches "
                     "the pattern '^[a-zA-Z0-9_-]+$'.",
                     name_param),
                 name_param, "invalid_value"});
        }
        // A function without parameters is accepted, and its schema checks are skipped.
        const json* parameters = find(*function, "parameters");
        if (parameters == nullptr) continue;
        const std::string param = fmt::format("tools[{}].function.parameters", i);
        const json* type = find(*parameters, "type");
        // The comparison is with the plain string, so a list such as ["object", "null"] is refused
        // as well. Anything that is no string, a missing type included, is shown as "None" in the
        // message.
        if (type == nullptr || *type != "object") {
            out.push_back(
                {fmt::format(
                     "Invalid schema for function '{}': schema must be a JSON Schema of 'type: "
                     "\"object\"', got 'type: \"{}\"'.",
                     name,
                     type != nullptr && type->is_string() ? type->get<std::string>() : "None"),
                 param, "invalid_function_parameters"});
            continue;
        }
        // A fresh path stack for each tool, so places start at that tool's parameters. The search
        // stops at its first hit, which gives at most one missing-items problem per tool.
        std::vector<json> at;
        if (auto place = itemless_array(*parameters, at))
            out.push_back(
                {fmt::format(
                     "Invalid schema for function '{}': In context={}, array schema missing items.",
                     name, python_tuple(*place)),
                 param, "invalid_function_parameters"});
    }
    return out;
}

// ---- Anthropic (and Bedrock's Claude) ---------------------------------------------------------

constexpr std::array<std::string_view, 7> json_schema_types{"array",  "boolean", "integer", "null",
                                                            "number", "object",  "string"};

// Declared ahead because the map and list helpers call it while it calls them: a schema contains
// schemas.
bool schema_value(const json& value);

// Member names are free and an empty object passes, since a function without arguments has empty
// "properties".
bool schema_map(const json& value) {
    if (!value.is_object()) return false;
    return std::all_of(value.begin(), value.end(),
                       [](const json& each) { return schema_value(each); });
}

// Unlike a map of schemas, the list must hold at least one entry: "anyOf": [] makes the whole
// schema invalid.
bool schema_list(const json& value) {
    if (!value.is_array() || value.empty()) return false;
    return std::all_of(value.begin(), value.end(),
                       [](const json& each) { return schema_value(each); });
}

bool type_name(const json& value) {
    return value.is_string() &&
           std::find(json_schema_types.begin(), json_schema_types.end(),
                     value.get_ref<const std::string&>()) != json_schema_types.end();
}

/// Whether `value` is a schema by the draft 2020-12 meta-schema, for the keywords that have a
/// shape there (the rest are annotations or extensions, which it allows).
bool schema_value(const json& value) {
    // A bare true or false is a complete schema in this draft, which is what lets
    // "additionalProperties": false pass through the same recursion.
    if (value.is_boolean()) return true;
    if (!value.is_object()) return false;
    for (const auto& [key, member] : value.items()) {
        // Starts as true so that a keyword none of the branches names is accepted whatever its
        // value.
        bool ok = true;
        if (key == "type") {
            // A list of types must be non-empty and without repeats. The repeats show up as a size
            // difference: ["string", "string"] has two elements but a set of one.
            ok = type_name(member) ||
                 (member.is_array() && !member.empty() &&
                  std::all_of(member.begin(), member.end(), type_name) &&
                  std::set<json>(member.begin(), member.end()).size() == member.size());
        } else if (key == "properties" || key == "$defs" || key == "definitions" ||
                   key == "patternProperties" || key == "dependentSchemas") {
            ok = schema_map(member);
        } else if (key == "items" || key == "additionalProperties" || key == "not" ||
                   key == "contains" || key == "if" || key == "then" || key == "else" ||
                   key == "propertyNames" || key == "unevaluatedItems" ||
                   key == "unevaluatedProperties") {
            ok = schema_value(member);
        } else if (key == "anyOf" || key == "oneOf" || key == "allOf" || key == "prefixItems") {
            ok = schema_list(member);
        } else if (key == "required") {
            // Strings without repeats, by the same set comparison as for type lists. An empty list
            // is allowed here, because all_of holds on an empty range and both sizes are 0.
            ok = member.is_array() &&
                 std::all_of(member.begin(), member.end(),
                             [](const json& n) { return n.is_string(); }) &&
                 std::set<json>(member.begin(), member.end()).size() == member.size();
        } else if (key == "enum") {
            ok = member.is_array();
        } else if (key == "minimum" || key == "maximum" || key == "exclusiveMinimum" ||
                   key == "exclusiveMaximum" || key == "multipleOf") {
            ok = member.is_number();
        } else if (key == "minLength" || key == "maxLength" || key == "minItems" ||
                   key == "maxItems" || key == "minProperties" || key == "maxProperties") {
            // The parser stores non-negative integers as unsigned, while a value built in code
            // from a signed integer is stored as signed. Both forms are accepted, so 0 and 3 pass
            // and -1 does not.
            ok = member.is_number_unsigned() ||
                 (member.is_number_integer() && member.get<std::int64_t>() >= 0);
        } else if (key == "description" || key == "title" || key == "format" || key == "pattern" ||
                   key == "$ref" || key == "$schema" || key == "$id" || key == "$comment" ||
                   key == "$anchor") {
            ok = member.is_string();
        }
        // One bad member settles it. The caller gets a yes or no without a place, which is all the
        // vendor's message needs.
        if (!ok) return false;
    }
    return true;
}

/// The output ceilings Anthropic documents for a few models, by exact id.
std::optional<std::uint64_t> claude_ceiling(std::string_view model) {
    // Ids are compared whole, not by prefix. For a model that is not listed the result is empty,
    // and the caller then applies no ceiling.
    for (std::string_view id : {"claude-opus-4-1", "claude-opus-4-1-20250805", "anthropic.claude-opus-4-1-20250805-v1:0",
                                "claude-opus-4-1@20250805"}) {
        if (model == id) return 32000;
    }
    return std::nullopt;
}

/// Anthropic's limits on "max_tokens" and "thinking", and its rules for the conversation's
/// thinking blocks (signed) and call ids (its pattern).
void anthropic_request_problems(const json& body, std::vector<std::string>& out) {
    // What is no chat request (a transport test's "{}") is left to its test.
    const json* messages = find(body, "messages");
    if (messages == nullptr || !messages->is_array()) return;
    const json* max_tokens = find(body, "max_tokens");
    // Negative, fractional and non-numeric values all become 0, as does a missing member. The
    // branches below separate the last case by its null pointer, so "max_tokens": -5 is told it
    // must be at least 1 and not that the field is required.
    const std::uint64_t limit = max_tokens != nullptr && max_tokens->is_number_unsigned() ? max_tokens->get<std::uint64_t>() : 0;
    if (max_tokens == nullptr) {
        out.push_back("max_tokens: Field required");
    } else if (limit < 1) {
        out.push_back("max_tokens: Input should be greater than or equal to 1");
    } else if (const auto ceiling = claude_ceiling(text_of(find(body, "model"))); ceiling && limit > *ceiling) {
        // Reached for limits above the ceiling: with a ceiling of 32000, a request for 32000
        // passes and one for 32001 is refused.
        out.push_back(fmt::format("max_tokens: {} > {}, which is the maximum allowed number of output tokens for {}",
                                  limit, *ceiling, text_of(find(body, "model"))));
    }
    // Only "enabled" carries a budget to check; a request with another thinking type, or without
    // the member, skips this block.
    if (const json* thinking = find(body, "thinking"); thinking != nullptr && text_of(find(*thinking, "type")) == "enabled") {
        const json* budget = find(*thinking, "budget_tokens");
        const std::uint64_t tokens = budget != nullptr && budget->is_number_unsigned() ? budget->get<std::uint64_t>() : 0;
        // The budget must be at least 1024 and strictly below max_tokens. A budget of 1024 with
        // max_tokens 1024 is refused and with 1025 passes. A missing budget reads as 0 and gets
        // the first message.
        if (tokens < 1024)
            out.push_back("thinking.enabled.budget_tokens: Input should be greater than or equal to 1024");
        else if (limit <= tokens)
            out.push_back("`max_tokens` must be greater than `thinking.budget_tokens`. Please consult our documentation "
                          "at https://docs.claude.com/en/docs/build-with-claude/extended-thinking#max-tokens-and-context-window-size");
    }
    std::set<std::string> answered; // a call has one result, in the whole conversation
    for (std::size_t i = 0; i < messages->size(); ++i) {
        const json* content = find((*messages)[i], "content");
        if (content == nullptr || !content->is_array()) continue;
        for (std::size_t b = 0; b < content->size(); ++b) {
            const json& block = (*content)[b];
            const std::string type = text_of(find(block, "type"));
            // The set is filled across messages, so a result repeated in a later turn is caught as
            // well. The insert happens for each tool_result, and the second one with the same id
            // reports the problem. Results without an id share the empty id and so count as
            // repeats of each other.
            if (type == "tool_result" && !answered.insert(text_of(find(block, "tool_use_id"))).second)
                out.push_back(fmt::format("messages.{}.content.{}: each tool_use must have a single result. "
                                          "Found multiple `tool_result` blocks with id: {}",
                                          i, b, text_of(find(block, "tool_use_id"))));
            // Tests just that the member is there. Whether it is the signature that was issued is
            // a matter for anthropic_echo_refusal, which has the earlier answer to compare with.
            if (type == "thinking" && find(block, "signature") == nullptr)
                out.push_back(fmt::format("messages.{}.content.{}.thinking.signature: Field required", i, b));
            // Shared by the two block types because they hold the call id under different keys. An
            // absent id reads as "" and fails the pattern, so it needs no message of its own.
            const auto check = [&](std::string_view key) {
                const std::string id = text_of(find(block, key));
                if (!plain_name(id))
                    out.push_back(fmt::format("messages.{}.content.{}.{}.{}: String should match pattern "
                                              "'^[a-zA-Z0-9_-]+$'",
                                              i, b, type, key));
            };
            if (type == "tool_use") check("id");
            if (type == "tool_result") check("tool_use_id");
        }
    }
}

// Problems of the request itself are collected before those of its tools, so they are the ones a
// client sees when both occur: the response quotes the first entry.
std::vector<std::string> anthropic_problems(const json& body) {
    std::vector<std::string> out;
    anthropic_request_problems(body, out);
    const json* tools = find(body, "tools");
    if (tools == nullptr || !tools->is_array()) return out;
    std::set<std::string> names;
    // Set by a repeated name and reported once after the loop, however many tools share names. The
    // problem is about the list and so has no tool index.
    bool repeated = false;
    for (std::size_t i = 0; i < tools->size(); ++i) {
        const json& tool = (*tools)[i];
        // A tool without a type is a custom one, the same as type "custom". Others are skipped
        // before their name is recorded, so they take no part in the uniqueness rule.
        const std::string kind = text_of(find(tool, "type"));
        // The vendor's own server tools ("web_search_20250305", …) have no schema of ours.
        if (!kind.empty() && kind != "custom") continue;
        const std::string name = text_of(find(tool, "name"));
        if (!names.insert(name).second) repeated = true;
        if (!plain_name(name))
            out.push_back(fmt::format(
                "tools.{}.custom.name: String should match pattern '^[a-zA-Z0-9_-]{{1,64}}$'", i));
        // From here on the first schema problem ends the work on this tool, so a tool adds at most
        // one of them, possibly next to a name problem. The next tool is still examined.
        const json* schema = find(tool, "input_schema");
        if (schema == nullptr) {
            out.push_back(fmt::format("tools.{}.custom.input_schema: Field required", i));
            continue;
        }
        if (const json* type = find(*schema, "type"); type == nullptr || *type != "object") {
            out.push_back(
                fmt::format("tools.{}.custom.input_schema.type: Input should be 'object'", i));
            continue;
        }
        // These keywords are refused just at the root of the input schema. Deeper down they are
        // legal, and schema_value checks them there as lists of schemas.
        if (schema->contains("oneOf") || schema->contains("allOf") || schema->contains("anyOf")) {
            out.push_back(fmt::format(
                "tools.{}.custom.input_schema: input_schema does not support oneOf, allOf, or "
                "anyOf at the top level",
                i));
            continue;
        }
        // Runs last, on a root already known to be an object schema, so this general message
        // appears only when none of the more exact ones above applied.
        if (!schema_value(*schema))
            out.push_back(fmt::format(
                "tools.{}.custom.input_schema: JSON schema is invalid. It must match JSON Schema "
                "draft 2020-12 (https://json-schema.org/draft/2020-12). Learn more about tool "
                "use at https://docs.claude.com/en/docs/tool-use.",
                i));
    }
    if (repeated) out.push_back("tools: Tool names must be unique.");
    return out;
}

// ---- Gemini -----------------------------------------------------------------------------------

constexpr std::array<std::string_view, 22> gemini_fields{"anyOf",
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

// Held in upper case and compared with the upper-cased input, so "string" and "STRING" are the
// same type to the parser.
constexpr std::array<std::string_view, 8> gemini_type_names{
    "TYPE_UNSPECIFIED", "STRING", "NUMBER", "INTEGER", "BOOLEAN", "ARRAY", "OBJECT", "NULL"};

// Changes ASCII letters alone and does not depend on the locale.
std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

/// The errors Gemini's parser gives a `Schema` object (field names, value kinds), with the
/// place in proto form ("parameters.properties[2].value").
void gemini_parse_errors(const json& schema, const std::string& at, std::vector<std::string>& out) {
    // Appends to `out` and keeps going after an error, because Gemini's response lists the
    // problems together. The path in `at` grows with each level of recursion.
    if (!schema.is_object()) {
        out.push_back(fmt::format(
            "Invalid value at '{}' (type.googleapis.com/google.ai.generativelanguage.v1beta."
            "Schema), {}",
            at, qorva_json::to_compact(schema)));
        return;
    }
    for (const auto& [key, value] : schema.items()) {
        // A closed list of fields: common JSON Schema keywords such as "additionalProperties" or
        // "$ref" are errors here. The value of an unknown field is not descended into, so it
        // yields one error and not a series.
        if (std::find(gemini_fields.begin(), gemini_fields.end(), key) == gemini_fields.end()) {
            out.push_back(fmt::format(
                "Invalid JSON payload received. Unknown name \"{}\" at '{}': Cannot find field.",
                key, at));
            continue;
        }
        if (key == "type") {
            // A list such as ["string", "null"], legal in JSON Schema, gets its own message
            // because the proto field holds a single value. Testing for it first also keeps it out
            // of the general type message below.
            if (value.is_array()) {
                out.push_back(fmt::format(
                    "Invalid JSON payload received. Unknown name \"type\" at '{}': Proto "
                    "field is not repeating, cannot start list.",
                    at));
            } else if (!value.is_string() ||
                       std::find(gemini_type_names.begin(), gemini_type_names.end(),
                                 upper(value.get_ref<const std::string&>())) ==
                           gemini_type_names.end()) {
                out.push_back(
                    fmt::format("Invalid value at '{}.type' (type.googleapis.com/google.ai."
                                "generativelanguage.v1beta.Type), {}",
                                at, qorva_json::to_compact(value)));
            }
        } else if (key == "enum" || key == "required" || key == "propertyOrdering") {
            // Three fields that are lists of strings. A value of the wrong kind gives one error
            // for the field; a list gives one for each bad element, so "enum": [1, 2] is reported
            // at enum[0] and enum[1].
            if (!value.is_array()) {
                out.push_back(fmt::format("Invalid value at '{}.{}' (TYPE_STRING), {}", at, key,
                                          qorva_json::to_compact(value)));
                continue;
            }
            for (std::size_t k = 0; k < value.size(); ++k)
                if (!value[k].is_string())
                    out.push_back(fmt::format("Invalid value at '{}.{}[{}]' (TYPE_STRING), {}", at,
                                              key, k, qorva_json::to_compact(value[k])));
        } else if (key == "properties") {
            if (!value.is_object()) {
                out.push_back(
                    fmt::format("Invalid value at '{}.properties' (type.googleapis.com/google.ai."
                                "generativelanguage.v1beta.Schema.PropertiesEntry), {}",
                                at, qorva_json::to_compact(value)));
                continue;
            }
            // Properties are numbered from 0 in the sorted key order of the json type. With "path"
            // and "count" declared, an error inside "path" is placed at properties[1].
            std::size_t j = 0;
            for (const auto& [name, property] : value.items())
                gemini_parse_errors(property, fmt::format("{}.properties[{}].value", at, j++), out);
        } else if (key == "items") {
            if (value.is_array()) {
                out.push_back(fmt::format(
                    "Invalid JSON payload received. Unknown name \"items\" at '{}': Proto "
                    "field is not repeating, cannot start list.",
                    at));
            } else {
                gemini_parse_errors(value, at + ".items", out);
            }
        } else if (key == "anyOf") {
            if (!value.is_array()) {
                gemini_parse_errors(value, at + ".any_of", out);
                continue;
            }
            // The place uses the proto spelling any_of although the JSON member is anyOf, and
            // counts the branches from 0.
            for (std::size_t k = 0; k < value.size(); ++k)
                gemini_parse_errors(value[k], fmt::format("{}.any_of[{}]", at, k), out);
        } else if (key == "description" || key == "title" || key == "format" || key == "pattern") {
            if (!value.is_string())
                out.push_back(fmt::format("Invalid value at '{}.{}' (TYPE_STRING), {}", at, key,
                                          qorva_json::to_compact(value)));
        } else if (key == "nullable") {
            if (!value.is_boolean())
                out.push_back(fmt::format("Invalid value at '{}.nullable' (TYPE_BOOL), {}", at,
                                          qorva_json::to_compact(value)));
        }
    }
}

/// The errors of Gemini's checks of a well-formed `Schema`, with the place named as Gemini
/// names it ("parameters.properties[children].items").
void gemini_schema_errors(const json& schema, const std::string& at,
                          std::vector<std::string>& out) {
    // Meant for a schema that gemini_parse_errors found nothing wrong with: it relies on members
    // having the right kind and does not test that again. The type is upper-cased so that both
    // spellings reach the comparisons below.
    const std::string type = upper(text_of(find(schema, "type")));
    if (type == "STRING") {
        const std::string format = text_of(find(schema, "format"));
        // A string with "format": "uri" is refused, while one without a format passes because the
        // empty value is let through.
        if (!format.empty() && format != "enum" && format != "date-time")
            out.push_back(fmt::format(
                "* {}.format: only 'enum' and 'date-time' are supported for STRING type", at));
    }
    if (type == "ARRAY" && find(schema, "items") == nullptr)
        out.push_back(fmt::format("* {}.items: missing field.", at));
    const json* properties = find(schema, "properties");
    // A required name must be declared next to it in the same schema. With properties {"a"} and
    // required ["a", "b"] the error is placed at required[1]. Without any properties each required
    // name is an error.
    if (const json* required = find(schema, "required")) {
        for (std::size_t k = 0; k < required->size(); ++k) {
            const std::string name = text_of(&(*required)[k]);
            if (properties == nullptr || !properties->contains(name))
                out.push_back(fmt::format("* {}.required[{}]: property is not defined", at, k));
        }
    }
    // Recursion covers properties, items and anyOf branches, so a nested array without items is
    // found at its own place. Properties are named here, whereas the parser's errors count them.
    if (properties != nullptr)
        for (const auto& [name, property] : properties->items())
            gemini_schema_errors(property, fmt::format("{}.properties[{}]", at, name), out);
    if (const json* items = find(schema, "items")) gemini_schema_errors(*items, at + ".items", out);
    if (const json* any_of = find(schema, "anyOf"))
        for (std::size_t k = 0; k < any_of->size(); ++k)
            gemini_schema_errors((*any_of)[k], fmt::format("{}.any_of[{}]", at, k), out);
}

// Keeps two lists for the two stages of the real service, parsing and then checking. Which one is
// returned is decided after all declarations have been seen.
std::vector<std::string> gemini_problems(const json& body) {
    std::vector<std::string> parse;
    std::vector<std::string> checks;
    const json* tools = find(body, "tools");
    if (tools == nullptr || !tools->is_array()) return parse;
    for (std::size_t t = 0; t < tools->size(); ++t) {
        const json* declarations = find((*tools)[t], "functionDeclarations");
        // Both the JSON and the proto spelling of the member are read, with the first taking
        // precedence when both are present.
        if (declarations == nullptr) declarations = find((*tools)[t], "function_declarations");
        if (declarations == nullptr || !declarations->is_array()) continue;
        for (std::size_t i = 0; i < declarations->size(); ++i) {
            const json& declaration = (*declarations)[i];
            const std::string at = fmt::format("tools[{}].function_declarations[{}]", t, i);
            // A bad name is a finding of the second stage, so it goes into the list that is
            // dropped when some schema fails to parse.
            if (!gemini_name(text_of(find(declaration, "name"))))
                checks.push_back(fmt::format(
                    "* GenerateContentRequest.{}.name: Invalid function name. Must start "
                    "with a letter or an underscore. Must be alphameric (a-z, A-Z, 0-9), "
                    "underscores (_), dots (.), colons (:), or dashes (-), with a maximum "
                    "length of 64.",
                    at));
            const json* parameters = find(declaration, "parameters");
            if (parameters == nullptr) continue;
            // The size before the call tells whether this declaration added a parse error.
            // Comparing with empty() would not do, since an earlier declaration may have filled
            // the list already, and the schema checks must run just on a schema that parsed.
            const std::size_t before = parse.size();
            gemini_parse_errors(*parameters, at + ".parameters", parse);
            if (parse.size() == before)
                gemini_schema_errors(*parameters, "GenerateContentRequest." + at + ".parameters",
                                     checks);
        }
    }
    // A body the parser refuses never reaches the checks.
    return parse.empty() ? checks : parse;
}

// ---- Cohere (v1 chat) -------------------------------------------------------------------------

std::vector<std::string> cohere_problems(const json& body) {
    // In this format a tool has no JSON Schema; it has a flat map from parameter name to a record
    // with type and description, so the check is a loop without recursion.
    std::vector<std::string> out;
    const json* tools = find(body, "tools");
    if (tools == nullptr || !tools->is_array()) return out;
    for (std::size_t i = 0; i < tools->size(); ++i) {
        const json& tool = (*tools)[i];
        if (text_of(find(tool, "name")).empty())
            out.push_back(fmt::format("invalid request: tools[{}].name is required", i));
        const json* definitions = find(tool, "parameter_definitions");
        // A tool that takes no parameters may leave the map out; once present, it must be an
        // object.
        if (definitions == nullptr) continue;
        if (!definitions->is_object()) {
            out.push_back(fmt::format(
                "invalid request: tools[{}].parameter_definitions must be an object", i));
            continue;
        }
        for (const auto& [name, definition] : definitions->items()) {
            // The order of the three tests is needed: the subscript on a const object requires an
            // existing key, so find has to succeed before it is used. The description is looked at
            // just when the type is in order, which gives at most one problem per parameter.
            if (!definition.is_object() || !find(definition, "type") ||
                !definition["type"].is_string())
                out.push_back(fmt::format(
                    "invalid request: tools[{}].parameter_definitions.{}.type must be a string", i,
                    name));
            else if (const json* description = find(definition, "description");
                     description && !description->is_string())
                out.push_back(fmt::format(
                    "invalid request: tools[{}].parameter_definitions.{}.description must be a "
                    "string",
                    i, name));
        }
    }
    return out;
}

// ---- Ollama -----------------------------------------------------------------------------------

std::string go_kind(const json& value) {
    // The names Go's decoder uses for JSON values in its error text, which differ from JSON
    // Schema's: a boolean is "bool", and integers and fractions are both "number".
    if (value.is_array()) return "array";
    if (value.is_object()) return "object";
    if (value.is_number()) return "number";
    if (value.is_boolean()) return "bool";
    return "string";
}

/// The decoding errors of Go's JSON reader for the tool records Ollama declares.
std::vector<std::string> ollama_problems(const json& body) {
    std::vector<std::string> out;
    const json* tools = find(body, "tools");
    if (tools == nullptr || !tools->is_array()) return out;
    // Builds one decoding error from the value found, the field below "parameters" and the Go type
    // expected. "required": "path" becomes "json: cannot unmarshal string into Go struct field
    // .tools.function.parameters.required of type []string".
    const auto refuse = [&](const json& value, std::string_view field, std::string_view type) {
        out.push_back(fmt::format("json: cannot unmarshal {} into Go struct field "
                                  ".tools.function.parameters{} of type {}",
                                  go_kind(value), field, type));
    };
    for (const auto& tool : *tools) {
        const json* function = find(tool, "function");
        const json* parameters = function != nullptr ? find(*function, "parameters") : nullptr;
        // Go's decoder leaves a field at its zero value when it meets null, so null parameters
        // count as absent. The same reasoning lets null pass for "required", "properties" and a
        // property's "enum" below.
        if (parameters == nullptr || parameters->is_null()) continue;
        if (const json* type = find(*parameters, "type"); type && !type->is_string())
            refuse(*type, ".type", "string");
        if (const json* required = find(*parameters, "required");
            required && !required->is_null()) {
            if (!required->is_array()) {
                refuse(*required, ".required", "[]string");
            } else {
                // The list itself is right here, so the expected type in the message is that of
                // one element and not of the list.
                for (const auto& name : *required)
                    if (!name.is_string()) refuse(name, ".required", "string");
            }
        }
        const json* properties = find(*parameters, "properties");
        if (properties == nullptr || properties->is_null()) continue;
        if (!properties->is_object()) {
            refuse(*properties, ".properties", "map[string]api.ToolProperty");
            continue;
        }
        for (const auto& [name, property] : properties->items()) {
            if (!property.is_object()) {
                // The rest of the loop body looks up members, which makes sense for an object
                // alone, so a property of another kind is reported and left.
                refuse(property, ".properties", "api.ToolProperty");
                continue;
            }
            // A property's type may be one name or a list of names, while the type of the
            // parameters object above has to be a single string.
            if (const json* type = find(property, "type");
                type && !type->is_string() && !type->is_array())
                refuse(*type, ".properties.type", "api.PropertyType");
            if (const json* description = find(property, "description");
                description && !description->is_string())
                refuse(*description, ".properties.description", "string");
            if (const json* values = find(property, "enum");
                values && !values->is_array() && !values->is_null())
                refuse(*values, ".properties.enum", "[]interface {}");
        }
    }
    return out;
}

Response refusal_response(VendorFamily family, const std::vector<std::string>& problems,
                          const std::vector<OpenAiProblem>& openai) {
    // Needs at least one problem, because front() on an empty vector is undefined. The OpenAI
    // branch reads `openai`, which has a param and a code for the problem, and the other branches
    // read `problems`; the caller must fill the list that goes with the family.
    switch (family) {
    case VendorFamily::OpenAI:
        return Response::json_value(400, json{{"error",
                                               {{"message", openai.front().message},
                                                {"type", "invalid_request_error"},
                                                {"param", openai.front().param},
                                                {"code", openai.front().code}}}});
    case VendorFamily::Anthropic:
        return Response::json_value(
            400,
            json{{"type", "error"},
                 {"error", {{"type", "invalid_request_error"}, {"message", problems.front()}}}});
    case VendorFamily::Bedrock:
        // The error kind travels in a header for this family, with just the message in the body.
        return Response::json_value(400, json{{"message", problems.front()}})
            .with_header(
                "x-amzn-ErrorType",
                "ValidationException:http://internal.amazon.com/coral/com.amazon.bedrock/");
    case VendorFamily::Gemini: {
        // Gemini's answer joins the whole list, one problem per line, where the other families
        // show the first one. The newline is put in front of each problem but the first, so the
        // message does not end with one.
        std::string message;
        for (const auto& problem : problems)
            message += (message.empty() ? "" : "\n") + problem;
        return Response::json_value(
            400,
            json{{"error", {{"code", 400}, {"message", message}, {"status", "INVALID_ARGUMENT"}}}});
    }
    case VendorFamily::Cohere:
        return Response::json_value(400, json{{"message", problems.front()}});
    case VendorFamily::Ollama:
        return Response::json_value(400, json{{"error", problems.front()}});
    }
    // Reached just for a value outside the enumerators, since each of them returns above.
    return Response::text(400, problems.front());
}

} // namespace

std::string_view to_string(VendorFamily family) {
    switch (family) {
    case VendorFamily::Anthropic:
        return "anthropic";
    case VendorFamily::Bedrock:
        return "bedrock";
    case VendorFamily::OpenAI:
        return "openai";
    case VendorFamily::Gemini:
        return "gemini";
    case VendorFamily::Cohere:
        return "cohere";
    case VendorFamily::Ollama:
        return "ollama";
    }
    return "unknown";
}

std::optional<VendorFamily> vendor_family_of(const Request& request) {
    // The families are told apart by path alone, without looking at the body or the host.
    if (request.method != "POST") return std::nullopt;
    const std::string path = request.path();
    // Matching the end of the path lets a server sit below a prefix, as in "/proxy/v1/messages". A
    // longer path such as "/v1/messages/count_tokens" is not a match.
    if (ends_with(path, "/v1/messages") ||
        path.find("/publishers/anthropic/models/") != std::string::npos)
        return VendorFamily::Anthropic;
    // The model id stands between the two parts, so they are searched separately. Looking for
    // "/invoke" anywhere also covers the streaming call, whose last segment begins with that word.
    if (path.starts_with("/model/") && path.find("/invoke") != std::string::npos)
        return VendorFamily::Bedrock;
    if (ends_with(path, "/chat/completions")) return VendorFamily::OpenAI;
    if (ends_with(path, ":streamGenerateContent") || ends_with(path, ":generateContent"))
        return VendorFamily::Gemini;
    // The bare "/chat" is compared whole, not as an ending: an ending test would also claim
    // "/api/chat", which belongs to the next line.
    if (ends_with(path, "/v1/chat") || path == "/chat") return VendorFamily::Cohere;
    if (ends_with(path, "/api/chat")) return VendorFamily::Ollama;
    return std::nullopt;
}

// Returns nothing when the family has no objection. Otherwise it gives the problem texts for the
// test to read, together with the response to send.
std::optional<VendorRefusal> vendor_refusal(VendorFamily family, const Request& request) {
    std::vector<std::string> problems;
    std::vector<OpenAiProblem> openai;
    // Every vendor reads the body as JSON, which is UTF-8: a single ill-formed byte (a file name,
    // a working folder) makes the whole request one it cannot parse.
    if (!qorva_base::is_valid_utf8(request.body)) {
        problems.emplace_back("There was an error parsing the body: the request body is not valid UTF-8");
        // Both lists are filled because the family is not known here and refusal_response reads
        // one or the other depending on it. OpenAI's param and code stay empty, as the problem
        // lies in no particular member.
        openai.push_back(OpenAiProblem{problems.back(), "", ""});
        // The response is built before the problems are moved into the result, since it reads
        // their first entry.
        Response response = refusal_response(family, problems, openai);
        return VendorRefusal{std::move(problems), std::move(response)};
    }
    const json body = request.json_body();
    // A body that is no JSON object is not judged and passes as if accepted.
    if (!body.is_object()) return std::nullopt;
    switch (family) {
    case VendorFamily::OpenAI:
        openai = openai_problems(body);
        // The plain messages are copied out because the test for emptiness below and the returned
        // refusal work on `problems` for each family.
        for (const auto& p : openai)
            problems.push_back(p.message);
        break;
    case VendorFamily::Anthropic:
        problems = anthropic_problems(body);
        break;
    case VendorFamily::Bedrock:
        // Bedrock passes a Claude body's tools to Anthropic's checks; other families' bodies
        // carry no tools of this form.
        if (body.contains("anthropic_version")) problems = anthropic_problems(body);
        break;
    case VendorFamily::Gemini:
        problems = gemini_problems(body);
        break;
    case VendorFamily::Cohere:
        problems = cohere_problems(body);
        break;
    case VendorFamily::Ollama:
        problems = ollama_problems(body);
        break;
    }
    if (problems.empty()) return std::nullopt;
    Response response = refusal_response(family, problems, openai);
    return VendorRefusal{std::move(problems), std::move(response)};
}

namespace {

/// `value` without its "cache_control" members, at any depth: a client moves its cache
/// breakpoint from request to request.
json without_cache_markers(const json& value) {
    // Works on a copy and rebuilds it recursively, leaving the input as it was. {"type": "text",
    // "cache_control": {...}} becomes {"type": "text"}, so two requests that differ just in where
    // the marker sits compare equal.
    if (value.is_object()) {
        json out = json::object();
        for (const auto& [key, member] : value.items()) {
            if (key != "cache_control") out[key] = without_cache_markers(member);
        }
        return out;
    }
    if (value.is_array()) {
        json out = json::array();
        for (const auto& element : value)
            out.push_back(without_cache_markers(element));
        return out;
    }
    return value;
}

/// The frames of an event stream: (event name, data) pairs.
std::vector<std::pair<std::string, std::string>> sse_frames(std::string body) {
    // An event stream may end its lines with CR LF, a lone CR or a lone LF. Turning them all into
    // LF first, with CR LF taken as one, keeps "\r\n" from looking like an extra blank line, which
    // would end a frame early.
    std::string normalized;
    normalized.reserve(body.size());
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\r') {
            normalized.push_back('\n');
            if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
        } else {
            normalized.push_back(body[i]);
        }
    }
    std::vector<std::pair<std::string, std::string>> frames;
    std::string event;
    std::string data;
    std::size_t at = 0;
    // The bound includes the size itself, so the empty rest after a final newline is visited as a
    // blank line. That sends out a last frame closed by one newline: "data: x\n" yields a frame
    // with the data "x".
    while (at <= normalized.size()) {
        std::size_t end = normalized.find('\n', at);
        if (end == std::string::npos) end = normalized.size();
        const std::string_view line = std::string_view(normalized).substr(at, end - at);
        if (line.empty()) {
            // A blank line ends a frame. One without data is dropped, and the event name is
            // cleared either way so that it does not carry over to the next frame.
            if (!data.empty()) frames.emplace_back(event, data);
            event.clear();
            data.clear();
        } else if (line.starts_with("event:")) {
            // One space after the colon belongs to the syntax and is removed; further spaces are
            // part of the value.
            event = std::string(line.substr(line.starts_with("event: ") ? 7 : 6));
        } else if (line.starts_with("data:")) {
            // Several data lines in one frame are joined by newlines, as the event stream format
            // lays down.
            if (!data.empty()) data.push_back('\n');
            data += line.substr(line.starts_with("data: ") ? 6 : 5);
        }
        at = end + 1;
    }
    return frames;
}

/// Whether a streamed block is one a client sends back: text with text, thinking, redacted
/// thinking and tool calls (server tools' pairs and citations are the client's to leave out).
bool echoed_kind(const json& block) {
    const std::string type = block.value("type", "");
    // An empty text block is not expected back, so a block that was opened but got no text does
    // not count as missing from the client's echo.
    if (type == "text") return !block.value("text", "").empty();
    return type == "thinking" || type == "redacted_thinking" || type == "tool_use";
}

/// What of a block must come back as it was.
json echo_form(const json& block) {
    const std::string type = block.value("type", "");
    // Thinking is compared with its text and its signature, so a change to either is noticed. The
    // defaults make an absent member equal to an empty one.
    if (type == "thinking")
        return json{{"type", type},
                    {"thinking", block.value("thinking", "")},
                    {"signature", block.value("signature", "")}};
    if (type == "redacted_thinking") return json{{"type", type}, {"data", block.value("data", "")}};
    // Other blocks are reduced to their type. A client may thus reword a text or reorder a call's
    // input without being refused, but it may not drop such a block or move it.
    return json{{"type", type}};
}

} // namespace

std::optional<AnthropicAnswer> anthropic_streamed_answer(const Request& request,
                                                         const Response& response) {
    // Yields an answer just for a chat request that got an undisturbed 200 whose stream ran to a
    // normal end. In the other cases there is nothing the next request could be held to.
    if (vendor_family_of(request) != VendorFamily::Anthropic) return std::nullopt;
    if (response.status != 200 || response.fault != Fault::None ||
        response.framing == Framing::Verbatim)
        return std::nullopt;
    const json body = request.json_body();
    if (!body.is_object() || !body.contains("messages") || !body.at("messages").is_array())
        return std::nullopt;
    json blocks = json::array();
    bool whole = false;
    for (const auto& [event, data] : sse_frames(response.body())) {
        // With exceptions turned off, text that is no JSON gives a discarded value. That is no
        // object, so the next line skips the frame and the scan goes on.
        const json payload = json::parse(data, nullptr, false);
        if (!payload.is_object()) continue;
        // The type inside the data wins, and the name from the event line serves when the data has
        // none.
        const std::string type = payload.value("type", event);
        if (type == "content_block_start" && payload.contains("content_block")) {
            // Blocks are gathered in order of arrival, and a delta is added to the last one
            // started. This depends on the stream finishing a block before it opens the next.
            blocks.push_back(payload.at("content_block"));
        } else if (type == "content_block_delta" && !blocks.empty() && payload.contains("delta")) {
            const json& delta = payload.at("delta");
            json& block = blocks.back();
            const std::string kind = delta.value("type", "");
            // Extends a member of the current block and creates it if the start event left it out.
            // The pieces "Hel" and "lo" end up as "Hello". A delta whose source member is missing
            // or no string changes nothing.
            const auto append = [&](const char* key, const char* from) {
                if (delta.contains(from) && delta.at(from).is_string())
                    block[key] = block.value(key, "") + delta.at(from).get<std::string>();
            };
            // Other delta kinds, such as the pieces of a tool call's input, are ignored: echo_form
            // compares a tool call by its type alone.
            if (kind == "text_delta") append("text", "text");
            if (kind == "thinking_delta") append("thinking", "thinking");
            if (kind == "signature_delta") append("signature", "signature");
        } else if (type == "message_delta" && payload.contains("delta")) {
            const std::string stop = payload.at("delta").value("stop_reason", "");
            // Stays false when the stream broke off before a stop reason or gave one outside this
            // list, such as "max_tokens". A cut answer may hold half a block, which no client
            // should have to repeat.
            whole = stop == "end_turn" || stop == "stop_sequence" || stop == "tool_use" ||
                    stop == "pause_turn";
        }
    }
    if (!whole) return std::nullopt;
    // The conversation is stored without cache markers, the form in which anthropic_echo_refusal
    // compares it.
    return AnthropicAnswer{body.value("model", ""), without_cache_markers(body.at("messages")),
                           std::move(blocks)};
}

// Decides whether the request continues the conversation of `answer` and, if so, whether the
// assistant turn still has its blocks. A request that belongs to another conversation gives no
// refusal, so a caller can try it against several stored answers.
std::optional<VendorRefusal> anthropic_echo_refusal(const Request& request,
                                                    const AnthropicAnswer& answer) {
    const json body = request.json_body();
    if (!body.is_object() || body.value("model", "") != answer.model) return std::nullopt;
    const json* messages = find(body, "messages");
    const std::size_t before = answer.conversation.size();
    // There has to be a message beyond the known ones. If the answer was given to 3 messages,
    // entries 0 to 2 must match them and entry 3 is the echo to examine.
    if (messages == nullptr || !messages->is_array() || messages->size() <= before)
        return std::nullopt;
    for (std::size_t i = 0; i < before; ++i) {
        // A changed earlier message means that the history was edited or belongs to someone else,
        // so the rule about the last answer does not apply. The stored side has had its markers
        // removed already.
        if (without_cache_markers((*messages)[i]) != answer.conversation[i]) return std::nullopt;
    }
    const json& echo = (*messages)[before];
    // The client went on without repeating the answer at all, which is not held against it here.
    if (echo.value("role", "") != "assistant") return std::nullopt;
    json sent = json::array();
    if (const json* content = find(echo, "content"); content != nullptr && content->is_string()) {
        // String content is shorthand for a single text block, so it takes the same reduced form
        // as one.
        sent.push_back(json{{"type", "text"}});
    } else if (content != nullptr && content->is_array()) {
        for (const auto& block : *content)
            sent.push_back(echo_form(block));
    }
    json streamed = json::array();
    // The filter is applied to the streamed side alone. A block the client adds on its own, or
    // sends back although it was not expected, therefore makes the two lists differ.
    for (const auto& block : answer.blocks) {
        if (echoed_kind(block)) streamed.push_back(echo_form(block));
    }
    if (sent == streamed) return std::nullopt;
    std::size_t at = 0;
    // Finds the first place where the lists part, for the message. If thinking and text were
    // streamed and just the text came back, it stops at 0; if one list is the beginning of the
    // other, it stops at the shorter one's length.
    while (at < sent.size() && at < streamed.size() && sent[at] == streamed[at])
        ++at;
    std::vector<std::string> problems{
        fmt::format("messages.{}.content.{}: `thinking` or `redacted_thinking` blocks in the "
                    "latest assistant message cannot be "
                    "modified. These blocks must remain as they were in the original response.",
                    before, at)};
    // The OpenAI list can be empty because the Anthropic branch reads `problems` alone. The
    // response is again built before that list is moved away.
    Response response = refusal_response(VendorFamily::Anthropic, problems, {});
    return VendorRefusal{std::move(problems), std::move(response)};
}

std::optional<VendorRefusal> vendor_refusal(const Request& request) {
    const auto family = vendor_family_of(request);
    // A path of no known vendor gives the same empty result as an accepted request, so callers
    // that need to tell them apart must ask vendor_family_of themselves.
    if (!family) return std::nullopt;
    return vendor_refusal(*family, request);
}

} // namespace qorva_testkit
