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

std::string_view wire_role(Role role) {
    return role == Role::Assistant ? "assistant" : "user";
}

} // namespace

namespace {

/// One block of a message as it goes on the wire. Its texts point into the conversation it was
/// made from, or into the arena of its `WireConversation` (a stripped text, a rewritten id).
struct WireBlock {
    enum class Kind : std::uint8_t { Text, ToolUse, ToolResult, Thinking, RedactedThinking };
    Kind kind = Kind::Text;
    /// Text: the text; ToolUse and ToolResult: the id sent; Thinking: the thinking;
    /// RedactedThinking: the opaque data.
    std::string_view text;
    const qorva_types::ToolUseBlock* use = nullptr;      ///< name and input
    const qorva_types::ToolResultBlock* result = nullptr; ///< content and is_error
    const std::string* signature = nullptr;               ///< Thinking, when signed
    const json* cache_control = nullptr;
};

struct WireMessage {
    std::string_view role;
    std::vector<WireBlock> blocks;
    /// The marker of a message without blocks, which the prompt cache marks as a whole.
    const json* cache_control = nullptr;
};

/// The "messages" array of a Claude body before it is written: one list that both the JSON tree
/// (`anthropic_build_messages`) and the written body (`anthropic_body_text`) are made from.
struct WireConversation {
    std::vector<WireMessage> messages;
    /// Texts made for the request, which the blocks point to (a deque keeps them in place).
    std::deque<std::string> arena;

    std::string_view keep(std::string text) { return arena.emplace_back(std::move(text)); }
};

const json& ephemeral_marker() {
    static const json marker{{"type", "ephemeral"}};
    return marker;
}

WireMessage filler_message(std::string_view role) {
    return WireMessage{.role = role, .blocks = {WireBlock{.kind = WireBlock::Kind::Text, .text = "."}}};
}

/// Which messages carry the prompt-cache breakpoint of `cache_message_breakpoints`.
enum class Breakpoints : std::uint8_t { AsMarked, LastMessage };

WireConversation wire_messages(const std::vector<Message>& messages, const ProviderCompat& compat,
                               std::string_view model, Breakpoints breakpoints = Breakpoints::AsMarked) {
    const bool auto_tool_id = on(compat.auto_tool_id);
    const bool merge_same_role = on(compat.merge_same_role);
    const bool cache_breakpoints = on(compat.cache_message_breakpoints);
    const bool ensure_alternation = on(compat.ensure_alternation);

    WireConversation wire;
    auto& out = wire.messages;
    out.reserve(messages.size());
    // Ids given to id-less calls of the latest assistant message, not yet claimed by a result.
    std::deque<std::string_view> unanswered_generated_ids;
    // A call id in Anthropic's form: the block's own text where it already is.
    const auto sent_id = [&](std::string_view id) -> std::string_view {
        std::string made = tool_id_for(ToolIdRule::Anthropic, id);
        if (made == id) return id;
        return wire.keep(std::move(made));
    };

    for (std::size_t m = 0; m < messages.size(); ++m) {
        const Message& message = messages[m];
        if (message.role == Role::System) continue;
        const std::string_view role = wire_role(message.role);
        if (message.role == Role::Assistant) unanswered_generated_ids.clear();

        std::vector<WireBlock> blocks;
        blocks.reserve(message.content.size());
        for (std::size_t b = 0; b < message.content.size(); ++b) {
            const ContentBlock& block = message.content[b];
            if (const auto* text = std::get_if<qorva_types::TextBlock>(&block)) {
                blocks.push_back(WireBlock{.kind = WireBlock::Kind::Text, .text = text->text});
            } else if (const auto* use = std::get_if<qorva_types::ToolUseBlock>(&block)) {
                std::string_view id = use->id;
                if (id.empty() && auto_tool_id) {
                    id = wire.keep(fmt::format("toolu_auto_{}_{}", m, b));
                    unanswered_generated_ids.push_back(id);
                }
                blocks.push_back(WireBlock{.kind = WireBlock::Kind::ToolUse, .text = sent_id(id), .use = use});
            } else if (const auto* result = std::get_if<qorva_types::ToolResultBlock>(&block)) {
                std::string_view id = result->tool_use_id;
                if (id.empty() && auto_tool_id && !unanswered_generated_ids.empty()) {
                    id = unanswered_generated_ids.front();
                    unanswered_generated_ids.pop_front();
                }
                blocks.push_back(
                    WireBlock{.kind = WireBlock::Kind::ToolResult, .text = sent_id(id), .result = result});
            } else if (const auto* thinking = std::get_if<qorva_types::ThinkingBlock>(&block)) {
                const auto redacted = redacted_thinking_data(*thinking);
                const bool signed_block = thinking->signature.has_value() || redacted;
                if (!signed_block || !reasoning_belongs_to(*thinking, model)) continue;
                if (redacted) {
                    // Opaque: sent back exactly as the vendor gave it.
                    blocks.push_back(WireBlock{.kind = WireBlock::Kind::RedactedThinking,
                                               .text = wire.keep(std::string(*redacted))});
                } else {
                    blocks.push_back(WireBlock{.kind = WireBlock::Kind::Thinking,
                                               .text = thinking->thinking,
                                               .signature = thinking->signature ? &*thinking->signature : nullptr});
                }
            }
        }
        // Only reasoning of another model was here.
        if (blocks.empty() && !message.content.empty()) continue;

        if (compat.strip_patterns) {
            for (auto& block : blocks) {
                if (block.kind != WireBlock::Kind::Text) continue;
                std::string value(block.text);
                for (const auto& pattern : *compat.strip_patterns) strip_all(value, pattern);
                if (value != block.text) block.text = wire.keep(std::move(value));
            }
        }

        const bool marked = breakpoints == Breakpoints::LastMessage ? m + 1 == messages.size()
                                                                    : message.cache_breakpoint.has_value();
        if (cache_breakpoints && marked && !blocks.empty())
            blocks.back().cache_control = &ephemeral_marker();

        if (merge_same_role && !out.empty() && out.back().role == role) {
            auto& into = out.back().blocks;
            into.insert(into.end(), std::make_move_iterator(blocks.begin()),
                        std::make_move_iterator(blocks.end()));
            continue;
        }
        out.push_back(WireMessage{.role = role, .blocks = std::move(blocks)});
    }

    if (ensure_alternation && !out.empty()) {
        if (out.front().role == "assistant") out.insert(out.begin(), filler_message("user"));
        std::size_t k = 1;
        while (k < out.size()) {
            const std::string_view previous = out[k - 1].role;
            if (previous == out[k].role) {
                out.insert(out.begin() + static_cast<std::ptrdiff_t>(k),
                           filler_message(previous == "user" ? "assistant" : "user"));
                k += 2;
            } else {
                k += 1;
            }
        }
    }
    return wire;
}

Breakpoints breakpoints_of(const ChatRequest& request) {
    return request.breakpoint_on_last_message ? Breakpoints::LastMessage : Breakpoints::AsMarked;
}

/// The prompt cache's marker on the last message: on its last block, or on the message itself
/// when it has none.
void mark_last_message(WireConversation& wire, const json& marker) {
    if (wire.messages.empty()) return;
    auto& last = wire.messages.back();
    if (!last.blocks.empty())
        last.blocks.back().cache_control = &marker;
    else
        last.cache_control = &marker;
}

json block_json(const WireBlock& block) {
    json out;
    switch (block.kind) {
    case WireBlock::Kind::Text:
        out = text_block(std::string(block.text));
        break;
    case WireBlock::Kind::ToolUse:
        out = json{{"type", "tool_use"}, {"id", block.text}, {"name", block.use->name}, {"input", block.use->input}};
        break;
    case WireBlock::Kind::ToolResult:
        out = json{{"type", "tool_result"},
                   {"tool_use_id", block.text},
                   {"content", block.result->content},
                   {"is_error", block.result->is_error}};
        break;
    case WireBlock::Kind::Thinking:
        out = json{{"type", "thinking"}, {"thinking", block.text}};
        if (block.signature != nullptr) out["signature"] = *block.signature;
        break;
    case WireBlock::Kind::RedactedThinking:
        out = json{{"type", "redacted_thinking"}, {"data", block.text}};
        break;
    }
    if (block.cache_control != nullptr) out["cache_control"] = *block.cache_control;
    return out;
}

json wire_json(const WireConversation& wire) {
    json out = json::array();
    for (const auto& message : wire.messages) {
        json blocks = json::array();
        for (const auto& block : message.blocks) blocks.push_back(block_json(block));
        json entry{{"role", message.role}, {"content", std::move(blocks)}};
        if (message.cache_control != nullptr) entry["cache_control"] = *message.cache_control;
        out.push_back(std::move(entry));
    }
    return out;
}

void append_cache_control(std::string& out, const json* marker) {
    if (marker == nullptr) return;
    out += "\"cache_control\":";
    qorva_json::append_compact(out, *marker);
    out += ',';
}

/// Writes a block as `block_json` would come out of the compact writer: members in byte order.
void append_block(std::string& out, const WireBlock& block) {
    out += '{';
    append_cache_control(out, block.cache_control);
    switch (block.kind) {
    case WireBlock::Kind::Text:
        out += "\"text\":";
        qorva_json::append_quoted(out, block.text);
        out += ",\"type\":\"text\"}";
        return;
    case WireBlock::Kind::ToolUse:
        out += "\"id\":";
        qorva_json::append_quoted(out, block.text);
        out += ",\"input\":";
        qorva_json::append_compact(out, block.use->input);
        out += ",\"name\":";
        qorva_json::append_quoted(out, block.use->name);
        out += ",\"type\":\"tool_use\"}";
        return;
    case WireBlock::Kind::ToolResult:
        out += "\"content\":";
        qorva_json::append_quoted(out, block.result->content);
        out += block.result->is_error ? ",\"is_error\":true" : ",\"is_error\":false";
        out += ",\"tool_use_id\":";
        qorva_json::append_quoted(out, block.text);
        out += ",\"type\":\"tool_result\"}";
        return;
    case WireBlock::Kind::Thinking:
        if (block.signature != nullptr) {
            out += "\"signature\":";
            qorva_json::append_quoted(out, *block.signature);
            out += ',';
        }
        out += "\"thinking\":";
        qorva_json::append_quoted(out, block.text);
        out += ",\"type\":\"thinking\"}";
        return;
    case WireBlock::Kind::RedactedThinking:
        out += "\"data\":";
        qorva_json::append_quoted(out, block.text);
        out += ",\"type\":\"redacted_thinking\"}";
        return;
    }
}

/// Writes the "messages" array as `wire_json` would come out of the compact writer, without
/// building the tree: a request's cost follows the bytes it sends.
void append_wire(std::string& out, const WireConversation& wire) {
    out += '[';
    for (std::size_t i = 0; i < wire.messages.size(); ++i) {
        const auto& message = wire.messages[i];
        if (i != 0) out += ',';
        out += '{';
        append_cache_control(out, message.cache_control);
        out += "\"content\":[";
        for (std::size_t b = 0; b < message.blocks.size(); ++b) {
            if (b != 0) out += ',';
            append_block(out, message.blocks[b]);
        }
        out += "],\"role\":";
        qorva_json::append_quoted(out, message.role);
        out += '}';
    }
    out += ']';
}

/// Whether a request over `wire` may turn thinking on (see `put_claude_conversation`).
bool thinking_fits(const WireConversation& wire) {
    const auto& messages = wire.messages;
    if (messages.empty()) return true;
    const auto has_results = std::ranges::any_of(
        messages.back().blocks, [](const WireBlock& b) { return b.kind == WireBlock::Kind::ToolResult; });
    if (!has_results) return true;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (it->role != "assistant") continue;
        if (it->blocks.empty()) return false;
        const auto kind = it->blocks.front().kind;
        return kind == WireBlock::Kind::Thinking || kind == WireBlock::Kind::RedactedThinking;
    }
    return true;
}

} // namespace

json anthropic_build_messages(const std::vector<Message>& messages, const ProviderCompat& compat,
                              std::string_view model) {
    return wire_json(wire_messages(messages, compat, model));
}

namespace {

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

/// The members of a Claude body beside its conversation and tools.
json body_head(const ChatRequest& request) {
    json body = json::object();
    body["model"] = request.model;
    body["system"] = request.system.empty() ? json::array()
                                            : json::array({text_block(request.system)});
    body["stream"] = true;
    return body;
}

/// "max_tokens" and "thinking" of a body over `wire`; "messages" is the caller's.
void put_limits(json& body, const ChatRequest& request, const WireConversation& wire) {
    const ClaudeTokenLimits limits = fit_claude_token_limits(request.model, request.max_tokens, request.thinking);
    body["max_tokens"] = limits.max_tokens;
    if (limits.budget_tokens && thinking_fits(wire))
        body["thinking"] = json{{"budget_tokens", *limits.budget_tokens}, {"type", "enabled"}};
}

/// The body of `anthropic_build_body` without its "tools".
json body_without_tools(const ChatRequest& request, const ProviderCompat& compat) {
    json body = body_head(request);
    put_claude_conversation(body, request, compat);
    return body;
}

/// Where the value of the first (or, with `last`, the last) `"<key>":"<stand-in>"` member of
/// `text` (written by the compact writer) stands: its offset and length.
std::pair<std::size_t, std::size_t> stand_in_at(std::string_view text, std::string_view key,
                                                std::string_view stand_in, bool last) {
    std::string written = "\"";
    written += key;
    written += "\":";
    const std::size_t key_size = written.size();
    qorva_json::append_quoted(written, stand_in);
    const auto at = last ? text.rfind(written) : text.find(written);
    return {at + key_size, written.size() - key_size};
}

/// About how long the written "messages" array of `wire` is: its texts and a little for each
/// block, so that the body is written into one buffer made for it.
std::size_t wire_size_hint(const WireConversation& wire) {
    std::size_t size = 2;
    for (const auto& message : wire.messages) {
        size += 48;
        for (const auto& block : message.blocks) {
            size += 96 + block.text.size();
            if (block.result != nullptr) size += block.result->content.size() + block.result->content.size() / 16;
            if (block.use != nullptr) size += block.use->name.size() + 64;
        }
    }
    return size;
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
    const WireConversation wire = wire_messages(request.messages, compat, request.model, breakpoints_of(request));
    put_limits(body, request, wire);
    body["messages"] = wire_json(wire);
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
    // The conversation and the tools are written straight from what the request holds; they
    // keep their places among the body's keys with stand-in texts, which the written arrays
    // replace. The rest of the body is small.
    static constexpr std::string_view messages_stand_in = "\x01messages\x01";
    static constexpr std::string_view tools_stand_in = "\x01tools\x01";
    WireConversation wire = wire_messages(request.messages, compat, request.model, breakpoints_of(request));
    const std::optional<json> marker = prompt_caching ? cache_marker(request.cache_ttl) : std::nullopt;
    if (marker) mark_last_message(wire, *marker);

    json body = body_head(request);
    put_limits(body, request, wire);
    body["messages"] = messages_stand_in;
    const bool tools = !request.tools.empty();
    if (tools) body["tools"] = tools_stand_in;
    // Marks the system text; the stand-ins are no arrays and are left alone.
    if (prompt_caching) apply_prompt_cache_markers(body, request.cache_ttl);
    const std::string head = qorva_json::to_compact(body);

    // The body is the head with its two stand-ins replaced, written once into a buffer of about
    // its size: a long conversation is neither copied again nor grown step by step.
    // "messages" comes after "max_tokens" only, a number: its stand-in is the first one; "tools"
    // is the last member.
    const auto [messages_at, messages_length] = stand_in_at(head, "messages", messages_stand_in, false);
    std::string text;
    text.reserve(head.size() + wire_size_hint(wire) + (tools ? 512 * request.tools.size() : 0));
    text.append(head, 0, messages_at);
    append_wire(text, wire);
    std::size_t from = messages_at + messages_length;
    if (tools) {
        const auto [tools_at, tools_length] = stand_in_at(head, "tools", tools_stand_in, true);
        text.append(head, from, tools_at - from);
        text += '[';
        for (std::size_t i = 0; i < request.tools.size(); ++i) {
            if (i != 0) text += ',';
            const bool last = i + 1 == request.tools.size();
            append_tool(text, request.tools[i], last && marker ? &*marker : nullptr);
        }
        text += ']';
        from = tools_at + tools_length;
    }
    text.append(head, from);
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
