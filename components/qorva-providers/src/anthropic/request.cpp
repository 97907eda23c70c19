#include <qorva_providers/anthropic/shared.hpp>
#include <qorva_providers/request_limits.hpp>
#include <qorva_providers/tool_schema.hpp>

#include <qorva_base/time.hpp>
#include <qorva_json/writer.hpp>
#include <qorva_types/tool_summary.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <set>
#include <utility>

namespace qorva_providers::anthropic_shared {

using nlohmann::json;
using qorva_types::ContentBlock;
using qorva_types::Message;
using qorva_types::Role;

namespace {

bool on(const std::optional<bool>& flag) {
    return flag.value_or(false);
}

json text_block(std::string text) {
    return json{{"type", "text"}, {"text", std::move(text)}};
}

json filler(std::string_view role) {
    return json{{"role", role}, {"content", json::array({text_block(".")})}};
}

// Removes every non-overlapping occurrence of `pattern`, scanning left to right.
void strip_all(std::string& text, std::string_view pattern) {
    if (pattern.empty() || text.find(pattern) == std::string::npos) return;
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (;;) {
        const std::size_t hit = text.find(pattern, pos);
        if (hit == std::string::npos) break;
        out.append(text, pos, hit - pos);
        pos = hit + pattern.size();
    }
    out.append(text, pos, std::string::npos);
    text = std::move(out);
}

json thinking_json(const qorva_types::ThinkingBlock& block) {
    if (const auto data = redacted_thinking_data(block)) {
        // Opaque: sent back exactly as the vendor gave it.
        return json{{"type", "redacted_thinking"}, {"data", *data}};
    }
    json out{{"type", "thinking"}, {"thinking", block.thinking}};
    if (block.signature) out["signature"] = *block.signature;
    return out;
}

std::string_view wire_role(Role role) {
    return role == Role::Assistant ? "assistant" : "user";
}

} // namespace

json anthropic_build_messages(const std::vector<Message>& messages, const ProviderCompat& compat,
                              std::string_view model) {
    const bool auto_tool_id = on(compat.auto_tool_id);
    const bool merge_same_role = on(compat.merge_same_role);
    const bool cache_breakpoints = on(compat.cache_message_breakpoints);
    const bool ensure_alternation = on(compat.ensure_alternation);

    json out = json::array();
    // Ids given to id-less calls of the latest assistant message, not yet claimed by a result.
    std::deque<std::string> unanswered_generated_ids;

    for (std::size_t m = 0; m < messages.size(); ++m) {
        const Message& message = messages[m];
        if (message.role == Role::System) continue;
        const std::string_view role = wire_role(message.role);
        if (message.role == Role::Assistant) unanswered_generated_ids.clear();

        json blocks = json::array();
        for (std::size_t b = 0; b < message.content.size(); ++b) {
            const ContentBlock& block = message.content[b];
            if (const auto* text = std::get_if<qorva_types::TextBlock>(&block)) {
                blocks.push_back(text_block(text->text));
            } else if (const auto* use = std::get_if<qorva_types::ToolUseBlock>(&block)) {
                std::string id = use->id;
                if (id.empty() && auto_tool_id) {
                    id = fmt::format("toolu_auto_{}_{}", m, b);
                    unanswered_generated_ids.push_back(id);
                }
                blocks.push_back(json{{"type", "tool_use"},
                                      {"id", tool_id_for(ToolIdRule::Anthropic, id)},
                                      {"name", use->name},
                                      {"input", use->input}});
            } else if (const auto* result = std::get_if<qorva_types::ToolResultBlock>(&block)) {
                std::string id = result->tool_use_id;
                if (id.empty() && auto_tool_id && !unanswered_generated_ids.empty()) {
                    id = std::move(unanswered_generated_ids.front());
                    unanswered_generated_ids.pop_front();
                }
                blocks.push_back(json{{"type", "tool_result"},
                                      {"tool_use_id", tool_id_for(ToolIdRule::Anthropic, id)},
                                      {"content", result->content},
                                      {"is_error", result->is_error}});
            } else if (const auto* thinking = std::get_if<qorva_types::ThinkingBlock>(&block)) {
                const bool signed_block = thinking->signature.has_value() || redacted_thinking_data(*thinking);
                if (signed_block && reasoning_belongs_to(*thinking, model)) blocks.push_back(thinking_json(*thinking));
            }
        }
        // Only reasoning of another model was here.
        if (blocks.empty() && !message.content.empty()) continue;

        if (compat.strip_patterns) {
            for (auto& block : blocks) {
                auto type = block.find("type");
                auto text = block.find("text");
                if (type == block.end() || *type != "text" || text == block.end() ||
                    !text->is_string()) {
                    continue;
                }
                auto& value = text->get_ref<std::string&>();
                for (const auto& pattern : *compat.strip_patterns) strip_all(value, pattern);
            }
        }

        if (cache_breakpoints && message.cache_breakpoint && !blocks.empty() &&
            blocks.back().is_object()) {
            blocks.back()["cache_control"] = json{{"type", "ephemeral"}};
        }

        if (merge_same_role && !out.empty() && out.back().is_object()) {
            auto& last = out.back();
            const auto last_role = last.find("role");
            const auto content = last.find("content");
            if (last_role != last.end() && last_role->is_string() && *last_role == role &&
                content != last.end() && content->is_array()) {
                for (auto& block : blocks) content->push_back(std::move(block));
                continue;
            }
        }
        out.push_back(json{{"role", role}, {"content", std::move(blocks)}});
    }

    if (ensure_alternation && !out.empty()) {
        auto role_of = [](const json& element) -> std::string {
            if (!element.is_object()) return {};
            const auto role = element.find("role");
            return role != element.end() && role->is_string() ? role->get<std::string>()
                                                              : std::string();
        };
        if (role_of(out.front()) == "assistant") out.insert(out.begin(), filler("user"));
        std::size_t k = 1;
        while (k < out.size()) {
            const std::string previous = role_of(out[k - 1]);
            if (previous == role_of(out[k])) {
                out.insert(out.begin() + static_cast<std::ptrdiff_t>(k),
                           filler(previous == "user" ? "assistant" : "user"));
                k += 2;
            } else {
                k += 1;
            }
        }
    }
    return out;
}

namespace {

/// Whether a request over `messages` (built by `anthropic_build_messages`) may turn thinking on
/// (see `put_claude_conversation`).
bool thinking_fits_messages(const json& messages) {
    if (!messages.is_array() || messages.empty()) return true;
    const auto has_type = [](const json& message, std::string_view type) {
        const auto content = message.find("content");
        if (content == message.end() || !content->is_array()) return false;
        return std::any_of(content->begin(), content->end(), [&](const json& block) {
            const auto found = block.find("type");
            return found != block.end() && found->is_string() && found->get_ref<const std::string&>() == type;
        });
    };
    const json& last = messages.back();
    if (!has_type(last, "tool_result")) return true;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        const auto role = it->find("role");
        if (role == it->end() || *role != "assistant") continue;
        const auto content = it->find("content");
        if (content == it->end() || !content->is_array() || content->empty()) return false;
        const auto type = content->front().find("type");
        return type != content->front().end() && (*type == "thinking" || *type == "redacted_thinking");
    }
    return true;
}

json deferred_tool(const ToolDefinition& tool) {
    return json{
        {"name", tool.name},
        {"description", "(Deferred) " + qorva_types::tool_description_summary(tool.description) +
                            " \u2014 Use ToolSearch to load full schema before calling."},
        {"input_schema", json{{"type", "object"}, {"properties", json::object()}}},
    };
}

json sent_schema(const json& schema) {
    return shape_tool_schema(SchemaFamily::Anthropic, schema);
}

/// The marker of a lifetime; nothing for one that turns caching off.
std::optional<json> cache_marker(std::optional<CacheTtl> ttl) {
    const CacheTtl lifetime = ttl.value_or(CacheTtl::FiveMinutes);
    if (lifetime == CacheTtl::Disabled) return std::nullopt;
    return lifetime == CacheTtl::OneHour ? json{{"type", "ephemeral"}, {"ttl", "1h"}}
                                         : json{{"type", "ephemeral"}};
}

/// The body of `anthropic_build_body` without its "tools".
json body_without_tools(const ChatRequest& request, const ProviderCompat& compat) {
    json body = json::object();
    body["model"] = request.model;
    body["system"] = request.system.empty() ? json::array()
                                            : json::array({text_block(request.system)});
    body["stream"] = true;
    put_claude_conversation(body, request, compat);
    return body;
}

/// One tool of the "tools" array as compact JSON, its keys in the order the document's are
/// written in; `marker` is its "cache_control".
void append_tool(std::string& out, const ToolDefinition& tool, const json* marker) {
    if (tool.deferred || !schema_meets_rules_as_is(SchemaFamily::Anthropic, tool.input_schema)) {
        json entry = tool.deferred ? deferred_tool(tool)
                                   : json{{"name", tool.name},
                                          {"description", tool.description},
                                          {"input_schema", sent_schema(tool.input_schema)}};
        if (marker != nullptr) entry["cache_control"] = *marker;
        qorva_json::append_compact(out, entry);
        return;
    }
    out += '{';
    if (marker != nullptr) {
        out += "\"cache_control\":";
        qorva_json::append_compact(out, *marker);
        out += ',';
    }
    out += "\"description\":";
    qorva_json::append_quoted(out, tool.description);
    out += ",\"input_schema\":";
    qorva_json::append_compact(out, tool.input_schema);
    out += ",\"name\":";
    qorva_json::append_quoted(out, tool.name);
    out += '}';
}

} // namespace

void put_claude_conversation(json& body, const ChatRequest& request, const ProviderCompat& compat) {
    const ClaudeTokenLimits limits = fit_claude_token_limits(request.model, request.max_tokens, request.thinking);
    body["max_tokens"] = limits.max_tokens;
    body["messages"] = anthropic_build_messages(request.messages, compat, request.model);
    if (limits.budget_tokens && thinking_fits_messages(body["messages"]))
        body["thinking"] = json{{"budget_tokens", *limits.budget_tokens}, {"type", "enabled"}};
}

json anthropic_build_tools(const std::vector<ToolDefinition>& tools) {
    json out = json::array();
    for (const auto& tool : tools) {
        if (tool.deferred) {
            out.push_back(deferred_tool(tool));
            continue;
        }
        out.push_back(json{{"name", tool.name},
                           {"description", tool.description},
                           {"input_schema", sent_schema(tool.input_schema)}});
    }
    return out;
}

json anthropic_build_body(const ChatRequest& request, const ProviderCompat& compat) {
    json body = body_without_tools(request, compat);
    if (!request.tools.empty()) body["tools"] = anthropic_build_tools(request.tools);
    return body;
}

std::string anthropic_body_text(const ChatRequest& request, const ProviderCompat& compat,
                                bool prompt_caching) {
    json body = body_without_tools(request, compat);
    // The tools keep their place among the keys with a stand-in text, which their array
    // replaces in the written body.
    static constexpr std::string_view stand_in = "\x01tools\x01";
    const bool tools = !request.tools.empty();
    if (tools) body["tools"] = stand_in;
    const std::optional<json> marker = prompt_caching ? cache_marker(request.cache_ttl) : std::nullopt;
    if (prompt_caching) apply_prompt_cache_markers(body, request.cache_ttl);
    std::string text = qorva_json::to_compact(body);
    if (!tools) return text;

    std::string array = "[";
    for (std::size_t i = 0; i < request.tools.size(); ++i) {
        if (i != 0) array += ',';
        const bool last = i + 1 == request.tools.size();
        append_tool(array, request.tools[i], last && marker ? &*marker : nullptr);
    }
    array += ']';
    constexpr std::string_view key = "\"tools\":";
    std::string written(key);
    qorva_json::append_quoted(written, stand_in);
    // The top-level member is written after the messages, the only part that may hold the same
    // bytes (a call's input with such a member): the last place is the one.
    const auto at = text.rfind(written);
    text.replace(at + key.size(), written.size() - key.size(), array);
    return text;
}

CacheTtl sent_cache_ttl(std::optional<CacheTtl> ttl) {
    return ttl == CacheTtl::OneHour ? CacheTtl::OneHour : CacheTtl::FiveMinutes;
}

void apply_prompt_cache_markers(json& body, std::optional<CacheTtl> ttl) {
    if (!body.is_object()) return;
    const auto made = cache_marker(ttl);
    if (!made) return;
    const json& marker = *made;

    auto mark_last_of = [&](std::string_view key) {
        const auto it = body.find(key);
        if (it == body.end() || !it->is_array() || it->empty() || !it->back().is_object()) return;
        it->back()["cache_control"] = marker;
    };
    mark_last_of("system");
    mark_last_of("tools");

    const auto messages = body.find("messages");
    if (messages == body.end() || !messages->is_array() || messages->empty() ||
        !messages->back().is_object()) {
        return;
    }
    json& last = messages->back();
    const auto content = last.find("content");
    if (content != last.end() && content->is_array() && !content->empty() &&
        content->back().is_object()) {
        content->back()["cache_control"] = marker;
    } else {
        last["cache_control"] = marker;
    }
}

std::string generate_tool_use_id(const qorva_base::Clock& clock, std::uint32_t sequence) {
    const auto millis = static_cast<std::uint64_t>(qorva_base::to_unix_millis(clock.now_system()));
    // Multiplying by an odd constant is a bijection on 32-bit values, so distinct sequences of
    // one millisecond give distinct hashes.
    const std::uint32_t mixed = static_cast<std::uint32_t>(millis) + sequence;
    const std::uint32_t hash = mixed * 2654435761u;
    return fmt::format("toolu_{:x}_{:08x}", millis, hash);
}

std::size_t assign_missing_tool_ids(std::vector<ContentBlock>& blocks,
                                    const qorva_base::Clock& clock) {
    std::set<std::string> taken;
    for (const auto& block : blocks) {
        if (const auto* use = std::get_if<qorva_types::ToolUseBlock>(&block); use && !use->id.empty())
            taken.insert(use->id);
    }
    std::size_t given = 0;
    std::uint32_t sequence = 0;
    for (auto& block : blocks) {
        auto* use = std::get_if<qorva_types::ToolUseBlock>(&block);
        if (use == nullptr || !use->id.empty()) continue;
        std::string id;
        do {
            id = generate_tool_use_id(clock, sequence++);
        } while (taken.contains(id));
        taken.insert(id);
        use->id = std::move(id);
        ++given;
    }
    return given;
}

} // namespace qorva_providers::anthropic_shared
