/*
 * Translates a ChatRequest into the JSON body Gemini expects. gemini_build_request first indexes
 * the tool calls by id, then turns each message into a contents entry through part_of, which needs
 * that index to name the function a tool result answers. System messages are left out of contents
 * and gathered by system_text into systemInstruction. Generation limits, safety settings and tool
 * declarations are added around that.
 */
#include <qorva_providers/gemini/provider.hpp>

#include <qorva_providers/conversation_rules.hpp>
#include <qorva_providers/openai/provider.hpp>
#include <qorva_providers/tool_schema.hpp>

#include <qorva_types/tool_summary.hpp>

#include <map>
#include <utility>

namespace qorva_providers::gemini {

using nlohmann::json;
using qorva_types::Role;

namespace {

// System messages never get this far, because gemini_build_request skips them, so every role but
// the assistant's may fall back to "user".
std::string_view wire_role(Role role) {
    return role == Role::Assistant ? "model" : "user";
}

/// The calls of the conversation by id, for the results that answer them.
using CallsById = std::map<std::string_view, const qorva_types::ToolUseBlock*>;

// The map holds views of the ids and pointers to the blocks, so it is valid only while the request
// lives unchanged. When two calls share an id, emplace keeps the first.
CallsById calls_by_id(const ChatRequest& request) {
    CallsById calls;
    for (const auto& message : request.messages) {
        for (const auto& block : message.content) {
            if (const auto* use = std::get_if<qorva_types::ToolUseBlock>(&block)) calls.emplace(use->id, use);
        }
    }
    return calls;
}

/// The id Gemini gave the call, when it gave one.
const json* gemini_call_id(const qorva_types::ToolUseBlock& use) {
    // The id is looked up in extra, not in use.id, because use.id may be one that function_call
    // made up when the stream gave none. The returned pointer refers into the block.
    if (!use.extra || !use.extra->is_object()) return nullptr;
    const auto id = use.extra->find(function_call_id_key);
    return id != use.extra->end() && id->is_string() ? &*id : nullptr;
}

// Gives the part for one block, or nothing when the block is not to be sent. The last case uses
// std::get without a test, so a block that is none of the four kinds throws
// std::bad_variant_access.
std::optional<json> part_of(const qorva_types::ContentBlock& block, const ProviderCompat& compat,
                            const CallsById& calls, std::string_view model) {
    if (const auto* text = std::get_if<qorva_types::TextBlock>(&block)) {
        std::string stripped = openai::apply_strip_patterns(text->text, compat);
        // Text that the strip patterns reduce to nothing is dropped, so no empty text part is
        // sent.
        if (stripped.empty()) return std::nullopt;
        return json{{"text", std::move(stripped)}};
    }
    if (const auto* thinking = std::get_if<qorva_types::ThinkingBlock>(&block)) {
        // Reasoning another vendor or model produced is not this model's to read back.
        if (!reasoning_belongs_to(*thinking, model)) return std::nullopt;
        return json{{"text", thinking->thinking}, {"thought", true}};
    }
    if (const auto* use = std::get_if<qorva_types::ToolUseBlock>(&block)) {
        json part = {{"functionCall", {{"args", use->input}, {"name", use->name}}}};
        if (const json* id = gemini_call_id(*use)) part["functionCall"]["id"] = *id;
        if (use->extra && use->extra->is_object()) {
            const auto signature = use->extra->find("thoughtSignature");
            // The signature was put into extra by function_call when the answer was read; it goes
            // back beside functionCall, not inside it.
            if (signature != use->extra->end() && signature->is_string()) part["thoughtSignature"] = *signature;
        }
        return part;
    }
    const auto& result = std::get<qorva_types::ToolResultBlock>(block);
    json response = {{"content", result.content}};
    if (result.is_error) response["isError"] = true;
    // Gemini pairs a response with its call by the function's name (and the call's id, when it
    // gave one); a result whose call is not in the conversation keeps the id it answers.
    json function_response = {{"name", result.tool_use_id}, {"response", std::move(response)}};
    // For example, a result for the call "gemini_call_5_0" to the function "read" is sent with the
    // name "read" and no id, while a call that Gemini itself named "x1" gets the id "x1" as well.
    if (const auto call = calls.find(result.tool_use_id); call != calls.end()) {
        function_response["name"] = call->second->name;
        if (const json* id = gemini_call_id(*call->second)) function_response["id"] = *id;
    }
    return json{{"functionResponse", std::move(function_response)}};
}

// Joins the system texts with blank lines, the extra one first: extra "A" with message texts "B"
// and "C" gives "A", "B", "C". Blocks other than text are passed over, and the result is empty
// only when there is neither an extra text nor a system text block.
std::optional<std::string> system_text(const ChatRequest& request, std::string_view extra) {
    std::optional<std::string> from_messages;
    for (const auto& message : request.messages) {
        if (message.role != Role::System) continue;
        for (const auto& block : message.content) {
            const auto* text = std::get_if<qorva_types::TextBlock>(&block);
            if (text == nullptr) continue;
            if (from_messages) {
                *from_messages += "\n\n";
                *from_messages += text->text;
            } else {
                from_messages = text->text;
            }
        }
    }
    if (!extra.empty()) {
        if (from_messages) return std::string(extra) + "\n\n" + *from_messages;
        return std::string(extra);
    }
    return from_messages;
}

json thinking_config(std::string_view effort) {
    if (effort == "low") return json{{"includeThoughts", false}, {"thinkingBudget", 1024}};
    if (effort == "medium") return json{{"includeThoughts", true}, {"thinkingBudget", 8192}};
    if (effort == "high") return json{{"includeThoughts", true}, {"thinkingBudget", 24576}};
    // An effort outside the three known names is not rejected; it asks for thoughts and leaves the
    // budget unset.
    return json{{"includeThoughts", true}};
}

json declaration(const ToolDefinition& tool) {
    // A deferred tool is announced with a summary and an empty parameter object, which keeps its
    // full schema out of the request; the description tells the model how to get it.
    if (tool.deferred) {
        return json{{"description", "(Deferred) " + qorva_types::tool_description_summary(tool.description) +
                                        " \u2014 Use ToolSearch to load full schema before calling."},
                    {"name", tool.name},
                    {"parameters", {{"properties", json::object()}, {"type", "object"}}}};
    }
    return json{{"description", tool.description},
                {"name", tool.name},
                {"parameters", convert_gemini_schema(tool.input_schema)}};
}

} // namespace

json convert_gemini_schema(const json& schema) {
    return shape_tool_schema(SchemaFamily::Gemini, schema);
}

json gemini_build_request(const ChatRequest& request, const ProviderCompat& compat,
                          const std::vector<SafetySetting>& safety_settings, std::string_view extra_system) {
    // Merging of neighbouring messages is off unless the compat settings turn it on.
    const bool merge = compat.merge_same_role.value_or(false);
    const CallsById calls = calls_by_id(request);
    json contents = json::array();
    for (const auto& message : request.messages) {
        if (message.role == Role::System) continue;
        json parts = json::array();
        for (const auto& block : message.content) {
            if (auto part = part_of(block, compat, calls, request.model)) parts.push_back(std::move(*part));
        }
        // A message whose blocks were all dropped leaves no entry. With merging on, its neighbours
        // then meet: user, assistant holding only another model's reasoning, user becomes a single
        // user entry.
        if (parts.empty()) continue;
        const std::string role(wire_role(message.role));
        // The comparison uses the wire role, so messages of different roles that both map to
        // "user" are merged too. Their parts are appended in message order.
        if (merge && !contents.empty() && contents.back()["role"] == role) {
            for (auto& part : parts) contents.back()["parts"].push_back(std::move(part));
            continue;
        }
        contents.push_back(json{{"parts", std::move(parts)}, {"role", role}});
    }

    json body = json::object();
    body["contents"] = std::move(contents);
    json generation = {{"maxOutputTokens", request.max_tokens}};
    // Without an effort the thinkingConfig key is left out altogether, as opposed to an unknown
    // effort, which still sends one.
    if (request.effort && !request.effort->empty()) generation["thinkingConfig"] = thinking_config(*request.effort);
    body["generationConfig"] = std::move(generation);
    if (!safety_settings.empty()) {
        json settings = json::array();
        for (const auto& setting : safety_settings) {
            settings.push_back(json{{"category", setting.category}, {"threshold", setting.threshold}});
        }
        body["safetySettings"] = std::move(settings);
    }
    if (auto system = system_text(request, extra_system)) {
        body["systemInstruction"] = json{{"parts", json::array({json{{"text", std::move(*system)}}})}};
    }
    if (!request.tools.empty()) {
        json declarations = json::array();
        for (const auto& tool : request.tools) declarations.push_back(declaration(tool));
        // All declarations share one element of the tools array, not one element per tool.
        body["tools"] = json::array({json{{"functionDeclarations", std::move(declarations)}}});
    }
    return body;
}

} // namespace qorva_providers::gemini
