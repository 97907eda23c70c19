#pragma once
// The conversation rules the turn loop keeps before every request, and the token estimates it
// decides by.
//
// Every tool_use block of an assistant message is answered by a tool_result block with the same
// id in the user message that directly follows it:
//
//     auto results = cancelled_tool_results(last);        // calls that will never run
//     backfill_missing_tool_results(engine.conversation, clock);   // before each request
//
// Estimates count bytes: four a token for prose (texts, thinking, tool results, the system
// text), three for structured text (tool calls and tool schemas as compact JSON).

#include <cstdint>
#include <qorva_base/clock.hpp>
#include <qorva_tools/framework/registry.hpp>
#include <qorva_types/tool_definition.hpp>
#include <qorva_types/message.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_agent::engine {

/// The result text of a call whose result went missing before a request.
inline constexpr std::string_view backfilled_tool_result_text =
    "Tool result missing \xE2\x80\x94 backfilled before sending to provider.";

/// What ends an assistant answer that a stop cut short (Ctrl-C, SIGTERM, the UI's Esc, a host's
/// stop, a client that deleted its session): plain text, which every vendor takes and older
/// releases read as any text, so that a resumed conversation tells the model its answer was
/// interrupted.
inline constexpr std::string_view answer_cut_marker =
    "[This answer was cut off: the run was stopped before it was finished.]";

/// Marks `answer` as cut by a stop: a text block holding `answer_cut_marker` is appended unless
/// its last block is that already. Every front end marks its cut answers through this.
void mark_answer_cut(qorva_types::Message& answer);

/// Whether `message` ends with the mark of `mark_answer_cut`.
[[nodiscard]] bool is_answer_cut(const qorva_types::Message& message);

/// For each tool_use block of `last` (an assistant message), in order, the error result
/// "Turn cancelled before this tool ran."; empty for no message or any other role.
[[nodiscard]] std::vector<qorva_types::ContentBlock>
cancelled_tool_results(const qorva_types::Message* last);

/// One pass over `conversation`: every call of an assistant message without a result in the
/// user message right after it gets the error result `backfilled_tool_result_text`, appended to
/// that user message or, when the next message is not a user message (or there is none), in a
/// new user message inserted right after the assistant message. Returns the number of results
/// added.
std::size_t backfill_missing_tool_results(std::vector<qorva_types::Message>& conversation,
                                          const qorva_base::Clock& clock);

/// The tools offered outside plan mode: every registered tool in registration order except
/// "ExitPlanMode".
[[nodiscard]] std::vector<qorva_types::ToolDefinition>
tool_definitions_for_turn(const qorva_tools::ToolRegistry& registry);

/// The tools offered in plan mode: the tools of category Info except "EnterPlanMode".
[[nodiscard]] std::vector<qorva_types::ToolDefinition>
plan_mode_tool_definitions(const qorva_tools::ToolRegistry& registry);

/// The tokens of the messages: (text, thinking and tool-result bytes) / 4 + (tool_use name and
/// compact input bytes) / 3.
[[nodiscard]] std::uint64_t estimate_message_tokens(std::span<const qorva_types::Message> messages);

/// The tokens of a whole request: the messages, the system text / 4 and (per tool: name,
/// description and compact schema bytes) / 3.
[[nodiscard]] std::uint64_t
estimate_request_tokens(std::span<const qorva_types::Message> messages, std::string_view system,
                        std::span<const qorva_types::ToolDefinition> tools);

/// The compact JSON of each tool's input schema, in the tools' order.
[[nodiscard]] std::vector<std::string>
compact_tool_schemas(std::span<const qorva_types::ToolDefinition> tools);

/// The same estimate over `schemas`, the tools' `compact_tool_schemas`.
[[nodiscard]] std::uint64_t
estimate_request_tokens(std::span<const qorva_types::Message> messages, std::string_view system,
                        std::span<const qorva_types::ToolDefinition> tools,
                        std::span<const std::string> schemas);

/// What the same estimate counts beside the messages: the system text and the tools.
[[nodiscard]] std::uint64_t estimate_request_overhead_tokens(std::string_view system,
                                                             std::span<const qorva_types::ToolDefinition> tools,
                                                             std::span<const std::string> schemas);

/// The number of tool_use blocks in `messages`.
[[nodiscard]] std::uint64_t count_tool_uses(std::span<const qorva_types::Message> messages);

} // namespace qorva_agent::engine
