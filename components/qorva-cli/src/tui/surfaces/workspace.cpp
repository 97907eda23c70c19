/*
 * Turns the session state into styled terminal lines and turns keys, pastes, wheel moves and ticks
 * into outcomes for the caller. Drawing builds the transcript lines, wraps them to the body width
 * and shows a window of them measured upwards from the newest line. Keys go to the first tool card
 * awaiting approval while there is one, and otherwise to the composer and the shortcuts. The tick
 * notices when a new call reaches the head of that queue and carries a batch answer on to the
 * calls behind it. Scroll offset, selected choice, prefix editor and batch mode live in the
 * surface, so input and drawing must agree on which card comes first.
 */
#include <qorva_cli/tui/surfaces/workspace.hpp>

#include <qorva_cli/tui/keys/key_actions.hpp>
#include <qorva_cli/tui/render/banner.hpp>
#include <qorva_cli/tui/render/markdown.hpp>
#include <qorva_cli/tui/render/reasoning.hpp>
#include <qorva_cli/tui/render/thinking.hpp>
#include <qorva_cli/tui/views/result_views.hpp>

#include <qorva_base/text.hpp>
#include <qorva_term/layout/layout.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace qorva_cli::tui {

using qorva_term::Key;
using qorva_term::KeyCode;
using qorva_term::Line;
using qorva_term::Modifier;
using qorva_term::Span;
using qorva_term::Style;
namespace km = qorva_term;

namespace {

// Reason text carried by a Decline from a key press; the batch wording below goes with the
// declines that on_tick issues.
const std::string_view kDeclined = "User declined — explain what to change instead";
const std::string_view kDeclinedBatch = "User declined batch — explain what to change instead";

std::string_view status_word(ToolCardStatus s) {
    switch (s) {
        case ToolCardStatus::AwaitingApproval: return "waiting";
        case ToolCardStatus::Running: return "running";
        case ToolCardStatus::Done: return "done";
        case ToolCardStatus::Failed: return "failed";
        case ToolCardStatus::Cancelled: return "denied";
    }
    // Reached only when the value matches none of the enumerators; the card then shows empty
    // brackets.
    return "";
}

Colour status_colour(ToolCardStatus s, const Theme& t) {
    switch (s) {
        case ToolCardStatus::AwaitingApproval: return t.warning;
        case ToolCardStatus::Running: return t.text_secondary;
        case ToolCardStatus::Done: return t.success;
        case ToolCardStatus::Failed: return t.error;
        case ToolCardStatus::Cancelled: return t.text_faint;
    }
    return {};
}

// Adds one output line per row of text. The first row carries the lead and later rows carry blanks
// of the lead's byte length, so "you  " is followed by rows starting with five blanks.
void push_plain(std::vector<Line>& out, std::string_view lead, Style lead_style, std::string_view text, Style style = {}) {
    bool first = true;
    const auto rows = qorva_base::lines(text);
    // Text without rows still produces a line with the lead, so an empty message stays visible in
    // the transcript.
    if (rows.empty()) out.push_back(Line{{Span{std::string(lead), lead_style}}});
    for (auto row : rows) {
        std::string r(row);
        // A tab's width depends on the column it lands on, so each one becomes a single blank.
        std::replace(r.begin(), r.end(), '\t', ' ');
        out.push_back(Line{{Span{first ? std::string(lead) : std::string(lead.size(), ' '), lead_style}, Span{std::move(r), style}}});
        first = false;
    }
}

// Takes the lines by value so they can be moved into the output; the lead goes in as a separate
// unstyled span and leaves the existing spans as they were.
void indent_lines(std::vector<Line>& out, std::vector<Line> lines, std::string_view lead) {
    for (auto& l : lines) {
        l.spans.insert(l.spans.begin(), Span{std::string(lead)});
        out.push_back(std::move(l));
    }
}

// Returns a pointer into app.tool_cards, or null when nothing waits. It scans in list order, as
// handle_key and draw do, so the tick, the keys and the prompt refer to the same card.
const ToolCard* first_waiting(const App& app) {
    for (const auto& c : app.tool_cards)
        if (c.status == ToolCardStatus::AwaitingApproval) return &c;
    return nullptr;
}

std::size_t waiting_count(const App& app) {
    return static_cast<std::size_t>(std::count_if(app.tool_cards.begin(), app.tool_cards.end(), [](const ToolCard& c) {
        return c.status == ToolCardStatus::AwaitingApproval;
    }));
}

// Adds a card's title row and then whatever its status calls for: the permission prompt, the
// result body, or nothing more for running and denied cards.
void push_card(std::vector<Line>& out, const App& app, const ToolCard& card, const Theme& theme, const PromptContext* prompt) {
    Line row;
    row.spans.push_back(Span{"  ⚒ ", Style{}.fg(theme.text_faint)});
    row.spans.push_back(Span{card.tool_name, Style{}.fg(theme.text).add(Modifier::Bold)});
    if (!card.summary.empty()) row.spans.push_back(Span{" " + card.summary, Style{}.fg(theme.text_muted)});
    row.spans.push_back(Span{fmt::format("  [{}]", status_word(card.status)), Style{}.fg(status_colour(card.status, theme))});
    out.push_back(std::move(row));
    if (card.status == ToolCardStatus::AwaitingApproval) {
        // The prompted card is recognised by address, not by call id, so the prompt must refer to
        // an element of the same app.tool_cards that is being walked.
        if (prompt != nullptr && &prompt->card == &card) {
            auto lines = permission_card_lines(permission_component_for(card.tool_name), *prompt);
            // The card being drawn is itself waiting and is part of the count, so subtracting one
            // cannot wrap. With three waiting cards the prompt's third row gains "(+2 more
            // pending)"; a prompt shorter than three rows goes without the note.
            const std::size_t others = waiting_count(app) - 1;
            if (others > 0 && lines.size() >= 3)
                lines[2].spans.push_back(Span{fmt::format("  (+{} more pending)", others), Style{}.fg(theme.text_muted)});
            for (auto& l : lines) out.push_back(std::move(l));
        }
        // Waiting cards behind the prompted one stop at their title row, so one question is open
        // at a time.
        return;
    }
    if (card.status == ToolCardStatus::Done || card.status == ToolCardStatus::Failed)
        for (auto& l : render_tool_card_body(card, theme, app.compact_tool_cards)) out.push_back(std::move(l));
}

} // namespace

// Walks the entries in order and renders each block by its kind, drawing tool cards where the
// entry names their call. Waiting cards not drawn that way follow, and text still being streamed
// comes last. The result is not yet wrapped; a null prompt leaves waiting cards as title rows.
std::vector<Line> transcript_lines(const App& app, std::uint16_t width, const Theme& theme, const PromptContext* prompt) {
    std::vector<Line> out;
    const Style user = Style{}.fg(theme.accent).add(Modifier::Bold);
    const Style agent = Style{}.fg(theme.teal).add(Modifier::Bold);
    const Style system = Style{}.fg(theme.text_faint);
    // Leaves room for the six-column "agent " label, so a width of 80 renders Markdown at 74.
    // Widths of six or less are passed on unchanged, because subtracting would give zero or wrap
    // around.
    const auto md_width = static_cast<std::uint16_t>(width > 6 ? width - 6 : width);
    // Call ids already drawn inside an entry, so that the pass over waiting cards below does not
    // draw them twice.
    std::vector<std::string> shown;
    for (std::size_t index = 0; index < app.transcript.size(); ++index) {
        const auto& entry = app.transcript[index];
        // Set by the entry's first text block. Later text blocks of the same user or assistant
        // entry are indented instead of repeating the speaker's label.
        bool labelled = false;
        for (const auto& block : entry.blocks) {
            if (const auto* text = std::get_if<TextBlock>(&block)) {
                if (entry.role == TranscriptRole::Assistant) {
                    auto md = render_markdown(text->text, md_width, theme).lines;
                    // Markdown that renders to nothing still gets one line to hold the label.
                    if (md.empty()) md.emplace_back();
                    bool first = !labelled;
                    for (auto& l : md) {
                        l.spans.insert(l.spans.begin(), Span{first ? "agent " : "      ", agent});
                        first = false;
                        out.push_back(std::move(l));
                    }
                } else if (entry.role == TranscriptRole::User) {
                    push_plain(out, labelled ? "     " : "you  ", user, text->text);
                } else {
                    push_plain(out, "  ·   ", system, text->text, Style{}.fg(theme.text_muted));
                }
                labelled = true;
            } else if (const auto* thinking = std::get_if<ThinkingBlock>(&block)) {
                // Expansion is keyed by the entry's position in the transcript, the same key
                // Ctrl+R toggles. The map is searched rather than indexed because the app is const
                // here; a missing key means collapsed.
                const auto it = app.thinking_expanded.find(index);
                const bool expanded = it != app.thinking_expanded.end() && it->second;
                indent_lines(out, render_thinking_block(thinking->text, thinking->elapsed_secs, thinking->tokens, expanded, theme),
                             "      ");
            } else if (const auto* sources = std::get_if<SourcesBlock>(&block)) {
                for (const auto& url : sources->urls) {
                    Line l{{Span{"      ↗ ", Style{}.fg(theme.text_faint)}}};
                    Span link{url, Style{}.fg(theme.blue)};
                    // The address is both the visible text and the span's link target.
                    link.link = url;
                    l.spans.push_back(std::move(link));
                    out.push_back(std::move(l));
                }
            } else if (const auto* files = std::get_if<FilesBlock>(&block)) {
                for (const auto& path : files->paths) push_plain(out, "      ", {}, "± " + path, Style{}.fg(theme.text_faint));
            } else if (const auto* call = std::get_if<ToolCallBlock>(&block)) {
                for (const auto& card : app.tool_cards)
                    if (card.call_id == call->call_id) {
                        push_card(out, app, card, theme, prompt);
                        shown.push_back(card.call_id);
                        // The first card with the call's id is the one drawn; a call without a
                        // card adds no line.
                        break;
                    }
            }
        }
        // One blank line closes each entry, including an entry whose blocks drew nothing.
        out.emplace_back();
    }
    // Cards that no entry names (an egress question) still need their answer.
    for (const auto& card : app.tool_cards)
        if (card.status == ToolCardStatus::AwaitingApproval &&
            std::find(shown.begin(), shown.end(), card.call_id) == shown.end())
            push_card(out, app, card, theme, prompt);
    if (app.streaming && !app.stream_text.empty()) {
        // The complete part renders as Markdown; the part still being written stays plain.
        const std::string_view text = app.stream_text;
        const std::size_t cut = safe_split(text);
        bool first = true;
        // No width limit is applied here, since draw wraps the collected lines to the body width
        // afterwards.
        for (auto& l : render_markdown(text.substr(0, cut), kNoWidthLimit, theme).lines) {
            l.spans.insert(l.spans.begin(), Span{first ? "agent " : "      ", agent});
            first = false;
            out.push_back(std::move(l));
        }
        // If the finished part produced no lines, first is still true and the label goes on the
        // unfinished tail instead.
        if (cut < text.size()) push_plain(out, first ? "agent " : "      ", agent, text.substr(cut));
    }
    return out;
}

// Handles a key while the given card waits. A question card is settled by its own rules, an open
// prefix editor takes keys next, and the approval shortcuts come last. Each path returns an
// outcome, so no key leaks through to the normal composer shortcuts.
SurfaceOutcome WorkspaceSurface::answer_key(const Key& key, App&, ToolCard& card) {
    // Letters count as answers with no modifier or with Shift alone, so Ctrl+Y or Alt+N does not
    // settle a call.
    const bool plain = key.modifiers == 0 || key.modifiers == km::Shift;
    // Wraps the outcomes that settle a card and collapses the expanded view, so the next card
    // starts out collapsed.
    auto done = [&](SurfaceOutcome o) {
        m_expanded = false;
        return o;
    };
    if (card.tool_name == "AskUserQuestion") {
        const auto q = describe_tool_input(card);
        const std::size_t n = q.choices.size();
        if (key.code == KeyCode::Up || (key.code == KeyCode::Char && key.ch == U'k' && plain)) {
            if (m_selected > 0) --m_selected;
            return outcome::None{};
        }
        if (key.code == KeyCode::Down || (key.code == KeyCode::Char && key.ch == U'j' && plain)) {
            // Stops at the last choice: with three choices, index 2 stays at 2. The zero check
            // must come first because n - 1 would wrap on an empty list.
            m_selected = n == 0 ? 0 : std::min(m_selected + 1, n - 1);
            return outcome::None{};
        }
        if (key.code == KeyCode::Enter) {
            // The index is copied before the reset, so the next question starts at its first
            // choice whichever way this one ends.
            const std::size_t chosen = m_selected;
            m_selected = 0;
            if (chosen < n) return done(outcome::Approve{card.call_id, q.choices[chosen].label, qorva_protocol::ApprovalScope::once()});
            // No choices: the composer's text is the answer.
            std::string typed = m_composer.take();
            // Blank text does not answer the question; the card goes on waiting.
            if (!qorva_base::trim(typed).empty())
                return done(outcome::Approve{card.call_id, std::move(typed), qorva_protocol::ApprovalScope::once()});
            return outcome::None{};
        }
        if (key.code == KeyCode::Esc) {
            m_selected = 0;
            return done(outcome::Decline{card.call_id, "User dismissed the question without answering"});
        }
        // Typed text reaches the composer only for a question without choices, where Enter sends
        // it as the answer.
        if (n == 0)
            if (auto edit = classify_key_event(key)) apply_text_edit(m_composer, *edit);
        return outcome::None{};
    }
    // While a prefix is being edited, letters such as y and n are text rather than answers, so
    // this check has to precede the shortcuts below.
    if (m_prefix_call) {
        if (key.code == KeyCode::Enter) {
            m_prefix_call.reset();
            std::string text = m_prefix.take();
            // A blank prefix falls back to approving this one call, so an empty prefix never
            // becomes a standing approval.
            if (qorva_base::trim(text).empty()) return done(outcome::Approve{card.call_id, std::nullopt, qorva_protocol::ApprovalScope::once()});
            return done(outcome::Approve{card.call_id, std::nullopt, qorva_protocol::ApprovalScope::always_prefix(std::move(text))});
        }
        // Esc closes the editor without declining; the card still waits and the shortcuts work
        // again.
        if (key.code == KeyCode::Esc) {
            m_prefix_call.reset();
            return outcome::None{};
        }
        if (auto edit = classify_key_event(key)) apply_text_edit(m_prefix, *edit);
        return outcome::None{};
    }
    if (key.code == KeyCode::Enter) return done(outcome::Approve{card.call_id, std::nullopt, qorva_protocol::ApprovalScope::once()});
    if (key.code == KeyCode::Esc) return done(outcome::Decline{card.call_id, std::string(kDeclined)});
    if (key.code == KeyCode::Char && key.ch == U'f' && key.modifiers == km::Control) {
        m_expanded = !m_expanded;
        return outcome::None{};
    }
    if (key.code != KeyCode::Char || !plain) return outcome::None{};
    switch (key.ch) {
        case U'y':
        case U'Y': return done(outcome::Approve{card.call_id, std::nullopt, qorva_protocol::ApprovalScope::once()});
        case U'a':
            // For shell tools a standing approval is tied to a command prefix, so this opens an
            // editor seeded from the card's summary and approves nothing until Enter. Other tools
            // get the standing approval at once.
            if (is_shell_tool(card.tool_name)) {
                m_prefix_call = card.call_id;
                m_prefix.set_value(command_first_word(card.summary));
                return outcome::None{};
            }
            return done(outcome::Approve{card.call_id, std::nullopt, qorva_protocol::ApprovalScope::always()});
        case U'n': return done(outcome::Decline{card.call_id, std::string(kDeclined)});
        case U'A':
            // This card is approved here; the batch flag makes on_tick approve those that follow.
            // The flag lasts until a tick finds no waiting card, so a call arriving before then is
            // approved too.
            m_batch = Batch::Approve;
            return done(outcome::Approve{card.call_id, std::nullopt, qorva_protocol::ApprovalScope::once()});
        case U'N':
            // This card is declined with the single-call text, and on_tick declines the following
            // ones with the batch text.
            m_batch = Batch::Deny;
            return done(outcome::Decline{card.call_id, std::string(kDeclined)});
        default: return outcome::None{};
    }
}

// A waiting card claims the key first, so scrolling, history and sending are out of reach until it
// is answered. Otherwise shortcuts are matched, and what they leave over is tried as a text edit
// on the composer.
SurfaceOutcome WorkspaceSurface::handle_key(const Key& key, App& app) {
    for (auto& card : app.tool_cards)
        if (card.status == ToolCardStatus::AwaitingApproval) return answer_key(key, app, card);
    const bool ctrl = key.modifiers == km::Control;
    switch (key.code) {
        case KeyCode::Enter: {
            // Alt+Enter adds a line break instead of sending, and has to be tested before the
            // composer is emptied by the send path.
            if ((key.modifiers & km::Alt) != 0) {
                m_composer.insert("\n");
                return outcome::None{};
            }
            std::string text = m_composer.take();
            if (qorva_base::trim(text).empty()) return outcome::None{};
            // Sending returns the view to the newest line, so the reply is visible even if the
            // user had scrolled back.
            m_scroll_back = 0;
            // Leading blanks are ignored when looking for a command, but the text is handed over
            // untrimmed.
            if (qorva_base::trim(text).starts_with("/")) return outcome::RunCommand{std::move(text)};
            // An already queued message also sends new text to the queue, so it cannot overtake
            // the earlier one when streaming has just ended.
            if (app.streaming || app.queued_message) return outcome::Queue{std::move(text)};
            return outcome::Submit{std::move(text)};
        }
        case KeyCode::Esc: return outcome::None{};
        // A page is one row less than the viewport, keeping one row of context: 20 visible rows
        // move by 19. Going past the top is harmless because draw clamps the offset.
        case KeyCode::PageUp: m_scroll_back += std::max<std::uint32_t>(1, m_viewport - 1); return outcome::None{};
        case KeyCode::PageDown:
            // The offset is unsigned, so at most its current value is subtracted; it stops at
            // zero, the newest line.
            m_scroll_back -= std::min(m_scroll_back, std::max<std::uint32_t>(1, m_viewport - 1));
            return outcome::None{};
        case KeyCode::Up:
        case KeyCode::Down: {
            if (app.input_history.empty()) return outcome::None{};
            // A position equal to the history's size means the blank line after the newest entry.
            // With three entries, Up goes to 2 and then 1, Down returns to 2, and another Down
            // reaches 3 and clears the composer.
            std::size_t pos = app.history_position.value_or(app.input_history.size());
            if (key.code == KeyCode::Up && pos > 0) --pos;
            if (key.code == KeyCode::Down && pos < app.input_history.size()) ++pos;
            app.history_position = pos;
            m_composer.set_value(pos < app.input_history.size() ? app.input_history[pos] : std::string());
            return outcome::None{};
        }
        case KeyCode::Char:
            if (ctrl && key.ch == U'e') {
                app.compact_tool_cards = !app.compact_tool_cards;
                return outcome::None{};
            }
            if (ctrl && key.ch == U'b') {
                app.show_rail = !app.show_rail;
                return outcome::None{};
            }
            if (ctrl && key.ch == U'd') {
                // Ctrl+D quits only from an empty composer; with text present the key is swallowed
                // and the draft is kept.
                if (m_composer.value().empty()) return outcome::Quit{};
                return outcome::None{};
            }
            if (ctrl && key.ch == U'r') {
                // Searches from the newest entry backwards for an assistant entry with a thinking
                // block; testing before the decrement lets the unsigned index reach zero without
                // wrapping.
                for (std::size_t i = app.transcript.size(); i-- > 0;)
                    if (app.transcript[i].role == TranscriptRole::Assistant &&
                        std::any_of(app.transcript[i].blocks.begin(), app.transcript[i].blocks.end(),
                                    [](const auto& b) { return std::holds_alternative<ThinkingBlock>(b); })) {
                        // Indexing creates a missing entry as false, so the first press expands
                        // the block.
                        app.thinking_expanded[i] = !app.thinking_expanded[i];
                        break;
                    }
                return outcome::None{};
            }
            if ((key.modifiers == km::Alt && key.ch == U'a') || (ctrl && key.ch == U']')) {
                // Remembers where to return to. The stack holds 16-bit offsets, so a larger scroll
                // offset is capped at 65535 rather than truncated.
                app.surface_back_stack.emplace_back(static_cast<std::uint16_t>(std::min<std::uint32_t>(m_scroll_back, 65535)),
                                                    SurfaceKind::Workspace);
                return outcome::SwitchTo{SurfaceKind::Agents};
            }
            break;
        default: break;
    }
    if (auto edit = classify_key_event(key)) apply_text_edit(m_composer, *edit);
    return outcome::None{};
}

// Flattens the paste to one line before inserting it: each line break becomes a blank, and a CR LF
// pair counts as one, so "a\r\nb" becomes "a b".
void WorkspaceSurface::handle_paste(std::string text, App&) {
    std::string flat;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            flat += ' ';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else if (text[i] == '\n') {
            flat += ' ';
        } else {
            flat += text[i];
        }
    }
    // The paste goes wherever typing currently goes, which is the prefix while its editor is open.
    if (m_prefix_call) m_prefix.insert(flat);
    else m_composer.insert(flat);
}

SurfaceOutcome WorkspaceSurface::handle_mouse(const qorva_term::Mouse& mouse, App&) {
    // Scrolling up has no limit here because draw clamps it to the oldest line; scrolling down is
    // limited at once, as the unsigned offset would wrap below zero.
    if (mouse.kind == qorva_term::MouseKind::ScrollUp) m_scroll_back += 3;
    if (mouse.kind == qorva_term::MouseKind::ScrollDown) m_scroll_back -= std::min<std::uint32_t>(m_scroll_back, 3);
    return outcome::None{};
}

// Compares the first waiting call with the one seen on the previous tick, then continues a batch
// answer by at most one call per tick.
SurfaceOutcome WorkspaceSurface::on_tick(App& app) {
    const ToolCard* first = first_waiting(app);
    const std::optional<std::string> id = first ? std::optional<std::string>(first->call_id) : std::nullopt;
    // The flag is raised only when a different call reaches the head, so draw jumps to the prompt
    // once and the user may then scroll away from it.
    if (id != m_first_waiting) {
        m_first_waiting = id;
        if (id) app.approval_pending = true;
    }
    // The typed prefix belongs to one call. If that call is no longer first, the editor closes so
    // the prefix cannot be applied to another.
    if (m_prefix_call && m_prefix_call != id) m_prefix_call.reset();
    if (first == nullptr) {
        // A batch ends once nothing waits, so calls that come later are asked about again.
        m_batch = Batch::None;
        return outcome::None{};
    }
    if (m_batch == Batch::Approve) return outcome::Approve{first->call_id, std::nullopt, qorva_protocol::ApprovalScope::once()};
    if (m_batch == Batch::Deny) return outcome::Decline{first->call_id, std::string(kDeclinedBatch)};
    return outcome::None{};
}

void WorkspaceSurface::draw(qorva_term::Frame& frame, qorva_term::Rect area, App& app, const Theme& theme) {
    using qorva_term::Constraint;
    auto& buf = frame.buffer;
    const bool strip = !app.subagents.empty() || !app.subagents_finished.empty();
    // Rows are header, body, agents strip, activity and composer. An absent strip keeps its slot
    // with height zero, so the indexes below do not shift.
    const auto rows = qorva_term::split(area, qorva_term::Direction::Vertical,
                                        {Constraint::length(1), Constraint::fill(), Constraint::length(strip ? 1 : 0),
                                         Constraint::length(1), Constraint::length(1)});
    // Header.
    const char* modes[] = {"default", "auto-edit", "force"};
    // Empty provider and model names show as a dash, and approval modes above 2 are shown with the
    // last name in the table.
    std::string header = fmt::format(" quorvel-core · {} · {} · {}", app.status.provider.empty() ? "—" : app.status.provider,
                                     app.status.model.empty() ? "—" : app.status.model, modes[std::min<int>(app.approval_mode, 2)]);
    if (app.status.mode_pinned) header += " · FORCE ";
    const Style header_style = Style{}.fg(theme.text).bg(theme.surface_raised);
    buf.set_style(rows[0], header_style);
    buf.set_string(rows[0].x, rows[0].y, header, header_style, rows[0].width);
    if (app.toast) {
        // The toast sits right-aligned over the header with a blank on each side: five characters
        // take seven columns. Capping it at the row width keeps its start from falling left of the
        // row.
        const auto w = static_cast<std::uint16_t>(std::min<std::size_t>(rows[0].width, char_count(*app.toast) + 2));
        buf.set_string(static_cast<std::uint16_t>(rows[0].right() - w), rows[0].y, " " + *app.toast,
                       Style{}.fg(theme.accent).bg(theme.surface_raised), w);
    }
    // Transcript, following the newest line unless scrolled back.
    const qorva_term::Rect body = rows[1];
    if (app.transcript.empty() && !app.streaming && app.tool_cards.empty()) {
        render_banner(buf, body, theme.accent, theme.text_muted);
    } else {
        ToolCard* waiting = nullptr;
        for (auto& c : app.tool_cards)
            if (c.status == ToolCardStatus::AwaitingApproval) {
                waiting = &c;
                break;
            }
        std::optional<PromptContext> prompt;
        if (waiting != nullptr) {
            // The prefix text is passed only when the open editor belongs to this card; otherwise
            // the prompt is drawn without one.
            prompt.emplace(PromptContext{m_prefix_call == waiting->call_id ? std::optional<std::string>(m_prefix.value()) : std::nullopt,
                                         m_selected, *waiting, theme, body.width, true, m_expanded});
        }
        const auto lines = transcript_lines(app, body.width, theme, prompt ? &*prompt : nullptr);
        std::vector<Line> wrapped;
        // Scroll positions count wrapped rows, so wrapping has to finish before the total is
        // taken.
        for (const auto& l : lines)
            for (auto& w : qorva_term::wrap_line(l, body.width)) wrapped.push_back(std::move(w));
        // Kept for the page keys, which subtract one from it, hence the minimum of one.
        m_viewport = std::max<std::uint32_t>(1, body.height);
        const auto total = static_cast<std::uint32_t>(wrapped.size());
        // The first visible row when following the newest line. With 50 rows and a viewport of 20
        // this is 30, and scrolling back by 5 makes the top row 25.
        const std::uint32_t bottom_top = total > m_viewport ? total - m_viewport : 0;
        // A newly waiting call pulls the view back to the bottom; clearing the flag makes this
        // happen once per request.
        if (app.approval_pending) {
            m_scroll_back = 0;
            app.approval_pending = false;
        }
        // Corrects offsets left too large by the keys, the wheel or a resize, so the subtraction
        // below cannot wrap.
        m_scroll_back = std::min(m_scroll_back, bottom_top);
        const std::uint32_t top = bottom_top - m_scroll_back;
        qorva_term::Rect text_area = body;
        if (total > m_viewport && text_area.width > 1) text_area.width = static_cast<std::uint16_t>(text_area.width - 1);
        qorva_term::draw_paragraph(buf, text_area, qorva_term::Paragraph{wrapped, false, top, {}});
        qorva_term::draw_scrollbar(buf, body, total, m_viewport, top, Style{}.fg(theme.text_faint));
    }
    if (strip) draw_agents_strip(m_strip, buf, rows[2], app, theme);
    // Activity line.
    std::string activity;
    // The exit warning replaces the activity text, while the queue note is still added after
    // either.
    if (app.quit_armed) activity = "Press Ctrl+C again to exit";
    else if (app.activity.kind != ActivityState::Kind::Idle) activity = activity_label(app.activity) + "…";
    if (app.queued_message) activity += activity.empty() ? "1 message queued" : " · 1 message queued";
    buf.set_string(rows[3].x, rows[3].y, " " + activity, Style{}.fg(theme.text_muted), rows[3].width);
    // Composer.
    buf.set_string(rows[4].x, rows[4].y, "> ", Style{}.fg(theme.accent).add(Modifier::Bold), rows[4].width);
    if (rows[4].width > 2) {
        const auto col = m_composer.draw(buf, qorva_term::Rect{static_cast<std::uint16_t>(rows[4].x + 2), rows[4].y,
                                                              static_cast<std::uint16_t>(rows[4].width - 2), 1},
                                         Style{}.fg(theme.text));
        // With the prefix editor open, typing does not go to the composer, so the cursor is not
        // placed there.
        if (!m_prefix_call) frame.set_cursor(col, rows[4].y);
    }
}

} // namespace qorva_cli::tui
