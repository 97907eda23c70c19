/*
 * Rebuilds the displayed transcript from stored messages in one forward pass. Assistant tool calls
 * become cards in a separate list, with the entry keeping just the call id, and later tool results
 * fill in the matching card. Messages must therefore come in conversation order, calls before
 * their results.
 */
#include <qorva_cli/tui/history.hpp>

#include <qorva_cli/tui/event_bridge.hpp>
#include <qorva_cli/tui/views/result_views.hpp>

namespace qorva_cli::tui {

namespace qt = qorva_types;

namespace {

// Updates the first card with the result's call id; a result whose card does not exist yet is
// dropped.
void apply_result(Transcript& out, const qt::ToolResultBlock& result) {
    for (auto& card : out.cards)
        if (card.call_id == result.tool_use_id) {
            card.status = result.is_error ? ToolCardStatus::Failed : ToolCardStatus::Done;
            card.output = result.content;
            return;
        }
}

} // namespace

Transcript transcript_from_history(const std::vector<qt::Message>& messages) {
    Transcript out;
    for (const auto& message : messages) {
        TranscriptEntry entry;
        for (const auto& block : message.content) {
            if (const auto* text = std::get_if<qt::TextBlock>(&block)) {
                // What the engine told the model beside the user's words is not shown as theirs.
                if (message.role == qt::Role::User && qt::is_system_reminder(text->text)) continue;
                // Text in a Tool message is left out, since such a message gets no entry of its
                // own.
                if (message.role != qt::Role::Tool) entry.blocks.emplace_back(TextBlock{text->text});
            } else if (const auto* use = std::get_if<qt::ToolUseBlock>(&block)) {
                if (message.role != qt::Role::Assistant) continue;
                entry.blocks.emplace_back(ToolCallBlock{use->id});
                // Starts as Running and stays so if the history holds no result for this call.
                out.cards.push_back(ToolCard{use->id, use->name, tool_call_summary(use->name, use->input),
                                             pretty_input_json(use->input), {}, std::nullopt,
                                             tool_call_edit(use->name, use->input), std::nullopt,
                                             ToolCardStatus::Running});
            } else if (const auto* result = std::get_if<qt::ToolResultBlock>(&block)) {
                if (message.role == qt::Role::User || message.role == qt::Role::Tool)
                    apply_result(out, *result);
            } else if (const auto* thinking = std::get_if<qt::ThinkingBlock>(&block)) {
                if (message.role == qt::Role::Assistant)
                    entry.blocks.emplace_back(ThinkingBlock{thinking->thinking, 0, 0});
            }
        }
        // A user message of only tool results or system reminders ends up with no blocks, and is
        // skipped here so that no empty entry appears; its results have already reached their
        // cards.
        if (message.role == qt::Role::Tool || entry.blocks.empty()) continue;
        entry.role = message.role == qt::Role::User        ? TranscriptRole::User
                     : message.role == qt::Role::Assistant ? TranscriptRole::Assistant
                                                           : TranscriptRole::System;
        out.entries.push_back(std::move(entry));
    }
    return out;
}

} // namespace qorva_cli::tui
