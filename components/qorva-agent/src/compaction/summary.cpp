/*
 * Builds the texts and message lists used to replace a long conversation with a model-written
 * summary: the request prompt, the cleanup of the reply and the message that carries the summary
 * onward. For a conversation over a token budget, split_for_summary yields index ranges,
 * standalone_messages turns a slice into a list that opens with a user message, fit_message
 * shortens a single heavy message, and part_summaries_text joins the summaries of the parts. The
 * functions share no changing state, but they do share wording: tags and opening phrases that some
 * of them write are what others search for.
 */
#include <qorva_agent/compaction/summary.hpp>

#include <algorithm>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <qorva_agent/engine/conversation.hpp>
#include <qorva_base/saturating.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_json/writer.hpp>
#include <variant>

namespace qorva_agent::compact {

using qorva_types::ContentBlock;
using qorva_types::Message;
using qorva_types::Role;
using qorva_types::TextBlock;
using qorva_types::ToolResultBlock;
using qorva_base::saturating_sub;

namespace {

constexpr std::string_view tool_ban =
    "CRITICAL: Respond with TEXT ONLY. Do NOT call any tools.\n"
    "- Do NOT use Read, Bash, Grep, Glob, Edit, Write, or ANY other tool.\n"
    "- You already have all the context you need in the conversation above.\n"
    "- Tool calls will be REJECTED and will waste your only turn \xE2\x80\x94 you will fail the "
    "task.\n"
    "- Your entire response must be plain text: an <analysis> block followed by a <summary> "
    "block.";

constexpr std::string_view summary_task =
    "Your task is to create a detailed summary of the conversation so far, paying close "
    "attention to the user's explicit requests and your previous actions. This summary should be "
    "thorough in capturing technical details, code patterns, and architectural decisions that "
    "would be essential for continuing development work.\n"
    "\n"
    "Before providing your final summary, wrap your analysis in <analysis> tags to organize your "
    "thoughts and ensure completeness.\n"
    "\n"
    "Your summary should include the following sections:\n"
    "\n"
    "1. **Primary Request and Intent**: What has the user asked for? Include ALL explicit "
    "requests made during the conversation.\n"
    "2. **Key Technical Concepts**: Important technical details, patterns, or architectural "
    "decisions discussed.\n"
    "3. **Files and Code Sections**: All files that have been viewed or modified, with brief "
    "descriptions of changes.\n"
    "4. **Errors and Fixes**: Any errors encountered and how they were resolved.\n"
    "5. **Problem Solving Progress**: Current state of each problem \xE2\x80\x94 what's solved and "
    "what remains.\n"
    "6. **All User Messages**: A summary of every non-tool user message, preserving intent and "
    "context.\n"
    "7. **Pending Tasks**: Any tasks that are not yet complete.\n"
    "8. **Current Work**: What was being worked on immediately before this summary.\n"
    "9. **Suggested Next Step**: The single most logical next action, which MUST be directly in "
    "line with the most recent explicit user request. Quote the user's request verbatim to "
    "prevent drift.";

constexpr std::string_view summary_format =
    "Format your response exactly as follows:\n"
    "\n"
    "<analysis>\n"
    "Your reasoning about what information is most important to preserve\n"
    "</analysis>\n"
    "\n"
    "<summary>\n"
    "Your detailed, structured summary following the 9 sections above\n"
    "</summary>";

constexpr std::string_view summary_reminder =
    "REMINDER: Do NOT call any tools. Respond with plain text only \xE2\x80\x94 an <analysis> "
    "block followed by a <summary> block. Tool calls will be rejected and you will fail the "
    "task.";

// is_compaction_text recognises a continuation message by this exact opening, so after a change of
// wording, messages written with the old text are no longer recognised.
constexpr std::string_view continuation_lead_in =
    "This session is being continued from a previous conversation that ran out of context. The "
    "summary below covers the earlier portion of the conversation.\n\n";

constexpr std::string_view resume_instruction =
    "\n\nContinue the conversation from where it left off without asking the user any further "
    "questions. Resume directly \xE2\x80\x94 do not acknowledge the summary, do not recap what was "
    "happening, do not preface with \"I'll continue\" or similar. Pick up the last task as if "
    "the break never happened.";

// These four tags have to match the ones that summary_format asks for: format_compact_summary
// finds them by plain, case-sensitive search, so a tag with an attribute or other spelling is not
// found.
constexpr std::string_view analysis_open = "<analysis>";
constexpr std::string_view analysis_close = "</analysis>";
constexpr std::string_view summary_open = "<summary>";
constexpr std::string_view summary_close = "</summary>";

bool is_blank(std::string_view line) {
    return qorva_base::trim(line).empty();
}

} // namespace

// Assembled on the first call and kept until the program ends, so callers may hold the reference.
// The initialisation of a local static runs once even when several threads arrive together.
const std::string& summary_prompt() {
    static const std::string prompt = fmt::format("{}\n\n{}\n\n{}\n\n{}", tool_ban, summary_task,
                                                  summary_format, summary_reminder);
    return prompt;
}

// Reduces each run of blank lines to one and turns CRLF line ends into LF. "a\n\n\nb" becomes
// "a\n\nb": the first blank line adds a line feed, the second is dropped, and "b" brings its own
// line feed. A final line feed is not kept, so "a\n" gives "a".
std::string collapse_blank_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool previous_blank = false;
    const auto take = [&](std::string_view line) {
        const bool blank = is_blank(line);
        if (blank && previous_blank) return;
        // The separator goes before a line, not after it, and only once there is output. Empty
        // lines at the very start therefore leave nothing behind.
        if (!out.empty()) out += '\n';
        out += line;
        previous_blank = blank;
    };
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            // The last line has no line feed and keeps whatever it ends with.
            take(text.substr(start));
            break;
        }
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        take(line);
        start = end + 1;
    }
    return out;
}

// Takes the summary out of the model's reply. "<analysis>a</analysis>\n\n<summary>\nX\n</summary>"
// first loses its analysis and then yields "Summary:\nX". A reply without a usable summary block
// is not rejected: what is left of it comes back trimmed, with blank lines collapsed.
std::string format_compact_summary(std::string_view reply) {
    std::string text(reply);
    const std::size_t open = reply.find(analysis_open);
    const std::size_t close = reply.find(analysis_close);
    // The analysis goes before the summary tags are searched for, because reasoning that mentions
    // "<summary>" would otherwise be taken for the start of the block. A missing tag, or a closing
    // tag ahead of the opening one, leaves the reply whole.
    if (open != std::string_view::npos && close != std::string_view::npos && close >= open) {
        std::string joined(reply.substr(0, open));
        joined += reply.substr(close + analysis_close.size());
        text = collapse_blank_lines(joined);
    }

    const std::size_t s_open = text.find(summary_open);
    const std::size_t s_close = text.find(summary_close);
    // The closing tag must start at or after the end of the opening one; otherwise the unsigned
    // length passed to substr below would wrap around.
    if (s_open != std::string::npos && s_close != std::string::npos &&
        s_close >= s_open + summary_open.size()) {
        const std::string_view inside = std::string_view(text).substr(
            s_open + summary_open.size(), s_close - s_open - summary_open.size());
        const std::string_view trimmed = qorva_base::trim(inside);
        // A block holding only whitespace falls through to the return below, which keeps the tags
        // in the text.
        if (!trimmed.empty()) return fmt::format("Summary:\n{}", trimmed);
    }
    return std::string(qorva_base::trim(collapse_blank_lines(text)));
}

std::string continuation_message(std::string_view summary, ResumeInstruction resume) {
    std::string text(continuation_lead_in);
    text += summary;
    if (resume == ResumeInstruction::Include) text += resume_instruction;
    return text;
}

// The opening words, "[result of tool call " or "[error of tool call ", are also prefixes tested
// by is_compaction_text; change both places together.
TextBlock orphaned_result_as_text(const ToolResultBlock& result) {
    return TextBlock{fmt::format("[{} of tool call {}]\n{}", result.is_error ? "error" : "result",
                                 result.tool_use_id, result.content)};
}

// Copies the messages into a list that can be sent on its own. If the first one is not from the
// user, opening_text is put in front as a user message; if it is, its tool results become plain
// text. Empty input gives an empty list, without the opening text.
std::vector<Message> standalone_messages(std::span<const Message> messages,
                                         std::string_view opening_text) {
    std::vector<Message> out;
    if (messages.empty()) return out;
    out.reserve(messages.size() + 1);
    if (messages.front().role != Role::User)
        out.push_back(Message::text(Role::User, std::string(opening_text)));
    out.insert(out.end(), messages.begin(), messages.end());

    // A user message that opens the list answers calls of the message before it, which is not
    // in the list.
    Message& first = out.front();
    if (first.role == Role::User) {
        // `result` points into `block`, which is about to be overwritten. This works because the
        // new TextBlock is built completely before the assignment replaces the old value.
        for (auto& block : first.content)
            if (const auto* result = std::get_if<ToolResultBlock>(&block))
                block = orphaned_result_as_text(*result);
    }
    return out;
}

// Drops the oldest fifth, rounded down but at least one message: 12 messages lose 2, and 3 lose 1.
// With fewer than two there is nothing to drop and still have a request, hence nullopt.
std::optional<std::vector<Message>> truncate_for_retry(std::span<const Message> messages) {
    const std::size_t n = messages.size();
    if (n <= 1) return std::nullopt;
    const std::size_t drop = std::max<std::size_t>(n / 5, 1);
    return standalone_messages(messages.subspan(drop), retry_placeholder_text);
}

namespace {

bool answers_calls(const Message& message) {
    return std::any_of(message.content.begin(), message.content.end(), [](const ContentBlock& b) {
        return std::holds_alternative<ToolResultBlock>(b);
    });
}

/// An upper bound of what `message` adds to the estimate of a list that holds it: the list's
/// estimate rounds its sums once, a message's own estimate rounds its parts, which loses less
/// than one token per sum.
std::uint64_t message_weight(const Message& message) {
    return engine::estimate_message_tokens(std::span<const Message>(&message, 1)) + 2;
}

constexpr std::string_view cut_mark = "\n[\xE2\x80\xA6 cut to fit the summary request]";

} // namespace

// Covers all messages with consecutive half-open ranges, without gaps or overlaps. A message
// heavier than the budget still gets into a part, so a part can exceed the budget; fit_message is
// the means to shorten such a message. Example: with weights 40, 40, 40 and a budget of 100, the
// third message would make 120. If it is a user message without tool results, the parts are [0, 2)
// and [2, 3).
std::vector<SummaryPart> split_for_summary(std::span<const Message> messages, std::uint64_t budget) {
    std::vector<std::uint64_t> weights;
    weights.reserve(messages.size());
    for (const auto& message : messages) weights.push_back(message_weight(message));

    std::vector<SummaryPart> parts;
    std::size_t start = 0;
    std::uint64_t tokens = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        // This repeats because the messages carried over after a cut may still be too heavy
        // together with message i. Every cut lies above start, so the loop makes progress and ends
        // at the latest when start reaches i.
        while (i > start && tokens + weights[i] > budget) {
            // The latest cut in (start, i] that keeps calls with their results, else the latest
            // before a user message, else right here.
            std::size_t cut = i;
            // Zero can mean "none found", since the search below only visits indexes above start
            // and so never index 0.
            std::size_t before_user = 0;
            for (std::size_t at = i; at > start; --at) {
                if (messages[at].role != Role::User) continue;
                if (!answers_calls(messages[at])) {
                    cut = at;
                    before_user = 0;
                    break;
                }
                // The search runs backwards, so the first hit is the latest one. Cutting here
                // parts results from their calls, but the next part opens with a user message,
                // whose results standalone_messages can turn into text.
                if (before_user == 0) before_user = at;
            }
            if (before_user != 0) cut = before_user;
            parts.push_back(SummaryPart{start, cut});
            start = cut;
            tokens = 0;
            // The cut may lie before i. The messages from the cut up to i now belong to the new
            // part and have to be counted again.
            for (std::size_t at = start; at < i; ++at) tokens += weights[at];
        }
        tokens += weights[i];
    }
    if (start < messages.size()) parts.push_back(SummaryPart{start, messages.size()});
    return parts;
}

// Shortens a message over the budget by dropping its thinking blocks and then trimming texts and
// tool results; tool calls stay untouched. It is a best effort: heavy calls alone can keep the
// message above the budget, and a message with nothing to trim is returned after losing only its
// thinking.
Message fit_message(Message message, std::uint64_t budget) {
    if (message_weight(message) <= budget) return message;
    std::erase_if(message.content, [](const ContentBlock& b) {
        return std::holds_alternative<qorva_types::ThinkingBlock>(b);
    });
    std::size_t cuttable = 0;
    for (const auto& block : message.content)
        if (std::holds_alternative<TextBlock>(block) || std::holds_alternative<ToolResultBlock>(block))
            ++cuttable;
    if (cuttable == 0) return message;
    // What the calls' inputs weigh stays; the texts share the rest, four bytes a token.
    Message calls_only = message;
    std::erase_if(calls_only.content, [](const ContentBlock& b) {
        return !std::holds_alternative<qorva_types::ToolUseBlock>(b);
    });
    const std::uint64_t fixed = message_weight(calls_only);
    // With a budget of 1000, fixed at 200 and two texts, each may take 800 * 4 / 2 = 1600 bytes.
    // The mark uses 37 of them, so keep is 1563. If the calls use up the budget, the share is 0
    // and each text longer than the mark shrinks to the mark alone.
    const std::uint64_t share = saturating_sub(budget, fixed) * 4 / cuttable;
    const std::size_t keep = share > cut_mark.size() ? static_cast<std::size_t>(share) - cut_mark.size() : 0;
    auto cut = [&](std::string& text) {
        // A text that fits its share is left whole. Its unused bytes are not passed on to the
        // others.
        if (text.size() <= keep + cut_mark.size()) return;
        text.resize(qorva_base::truncate_to_bytes(text, keep).size());
        text += cut_mark;
    };
    for (auto& block : message.content) {
        if (auto* text = std::get_if<TextBlock>(&block)) cut(text->text);
        else if (auto* result = std::get_if<ToolResultBlock>(&block)) cut(result->content);
    }
    return message;
}

// The text speaks of "the instructions below", so the summary instructions have to follow it in
// the request. Parts are numbered from 1 in the order of the span, which must be oldest first.
std::string part_summaries_text(std::span<const std::string> summaries) {
    std::string text = fmt::format(
        "The conversation was too long to summarise at once, so its {} consecutive parts were "
        "summarised one by one. Their summaries follow, oldest first. Combine them into one "
        "summary of the whole conversation, as the instructions below describe.",
        summaries.size());
    for (std::size_t i = 0; i < summaries.size(); ++i)
        text += fmt::format("\n\n=== Part {} of {} ===\n{}", i + 1, summaries.size(), summaries[i]);
    return text;
}

std::string CompactMetadata::to_json() const {
    // The object is written by hand, which fixes the order of its keys. Only the trigger goes
    // through the JSON writer, since it may need quoting and escaping; the numbers are formatted
    // directly.
    std::string out = "{\"trigger\":";
    qorva_json::append_compact(out, qorva_json::Value(trigger));
    out += fmt::format(",\"pre_compact_tokens\":{},\"messages_summarized\":{}}}",
                       pre_compact_tokens, messages_summarized);
    return out;
}

std::string compaction_header_text(const CompactMetadata& metadata) {
    return fmt::format("{}\n{}", compaction_marker, metadata.to_json());
}

// Each prefix mirrors a text built above: the compaction header, the continuation message, and the
// two forms of an orphaned result.
bool is_compaction_text(std::string_view text) {
    return text.starts_with(compaction_marker) || text.starts_with(continuation_lead_in) ||
           text.starts_with("[result of tool call ") || text.starts_with("[error of tool call ");
}

} // namespace qorva_agent::compact
