/*
 * Turns the whole transcript into styled terminal lines, going through the entries in order and
 * sending each block to the renderer for its kind. A tool call block holds only an id, so
 * tool_block looks up the matching card in app.tool_cards and draws it by its current status.
 * While a card waits for approval, its prompt is drawn in place and its line positions are
 * reported through placement. Waiting calls that no entry names are added at the end.
 */
#include <qorva_cli/tui/surfaces/workspace/transcript_lines.hpp>

#include <qorva_cli/tui/permission/components.hpp>
#include <qorva_cli/tui/render/markdown.hpp>
#include <qorva_cli/tui/render/thinking.hpp>
#include <qorva_cli/tui/surfaces/workspace/tool_rows.hpp>
#include <qorva_cli/tui/text/shared.hpp>

#include <qorva_term/text/width.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace qorva_cli::tui {

using qorva_term::Line;
using qorva_term::Modifier;
using qorva_term::Span;
using qorva_term::Style;

namespace {

// Adds nothing, not even the heading, when there are no URLs. At most ten are listed, numbered
// from 1.
void sources_block(std::vector<Line>& out, const SourcesBlock& block, const Theme& theme) {
    if (block.urls.empty()) return;
    const Style link = Style{}.fg(theme.blue);
    out.push_back(Line{{Span{"Sources:", link}}});
    for (std::size_t i = 0; i < block.urls.size() && i < 10; ++i) {
        const std::string& url = block.urls[i];
        std::string label = fmt::format("  {}. {} — ", i + 1, source_host(url));
        // Other URLs are wrapped in an OSC 8 terminal hyperlink, with the opening and closing
        // sequences in spans of their own around the visible text. Mail addresses and URLs that
        // already hold such a sequence are printed as they are, so links never nest.
        if ((url.size() >= 7 && url.starts_with("mailto:")) || url.find("\x1b]8;;") != std::string::npos) {
            out.push_back(Line{{Span{std::move(label), link}, Span{url, link}}});
        } else {
            out.push_back(Line{{Span{std::move(label), link}, Span{"\x1b]8;;" + url + "\x07", link}, Span{url, link},
                                Span{"\x1b]8;;\x07", link}}});
        }
    }
}

// Starts with an empty line to set the list apart. The heading counts all paths but only six are
// listed: with 9 paths, the last row reads "… and 3 more".
void files_block(std::vector<Line>& out, const FilesBlock& block, const Theme& theme) {
    if (block.paths.empty()) return;
    const Style faint = Style{}.fg(theme.text_faint);
    out.emplace_back();
    out.push_back(Line{{Span{fmt::format("Files changed ({}):", block.paths.size()), faint}}});
    for (std::size_t i = 0; i < block.paths.size() && i < 6; ++i) out.push_back(Line{{Span{"  " + block.paths[i], faint}}});
    if (block.paths.size() > 6) out.push_back(Line{{Span{fmt::format("  … and {} more", block.paths.size() - 6), faint}}});
}

/// The body line a card's answer is about, counted from its first body line: a question's
/// highlighted choice (each choice takes a line, and one more for its description), else the
/// first line (a command's start).
std::size_t subject_line(const ToolCard& card, const ApprovalPromptState& prompt) {
    if (card.tool_name != "AskUserQuestion") return 0;
    const QuestionPrompt question = describe_tool_input(card);
    if (question.choices.empty()) return 0;
    // The selection is limited to the last choice; the check for an empty list above keeps size()
    // - 1 from wrapping.
    const std::size_t chosen = std::min(prompt.question_selection, question.choices.size() - 1);
    std::size_t line = 0;
    // Only the choices above the selected one count: if the first has a description and the second
    // has none, selecting the third gives 2 + 1 = 3.
    for (std::size_t i = 0; i < chosen; ++i) line += question.choices[i].description ? 2 : 1;
    return line;
}

// Draws the card that belongs to one call. Placement may be null when the caller has no use for
// it, and is written only for the card that shows the approval prompt.
void tool_block(std::vector<Line>& out, const App& app, const ToolCallBlock& block, const Theme& theme,
                std::uint16_t width, const ApprovalPromptState& prompt, std::optional<PromptPlacement>* placement) {
    const auto it = std::find_if(app.tool_cards.begin(), app.tool_cards.end(),
                                 [&](const ToolCard& c) { return c.call_id == block.call_id; });
    // A call without a card leaves no trace, not even the empty line that comes before a card.
    if (it == app.tool_cards.end()) return;
    const ToolCard& card = *it;
    out.emplace_back();
    switch (card.status) {
        case ToolCardStatus::AwaitingApproval: {
            // Only the first waiting card in the order of tool_cards gets a prompt, so there is
            // one question on screen at a time. The search can't fail here because this card is
            // itself waiting.
            const auto first = std::find_if(app.tool_cards.begin(), app.tool_cards.end(), [](const ToolCard& c) {
                return c.status == ToolCardStatus::AwaitingApproval;
            });
            // Comparing addresses works because both refer to elements of the same container.
            if (&*first != &card) return;
            const auto others = std::count_if(app.tool_cards.begin(), app.tool_cards.end(), [](const ToolCard& c) {
                                    return c.status == ToolCardStatus::AwaitingApproval;
                                }) - 1;
            const PromptContext ctx{prompt.prefix, prompt.question_selection, card, theme, width, true, prompt.details};
            auto lines = permission_card_lines(permission_component_for(card.tool_name), ctx);
            // Index 2 is the head of the card, so the number of other waiting calls appears next
            // to its title. This must follow any change in the card's layout.
            if (others > 0 && lines.size() >= 3)
                lines[2].spans.push_back(Span{fmt::format("  (+{} more pending)", others), Style{}.fg(theme.text_muted)});
            if (placement != nullptr && lines.size() >= 5) {
                // The card's lines: an empty line, the rule, the head, the body, an empty line
                // and the hint.
                const std::size_t base = out.size();
                const std::size_t body = lines.size() - 5;
                const std::size_t head = base + 2;
                // A card without a body points at its head instead. Otherwise the min keeps the
                // subject inside the body, even if subject_line counts more lines than were drawn.
                const std::size_t subject = body == 0 ? head : head + 1 + std::min(subject_line(card, prompt), body - 1);
                // A command runs whole: its card approves once all of it was drawn. The prefix
                // editor, opened only from a card that was, shows no command.
                const bool every_row = is_shell_tool(card.tool_name) && !prompt.prefix;
                *placement = PromptPlacement{
                    card.call_id,
                    head,
                    subject,
                    base + lines.size() - 1,
                    every_row,
                    !every_row || shell_command_shown_whole(card, width, prompt.details)};
            }
            // The lines are moved out only now, since the positions above need out.size() from
            // before they were added.
            for (auto& l : lines) out.push_back(std::move(l));
            return;
        }
        case ToolCardStatus::Running: out.push_back(running_tool_row(card, app.frame_tick, theme)); return;
        case ToolCardStatus::Done:
            finished_tool_header(out, card, theme, "done", theme.success);
            // Successful results follow the user's compact setting; failed ones below pass false,
            // so that setting does not shorten an error.
            tool_result_rows(out, card, theme, app.compact_tool_cards);
            return;
        case ToolCardStatus::Failed:
            finished_tool_header(out, card, theme, "error", theme.error);
            tool_result_rows(out, card, theme, false);
            return;
        case ToolCardStatus::Cancelled: out.push_back(cancelled_tool_row(card, theme)); return;
    }
}

} // namespace

// The result holds views into text, so the caller must keep that text alive while using them. A
// newline ends a line and does not start another: "a\n\nb\n" gives "a", "" and "b", and empty text
// gives no lines.
std::vector<std::string_view> split_text_lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // A carriage return is dropped only as part of a line ending; one at the very end of the
        // text, with no newline after it, stays.
        if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        // After the last line this steps past the end of the text, which ends the loop.
        start = end + 1;
    }
    return out;
}

// Takes what lies between "://" and the next slash, question mark or hash, so a port number stays
// in. Without a scheme, or with nothing in that place, the whole URL is the label.
std::string source_host(std::string_view url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    const std::string_view rest = url.substr(scheme + 3);
    const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
    return host.empty() ? std::string(url) : std::string(host);
}

// The lines are built anew from app on each call. User and system entries are drawn from their
// joined text, other entries block by block.
std::vector<Line> transcript_lines(const App& app, const Theme& theme, std::uint16_t width,
                                   const ApprovalPromptState& prompt, std::optional<PromptPlacement>* placement) {
    std::vector<Line> out;
    // Clears the position from an earlier call, so that none is left when no prompt is drawn this
    // time.
    if (placement != nullptr) placement->reset();
    // Leaves room for the two-column indent put before each markdown line. Widths below 2 give 0,
    // as the subtraction would go negative.
    const auto md_width = static_cast<std::uint16_t>(width >= 2 ? width - 2 : 0);
    for (std::size_t index = 0; index < app.transcript.size(); ++index) {
        const TranscriptEntry& entry = app.transcript[index];
        if (entry.role == TranscriptRole::User) {
            // The joined text needs a name of its own because the rows below are views into it.
            const std::string text = join_text_blocks(entry);
            for (std::string_view raw : split_text_lines(text)) {
                // Tabs are expanded before the width is measured, so that the padding fits what is
                // drawn.
                const std::string row = expand_tabs(raw, 2);
                Line line{{Span{"▌", Style{}.fg(theme.accent).add(Modifier::Bold)},
                           Span{" " + row, Style{}.fg(theme.text).bg(theme.border).add(Modifier::Bold)}}};
                const std::size_t used = 1 + 1 + qorva_term::display_width(row);
                // Fills the row so the background reaches the right edge: with a width of 80 and
                // 20 columns of text, 58 spaces are added. A row that is already full gets none,
                // which also keeps the subtraction from wrapping.
                if (used < width) line.spans.push_back(Span{std::string(width - used, ' '), Style{}.bg(theme.border)});
                out.push_back(std::move(line));
            }
        } else if (entry.role == TranscriptRole::System) {
            const std::string text = join_text_blocks(entry);
            for (std::string_view row : split_text_lines(text))
                out.push_back(Line{{Span{"⚙ " + expand_tabs(row, 2), Style{}.fg(theme.text_muted)}}});
        } else {
            for (const auto& block : entry.blocks) {
                if (const auto* text = std::get_if<TextBlock>(&block)) {
                    for (auto& l : render_markdown(text->text, md_width, theme).lines) {
                        l.spans.insert(l.spans.begin(), Span{"  "});
                        out.push_back(std::move(l));
                    }
                } else if (const auto* thinking = std::get_if<ThinkingBlock>(&block)) {
                    // The open or closed state is stored by entry index, so all thinking blocks of
                    // one entry open together. An entry missing from the map is closed.
                    const auto it = app.thinking_expanded.find(index);
                    const bool expanded = it != app.thinking_expanded.end() && it->second;
                    for (auto& l : render_thinking_block(thinking->text, thinking->elapsed_secs, thinking->tokens,
                                                         expanded, theme))
                        out.push_back(std::move(l));
                } else if (const auto* sources = std::get_if<SourcesBlock>(&block)) {
                    sources_block(out, *sources, theme);
                } else if (const auto* files = std::get_if<FilesBlock>(&block)) {
                    files_block(out, *files, theme);
                } else if (const auto* call = std::get_if<ToolCallBlock>(&block)) {
                    tool_block(out, app, *call, theme, width, prompt, placement);
                }
            }
        }
        out.emplace_back();
    }
    // A waiting call that no entry names (a network egress question) still needs its prompt.
    for (const auto& card : app.tool_cards) {
        if (card.status != ToolCardStatus::AwaitingApproval) continue;
        // Calls named by an entry are skipped here, because drawing them again would show the same
        // card twice.
        const bool named = std::any_of(app.transcript.begin(), app.transcript.end(), [&](const TranscriptEntry& e) {
            return std::any_of(e.blocks.begin(), e.blocks.end(), [&](const TranscriptBlock& b) {
                const auto* call = std::get_if<ToolCallBlock>(&b);
                return call != nullptr && call->call_id == card.call_id;
            });
        });
        // A temporary block with the card's id lets tool_block handle this call like any other,
        // including its rule that only the first waiting card shows a prompt.
        if (!named) tool_block(out, app, ToolCallBlock{card.call_id}, theme, width, prompt, placement);
    }
    return out;
}

} // namespace qorva_cli::tui
