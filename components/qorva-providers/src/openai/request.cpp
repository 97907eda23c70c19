/*
 * Turns a chat request into the JSON body of an OpenAI-style streaming call. Messages are
 * converted one by one into a flat array, with tool results split out as messages of their own,
 * and then up to three optional clean-up passes edit that array in place. Tool ids on calls and on
 * results pass through the same rule so that they still match. The compat settings decide the
 * field names, the stripped text and which passes run.
 */
#include <qorva_providers/openai/provider.hpp>

#include <qorva_providers/tool_schema.hpp>
#include <qorva_types/tool_summary.hpp>

#include <map>
#include <set>
#include <utility>

namespace qorva_providers::openai {

using nlohmann::json;
using qorva_types::Role;

namespace {

bool enabled(const std::optional<bool>& flag) {
    return flag.value_or(false);
}

// The model is checked before the settings: a reasoning model gets "max_completion_tokens" even
// when max_tokens_field names something else.
std::string token_limit_key(const ProviderCompat& compat, std::string_view model) {
    if (is_reasoning_model(model)) return "max_completion_tokens";
    if (compat.max_tokens_field) return *compat.max_tokens_field;
    return "max_tokens";
}

json tool_object(const ToolDefinition& tool) {
    json function = json::object();
    function["name"] = tool.name;
    // A deferred tool goes out with a summary and an empty parameter object, which keeps the
    // request small; the description tells the model how to get the real schema.
    if (tool.deferred) {
        function["description"] = "(Deferred) " + qorva_types::tool_description_summary(tool.description) +
                                  " \u2014 Use ToolSearch to load full schema before calling.";
        function["parameters"] = json{{"properties", json::object()}, {"type", "object"}};
    } else {
        function["description"] = tool.description;
        function["parameters"] = shape_tool_schema(SchemaFamily::OpenAI, tool.input_schema);
    }
    return json{{"function", std::move(function)}, {"type", "function"}};
}

json tool_message(const qorva_types::ToolResultBlock& result, ToolIdRule ids) {
    return json{{"content", result.content}, {"role", "tool"}, {"tool_call_id", tool_id_for(ids, result.tool_use_id)}};
}

// Only text blocks count, and the separator goes between them: "a", an image and "b" joined with a
// newline give two lines, with no gap for the skipped block. An empty text block still counts as
// one, because the flag and not the text length decides about the separator.
std::string joined_texts(const std::vector<qorva_types::ContentBlock>& blocks, std::string_view separator) {
    std::string text;
    bool first = true;
    for (const auto& block : blocks) {
        if (const auto* t = std::get_if<qorva_types::TextBlock>(&block)) {
            if (!first) text += separator;
            text += t->text;
            first = false;
        }
    }
    return text;
}

bool has_text_block(const std::vector<qorva_types::ContentBlock>& blocks) {
    for (const auto& block : blocks) {
        if (std::holds_alternative<qorva_types::TextBlock>(block)) return true;
    }
    return false;
}

bool has_tool_result(const std::vector<qorva_types::ContentBlock>& blocks) {
    for (const auto& block : blocks) {
        if (std::holds_alternative<qorva_types::ToolResultBlock>(block)) return true;
    }
    return false;
}

void push_tool_messages(const std::vector<qorva_types::ContentBlock>& blocks, ToolIdRule ids, json& out) {
    for (const auto& block : blocks) {
        if (const auto* result = std::get_if<qorva_types::ToolResultBlock>(&block)) {
            out.push_back(tool_message(*result, ids));
        }
    }
}

/// Whether `block` is reasoning to send back to `model`.
bool reasoning_for(const qorva_types::ContentBlock& block, std::string_view model) {
    const auto* thinking = std::get_if<qorva_types::ThinkingBlock>(&block);
    return thinking != nullptr && reasoning_belongs_to(*thinking, model);
}

json assistant_message(const qorva_types::Message& message, bool thinking_mode, const ProviderCompat& compat,
                       std::string_view model) {
    json object = json::object();
    object["role"] = "assistant";
    // In thinking mode the field is written even when this message has no reasoning for the model,
    // so each assistant message in the conversation carries it.
    if (thinking_mode) {
        std::string reasoning;
        for (const auto& block : message.content) {
            if (reasoning_for(block, model)) reasoning += std::get<qorva_types::ThinkingBlock>(block).thinking;
        }
        object["reasoning_content"] = std::move(reasoning);
    }
    // Patterns are stripped after joining, so one that spans two text blocks is found as well.
    const std::string text = apply_strip_patterns(joined_texts(message.content, ""), compat);
    json calls = chat_completions_tool_calls(message.content);
    const ToolIdRule ids = openai_tool_id_rule(compat);
    // Call ids go through the same rule as the ids in tool_message; changing one side alone would
    // break the link between a call and its result.
    for (auto& call : calls) {
        if (const auto id = call.find("id"); id != call.end() && id->is_string())
            *id = tool_id_for(ids, id->get_ref<const std::string&>());
    }
    if (!text.empty()) object["content"] = text;
    if (!calls.empty()) object["tool_calls"] = std::move(calls);
    // A message with neither text nor calls still gets an empty content member, so it does not go
    // out with a role alone.
    if (text.empty() && object.find("tool_calls") == object.end()) object["content"] = "";
    return object;
}

// The returned pointer refers into the object, so it must not be used after that member is
// changed, moved or erased. Null covers a value that is not an object, a missing key and a member
// that is not a string.
const std::string* text_member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

bool has_role(const json& message, std::string_view role) {
    const std::string* value = text_member(message, "role");
    return value != nullptr && *value == role;
}

std::string text_or_empty(const json& object, std::string_view key) {
    const std::string* value = text_member(object, key);
    return value != nullptr ? *value : std::string();
}

} // namespace

// Each pattern makes one pass from left to right over the result of the patterns before it. Text
// that only comes together through a removal is not searched again in that pass: stripping "ab"
// from "aabb" removes the middle pair and leaves "ab".
std::string apply_strip_patterns(std::string_view text, const ProviderCompat& compat) {
    std::string out(text);
    if (!compat.strip_patterns) return out;
    for (const std::string& pattern : *compat.strip_patterns) {
        // An empty pattern would match at each position without moving pos forward, and the loop
        // below would not end.
        if (pattern.empty() || out.find(pattern) == std::string::npos) continue;
        std::string next;
        next.reserve(out.size());
        std::size_t pos = 0;
        for (;;) {
            const std::size_t hit = out.find(pattern, pos);
            if (hit == std::string::npos) break;
            next.append(out, pos, hit - pos);
            pos = hit + pattern.size();
        }
        next.append(out, pos, std::string::npos);
        out = std::move(next);
    }
    return out;
}

// Keeps the last result for each tool call id. With results for x, y and x at positions 1, 2 and
// 3, the map ends with x at 3 and y at 2, so position 1 is removed. Tool messages without a string
// id are left alone.
void dedup_tool_results(json& messages) {
    if (!messages.is_array()) return;
    std::map<std::string, std::size_t> last;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const std::string* id = text_member(messages[i], "tool_call_id");
        if (has_role(messages[i], "tool") && id != nullptr) last[*id] = i;
    }
    // Going backwards matters: an erase shifts only the messages already visited, so the positions
    // recorded for those still ahead stay right.
    for (std::size_t i = messages.size(); i-- > 0;) {
        const std::string* id = text_member(messages[i], "tool_call_id");
        if (has_role(messages[i], "tool") && id != nullptr && last[*id] != i) {
            messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

// Drops the calls whose id has no tool message anywhere in the array. The ids are collected in a
// full pass first because results come after the calls they answer.
void clean_orphan_tool_calls(json& messages) {
    if (!messages.is_array()) return;
    std::set<std::string> answered;
    for (const auto& message : messages) {
        if (!has_role(message, "tool")) continue;
        if (const std::string* id = text_member(message, "tool_call_id")) answered.insert(*id);
    }
    for (auto& message : messages) {
        if (!has_role(message, "assistant")) continue;
        const auto calls = message.find("tool_calls");
        if (calls == message.end() || !calls->is_array()) continue;
        json kept = json::array();
        for (auto& entry : *calls) {
            const std::string* id = text_member(entry, "id");
            // An entry without a string id cannot be matched to a result, so it is kept rather
            // than judged unanswered.
            if (id == nullptr || answered.contains(*id)) kept.push_back(std::move(entry));
        }
        // The key is removed altogether when nothing is left, so no empty tool_calls array is
        // sent.
        if (kept.empty()) {
            message.erase("tool_calls");
        } else {
            *calls = std::move(kept);
        }
    }
}

void merge_assistant_messages(json& messages) {
    if (!messages.is_array()) return;
    std::size_t i = 0;
    while (i + 1 < messages.size()) {
        if (!has_role(messages[i], "assistant") || !has_role(messages[i + 1], "assistant")) {
            ++i;
            continue;
        }
        // The second message is moved out before the erase destroys it, and the reference to the
        // first is taken only afterwards, since erasing from the array may invalidate references
        // into it.
        json removed = std::move(messages[i + 1]);
        messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(i + 1));
        json& target = messages[i];
        // The two texts are joined with no separator, so "Hel" and "lo" become "Hello". When both
        // are empty the target's member is left as it was, present or not.
        for (const std::string_view key : {"content", "reasoning_content"}) {
            const std::string a = text_or_empty(target, key);
            const std::string b = text_or_empty(removed, key);
            if (!a.empty() || !b.empty()) target[std::string(key)] = a + b;
        }
        const auto extra = removed.find("tool_calls");
        if (extra != removed.end() && extra->is_array()) {
            auto own = target.find("tool_calls");
            // The end iterator cannot be appended through, so the new array is created and looked
            // up again.
            if (own == target.end()) {
                target["tool_calls"] = json::array();
                own = target.find("tool_calls");
            }
            if (own->is_array()) {
                for (auto& entry : *extra) own->push_back(std::move(entry));
            }
        }
        // Stay at i: a run of adjacent assistant messages collapses into its first one.
    }
}

// An unset provider type compares unequal to "mistral" and so gets the OpenAI rule.
ToolIdRule openai_tool_id_rule(const ProviderCompat& compat) {
    return compat.provider_type == "mistral" ? ToolIdRule::Mistral : ToolIdRule::OpenAI;
}

// An unset provider type counts as accepting the field; a named one must match an entry in the
// list exactly.
bool takes_reasoning_content(const ProviderCompat& compat) {
    if (!compat.provider_type) return true;
    for (std::string_view vendor : {"deepseek", "moonshot", "openai-compatible", "vllm", "lmstudio", "litellm"}) {
        if (*compat.provider_type == vendor) return true;
    }
    return false;
}

json openai_build_messages(const std::vector<qorva_types::Message>& messages, std::string_view system,
                           const ProviderCompat& compat, std::string_view model) {
    // The mode holds for the whole conversation: one reasoning block that belongs to this model
    // switches the field on for all assistant messages, earlier ones included.
    bool thinking_mode = false;
    if (takes_reasoning_content(compat)) {
        for (const auto& message : messages) {
            if (message.role != Role::Assistant) continue;
            for (const auto& block : message.content) {
                if (reasoning_for(block, model)) thinking_mode = true;
            }
        }
    }
    const ToolIdRule ids = openai_tool_id_rule(compat);

    json out = json::array();
    // The system text comes from its own parameter. Messages in the list with the system role are
    // skipped below, so they cannot add a second one.
    if (!system.empty()) out.push_back(json{{"content", std::string(system)}, {"role", "system"}});
    for (const auto& message : messages) {
        switch (message.role) {
        case Role::User:
            if (has_tool_result(message.content)) {
                // The tool results answer the calls of the previous turn and must come first;
                // the texts beside them (notes the engine adds) follow as a user message of
                // their own instead of being lost.
                push_tool_messages(message.content, ids, out);
                if (has_text_block(message.content)) {
                    std::string text = apply_strip_patterns(joined_texts(message.content, "\n"), compat);
                    // Notes that strip down to nothing are dropped here, while a user turn without
                    // tool results is sent even when its text is empty.
                    if (!text.empty()) out.push_back(json{{"content", std::move(text)}, {"role", "user"}});
                }
            } else {
                out.push_back(json{{"content", apply_strip_patterns(joined_texts(message.content, "\n"), compat)},
                                   {"role", "user"}});
            }
            break;
        case Role::Assistant: out.push_back(assistant_message(message, thinking_mode, compat, model)); break;
        case Role::System: break;
        case Role::Tool: push_tool_messages(message.content, ids, out); break;
        }
    }

    // Merging must come last. Removing an earlier duplicate result can leave two assistant
    // messages side by side: assistant, result x, assistant, result x becomes assistant,
    // assistant, result x, and only then can the pair be joined.
    if (enabled(compat.dedup_tool_results)) dedup_tool_results(out);
    if (enabled(compat.clean_orphan_tool_calls)) clean_orphan_tool_calls(out);
    if (enabled(compat.merge_assistant_messages)) merge_assistant_messages(out);
    return out;
}

json openai_build_body(const ProviderCompat& compat, const ChatRequest& request) {
    json body = json::object();
    body["model"] = request.model;
    body["messages"] = openai_build_messages(request.messages, request.system, compat, request.model);
    body["stream"] = true;
    // Without this option an OpenAI stream carries no token counts, and the decoder would have
    // nothing to fill the usage of the final event with.
    body["stream_options"] = json{{"include_usage", true}};
    body[token_limit_key(compat, request.model)] = request.max_tokens;
    // The tools member is left out when there are none, instead of being sent as an empty array.
    if (!request.tools.empty()) {
        json tools = json::array();
        for (const auto& tool : request.tools) tools.push_back(tool_object(tool));
        body["tools"] = std::move(tools);
    }
    // Effort is silently dropped for a model that is not a reasoning model, by the same test that
    // picks the token limit field.
    if (request.effort && is_reasoning_model(request.model)) body["reasoning_effort"] = *request.effort;
    return body;
}

} // namespace qorva_providers::openai
