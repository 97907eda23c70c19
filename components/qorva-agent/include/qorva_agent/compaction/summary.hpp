#pragma once
// The texts of a model-written summary of the conversation: the prompt that asks for it, the
// cleaning of the reply, the message that replaces the old conversation, and the cut applied to
// the summary request when the provider finds it too long.
//
//     std::string summary = format_compact_summary(reply);     // "Summary:\n..." when tagged
//     std::string text = continuation_message(summary, ResumeInstruction::Include);
//     auto shorter = truncate_for_retry(request_messages);     // nothing for <= 1 message

#include <cstdint>
#include <optional>
#include <qorva_types/message.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_agent::compact {

/// The system text of the summary request.
inline constexpr std::string_view summarizer_system_text =
    "You are a helpful AI assistant tasked with summarizing conversations.";

/// The first block of a compacted conversation begins with this line.
inline constexpr std::string_view compaction_marker = "[Conversation compacted]";

/// Stands for the messages a retry cut dropped when the kept part would open with the model.
inline constexpr std::string_view retry_placeholder_text =
    "[earlier conversation truncated for compaction retry]";

/// The user prompt of the summary request: the tool ban, the task, the answer format and the
/// reminder, joined by blank lines.
[[nodiscard]] const std::string& summary_prompt();

/// Drops the first "<analysis>"..."</analysis>" block (then collapses blank lines); when a
/// non-blank "<summary>"..."</summary>" block follows, the result is "Summary:\n" and its
/// trimmed content, else the whole cleaned text, trimmed.
[[nodiscard]] std::string format_compact_summary(std::string_view reply);

/// Runs of blank (empty or white-space) lines shrink to one, blank lines at the start vanish,
/// "\r\n" line ends become "\n"; other lines stay as they are.
[[nodiscard]] std::string collapse_blank_lines(std::string_view text);

/// Whether the continuation text ends with the instruction to resume without questions.
enum class ResumeInstruction { Include, Omit };

/// The lead-in that explains the summary, the summary, and (Include) the resume instruction.
[[nodiscard]] std::string continuation_message(std::string_view summary, ResumeInstruction resume);

/// The summary request cut for another attempt: nothing for at most one message; otherwise the
/// newest n - max(n / 5, 1) messages (copies), preceded by a user message with
/// `retry_placeholder_text` when the first of them is not a user message. When the first kept
/// message answers calls that were cut away, those results become text blocks
/// (`orphaned_result_as_text`), so that the request stays one a provider accepts.
[[nodiscard]] std::optional<std::vector<qorva_types::Message>>
truncate_for_retry(std::span<const qorva_types::Message> messages);

/// `messages`, cut out of a longer conversation, as a list a provider takes on its own: when
/// the first is not a user message, a user message with `opening_text` goes first; when it is
/// one, results in it whose calls lay before the cut become text blocks
/// (`orphaned_result_as_text`). Copies; the input is not changed.
[[nodiscard]] std::vector<qorva_types::Message>
standalone_messages(std::span<const qorva_types::Message> messages, std::string_view opening_text);

/// Stands for the part of the conversation before a part that is summarised on its own.
inline constexpr std::string_view earlier_part_text =
    "[the conversation before this part is summarised separately]";

/// One run of consecutive messages, [begin, end), of a conversation summarised in parts.
struct SummaryPart {
    std::size_t begin = 0;
    std::size_t end = 0;

    friend bool operator==(const SummaryPart&, const SummaryPart&) = default;
};

/// Cuts `messages`, oldest first, into consecutive parts whose token estimate stays within
/// `budget` each (per message `estimate_message_tokens` plus its rounding). A part ends, where
/// it can, before a user message that answers no call, else before any user message, so that
/// calls and their results stay together; a message heavier than `budget` is a part alone.
/// Empty input: no parts.
[[nodiscard]] std::vector<SummaryPart> split_for_summary(std::span<const qorva_types::Message> messages,
                                                         std::uint64_t budget);

/// `message` cut to an estimate within `budget` tokens: thinking blocks go, then the texts and
/// tool results share the budget, each cut at a character boundary and marked
/// "\n[… cut to fit the summary request]". A message within the budget comes back unchanged.
[[nodiscard]] qorva_types::Message fit_message(qorva_types::Message message, std::uint64_t budget);

/// The text that asks the model to fold `summaries` (the cleaned summaries of consecutive
/// parts, oldest first) into one, as the first block of the folding request.
[[nodiscard]] std::string part_summaries_text(std::span<const std::string> summaries);

/// A tool result whose call is no longer in the conversation, kept as plain text:
/// "[result of tool call {id}]\n{content}" ("[error of tool call {id}]\n..." for an error).
[[nodiscard]] qorva_types::TextBlock
orphaned_result_as_text(const qorva_types::ToolResultBlock& result);

/// Written into the compacted conversation after the marker line.
struct CompactMetadata {
    std::string trigger = "auto";
    std::uint64_t pre_compact_tokens = 0;
    /// Messages in the conversation when the summary was requested (retry cuts do not count).
    std::uint64_t messages_summarized = 0;

    /// {"trigger":"auto","pre_compact_tokens":N,"messages_summarized":M}: no white space.
    [[nodiscard]] std::string to_json() const;

    friend bool operator==(const CompactMetadata&, const CompactMetadata&) = default;
};

/// The marker, a line feed and the metadata JSON.
[[nodiscard]] std::string compaction_header_text(const CompactMetadata& metadata);

/// True for the texts a compaction writes (the marker line with the metadata, the continuation
/// text, and `orphaned_result_as_text`), which are not the user's words.
[[nodiscard]] bool is_compaction_text(std::string_view text);

} // namespace qorva_agent::compact
