#pragma once
// Making the conversation smaller without asking the model.
//
// Micro-compaction clears the content of old tool results (of the tools named in
// `[compact] compactable_tools`) and keeps the newest `micro_keep_recent` of them; it fires when
// too many such results are still uncleared or when the model has been idle for
// `micro_gap_seconds`:
//
//     if (should_microcompact(engine.conversation, engine.compact, clock.now_system())) {
//         auto outcome = microcompact(engine.conversation, engine.compact);
//         // outcome.cleared results now read "[Tool result cleared]"
//     }
//
// The fold keeps the first message and the newest `keep` messages and puts a one-line note in
// place of everything between them (the terminal UI's /compact):
//
//     fold_conversation(engine.conversation, 8);

#include <cstddef>
#include <cstdint>
#include <qorva_base/clock.hpp>
#include <qorva_config/sections/compact.hpp>
#include <qorva_types/message.hpp>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qorva_agent::compact {

/// What a cleared tool result reads; the block keeps its `tool_use_id` and `is_error`.
inline constexpr std::string_view cleared_tool_result_text = "[Tool result cleared]";

/// Tool-use id to tool name over every tool_use block; a repeated id takes the later name. The
/// views point into the messages' tool_use blocks and stay valid while those are unchanged.
using ToolUseNames = std::unordered_map<std::string_view, std::string_view>;

[[nodiscard]] ToolUseNames tool_use_names(std::span<const qorva_types::Message> messages);

/// A tool_result block whose content is not exactly `cleared_tool_result_text` and whose call
/// (found through `names`) is of one of `compactable_tools` (exact, case-sensitive names).
[[nodiscard]] bool is_compactable_result(const qorva_types::ContentBlock& block,
                                         const ToolUseNames& names,
                                         std::span<const std::string> compactable_tools);

/// False when compaction is disabled. True when the newest assistant message that carries a
/// timestamp is at least `micro_gap_seconds` whole seconds older than `now` (older assistant
/// messages are not looked at), or else when more than 2 x `micro_keep_recent` compactable
/// results are uncleared.
[[nodiscard]] bool should_microcompact(std::span<const qorva_types::Message> messages,
                                       const qorva_config::CompactConfig& config,
                                       qorva_base::SystemTime now);

struct MicrocompactOutcome {
    std::uint64_t cleared = 0;
    /// A quarter of each cleared content's length in bytes (rounded down per result), summed.
    std::uint64_t tokens_freed = 0;

    friend bool operator==(const MicrocompactOutcome&, const MicrocompactOutcome&) = default;
};

/// Clears every compactable result except the newest max(`micro_keep_recent`, 1), in place. A
/// kept Read notice that the file is unchanged whose earlier result this call cleared takes that
/// result's content (the first such notice of a file and window; later ones point at it), so the
/// kept results hold what the model would see without compaction; a kept notice whose earlier
/// result nothing holds any more (cleared before, or no longer in `messages`) is cleared too.
MicrocompactOutcome microcompact(std::vector<qorva_types::Message>& messages,
                                 const qorva_config::CompactConfig& config);

/// The successful Read results of `messages` that answer "unchanged since last read" while the
/// result they point back to (the last earlier Read of the same file and window that returned
/// the content) is cleared or absent; a Write or Edit of the file in between carries the content
/// itself, and a notice after it is kept.
[[nodiscard]] std::vector<qorva_types::ToolResultBlock*>
notices_without_content(std::vector<qorva_types::Message>& messages);

/// "[Previous conversation summary: {folded} messages exchanged, including tool calls and
/// results. Key context preserved in recent messages.]"
[[nodiscard]] std::string fold_note_text(std::size_t folded);

/// With n messages and n > keep + 2: the first message, a user message with the fold note, and
/// the newest messages. The kept tail never starts with a message of tool results whose calls
/// were folded away: the cut moves back to take in the message that made the calls (or, when
/// that is not possible, forward past the results). Smaller conversations stay as they are.
void fold_conversation(std::vector<qorva_types::Message>& messages, std::size_t keep);

} // namespace qorva_agent::compact
