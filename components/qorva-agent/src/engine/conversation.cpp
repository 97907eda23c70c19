/*
 * Works on the message list and tool list that make up a model request. It marks cut answers,
 * supplies error results for tool calls that got none, chooses the tool definitions for ordinary
 * and plan mode turns, and estimates request size from byte counts. The size estimate comes in two
 * forms: one measures the tool schemas on the spot, the other takes schemas already serialised by
 * compact_tool_schemas.
 */
#include <nlohmann/json.hpp>
#include <qorva_agent/engine/conversation.hpp>
#include <qorva_agent/engine/tool_phase.hpp>
#include <qorva_json/writer.hpp>
#include <qorva_mcp/proxy/tool_proxy.hpp>
#include <string>
#include <unordered_set>

namespace qorva_agent::engine {

using qorva_types::ContentBlock;
using qorva_types::Message;
using qorva_types::Role;
using qorva_types::ToolResultBlock;
using qorva_types::ToolUseBlock;

// The marker counts only as the entire text of the last block; the same words within a longer
// text, or in an earlier block, do not mark the answer.
bool is_answer_cut(const Message& message) {
    if (message.content.empty()) return false;
    const auto* last = std::get_if<qorva_types::TextBlock>(&message.content.back());
    return last != nullptr && last->text == answer_cut_marker;
}

// Repeated calls add one block at most, since a message that already ends in the marker is left
// alone.
void mark_answer_cut(Message& answer) {
    if (is_answer_cut(answer)) return;
    answer.content.emplace_back(qorva_types::TextBlock{std::string(answer_cut_marker)});
}

// Builds one error result per tool call of the last message, in call order. A null pointer, a
// message of another role or one without calls gives an empty list. The conversation itself is not
// changed here.
std::vector<ContentBlock> cancelled_tool_results(const Message* last) {
    std::vector<ContentBlock> blocks;
    if (last == nullptr || last->role != Role::Assistant) return blocks;
    for (const auto& block : last->content) {
        if (const auto* call = std::get_if<ToolUseBlock>(&block))
            blocks.emplace_back(
                ToolResultBlock{call->id, std::string(cancelled_tool_result_text), true});
    }
    return blocks;
}

// Gives each unanswered tool call an error result and returns how many were added. Only the
// message directly after the calls is searched for answers. Example: an assistant message calls a
// and b and the next user message answers a; a result for b goes to the end of that user message
// and 1 is returned. If no user message follows, a new one is inserted.
std::size_t backfill_missing_tool_results(std::vector<Message>& conversation,
                                          const qorva_base::Clock& clock) {
    std::size_t added = 0;
    std::unordered_set<std::string_view> answered;
    for (std::size_t i = 0; i < conversation.size(); ++i) {
        if (conversation[i].role != Role::Assistant) continue;
        bool has_calls = false;
        for (const auto& block : conversation[i].content)
            has_calls = has_calls || std::holds_alternative<ToolUseBlock>(block);
        if (!has_calls) continue;

        const bool next_is_user =
            i + 1 < conversation.size() && conversation[i + 1].role == Role::User;
        answered.clear();
        if (next_is_user) {
            for (const auto& block : conversation[i + 1].content) {
                if (const auto* result = std::get_if<ToolResultBlock>(&block))
                    answered.insert(result->tool_use_id);
            }
        }
        std::vector<ContentBlock> missing;
        for (const auto& block : conversation[i].content) {
            const auto* call = std::get_if<ToolUseBlock>(&block);
            if (call != nullptr && !answered.contains(call->id))
                missing.emplace_back(
                    ToolResultBlock{call->id, std::string(backfilled_tool_result_text), true});
        }
        answered.clear(); // its views point into messages that are about to change
        if (missing.empty()) continue;
        added += missing.size();
        if (next_is_user) {
            auto& content = conversation[i + 1].content;
            content.insert(content.end(), std::make_move_iterator(missing.begin()),
                           std::make_move_iterator(missing.end()));
        } else {
            Message message;
            message.role = Role::User;
            message.content = std::move(missing);
            message.timestamp = clock.now_system();
            // Inserting may reallocate and shifts the later messages, which is why the loop goes
            // by index and reads size() anew on each pass.
            conversation.insert(conversation.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                std::move(message));
        }
        ++i; // the user message that now answers the calls
    }
    return added;
}

// Lists the tools in registry order for an ordinary turn. ExitPlanMode is withheld because there
// is no plan mode to leave.
std::vector<qorva_types::ToolDefinition>
tool_definitions_for_turn(const qorva_tools::ToolRegistry& registry) {
    std::vector<qorva_types::ToolDefinition> definitions;
    for (const auto& tool : registry.tools()) {
        if (tool->name() == "ExitPlanMode") continue;
        // A server that is gone takes its tools out of the request (it is not restarted).
        if (const auto* proxy = qorva_mcp::mcp_server_tool(*tool); proxy != nullptr && !proxy->server_alive())
            continue;
        definitions.push_back(qorva_tools::definition_of(*tool));
    }
    return definitions;
}

// Restricts the request to tools of the Info category, so the model is not offered others while it
// plans. EnterPlanMode is dropped by name, as the mode is already on.
std::vector<qorva_types::ToolDefinition>
plan_mode_tool_definitions(const qorva_tools::ToolRegistry& registry) {
    std::vector<qorva_types::ToolDefinition> definitions;
    for (const auto& tool : registry.tools()) {
        if (tool->category() != qorva_tools::ToolCategory::Info) continue;
        if (tool->name() == "EnterPlanMode") continue;
        definitions.push_back(qorva_tools::definition_of(*tool));
    }
    return definitions;
}

// Estimates four bytes a token for text, thinking and tool results, and three for tool calls,
// whose JSON is denser. Bytes are summed before dividing, so rounding down happens once per group:
// 10 bytes of text and 7 of calls give 10 / 4 + 7 / 3 = 2 + 2 = 4. Other block kinds add nothing.
std::uint64_t estimate_message_tokens(std::span<const Message> messages) {
    std::uint64_t prose = 0;
    std::uint64_t structured = 0;
    for (const auto& message : messages) {
        for (const auto& block : message.content) {
            if (const auto* text = std::get_if<qorva_types::TextBlock>(&block)) {
                prose += text->text.size();
            } else if (const auto* thinking = std::get_if<qorva_types::ThinkingBlock>(&block)) {
                prose += thinking->thinking.size();
            } else if (const auto* result = std::get_if<ToolResultBlock>(&block)) {
                prose += result->content.size();
            } else if (const auto* call = std::get_if<ToolUseBlock>(&block)) {
                structured += call->name.size() + qorva_json::compact_size(call->input);
            }
        }
    }
    return prose / 4 + structured / 3;
}

// Adds the system prompt at four bytes a token and the tool definitions at three: a 400-byte
// prompt with 300 bytes of tools adds 100 + 100 = 200 to the messages' estimate.
std::uint64_t estimate_request_tokens(std::span<const Message> messages, std::string_view system,
                                      std::span<const qorva_types::ToolDefinition> tools) {
    std::uint64_t tool_bytes = 0;
    for (const auto& tool : tools)
        tool_bytes += tool.name.size() + tool.description.size() + qorva_json::compact_size(tool.input_schema);
    return estimate_message_tokens(messages) + system.size() / 4 + tool_bytes / 3;
}

// The result keeps the order of the tools, because estimate_request_overhead_tokens pairs the two
// lists by index.
std::vector<std::string> compact_tool_schemas(std::span<const qorva_types::ToolDefinition> tools) {
    std::vector<std::string> schemas;
    schemas.reserve(tools.size());
    for (const auto& tool : tools)
        schemas.push_back(qorva_json::to_compact(tool.input_schema));
    return schemas;
}

// Needs at least one schema per tool, in the same order; the index is not checked. This is the
// part of a request that stays the same while messages are added.
std::uint64_t estimate_request_overhead_tokens(std::string_view system,
                                               std::span<const qorva_types::ToolDefinition> tools,
                                               std::span<const std::string> schemas) {
    std::uint64_t tool_bytes = 0;
    for (std::size_t i = 0; i < tools.size(); ++i)
        tool_bytes += tools[i].name.size() + tools[i].description.size() + schemas[i].size();
    return system.size() / 4 + tool_bytes / 3;
}

// Lets a caller that estimates repeatedly with the same tools pay for serialising their schemas
// once.
std::uint64_t estimate_request_tokens(std::span<const Message> messages, std::string_view system,
                                      std::span<const qorva_types::ToolDefinition> tools,
                                      std::span<const std::string> schemas) {
    return estimate_message_tokens(messages) + estimate_request_overhead_tokens(system, tools, schemas);
}

std::uint64_t count_tool_uses(std::span<const Message> messages) {
    std::uint64_t count = 0;
    for (const auto& message : messages) {
        for (const auto& block : message.content)
            count += std::holds_alternative<ToolUseBlock>(block) ? 1 : 0;
    }
    return count;
}

} // namespace qorva_agent::engine
