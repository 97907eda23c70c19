/*
 * Draws the settings pages: the overview, the popup for choosing a value and the expert field
 * list. The drawing functions read a const ConfigSurface and change nothing in it, so each draw
 * reflects the values and cursor rows it holds at that moment. Enum values serve directly as
 * indexes into the choice lists, and the overview's cursor row also picks the question shown in
 * the popup. Those orders must therefore be changed together.
 */
#include <qorva_cli/tui/surfaces/settings/pages.hpp>

#include <qorva_cli/tui/surfaces/settings/settings.hpp>
#include <qorva_cli/tui/text/panel.hpp>
#include <qorva_cli/tui/text/wrap.hpp>

#include <fmt/format.h>

namespace qorva_cli::tui {

using qorva_config::ApprovalMode;
using qorva_config::CompactionMode;
using qorva_term::Line;
using qorva_term::Modifier;
using qorva_term::Rect;
using qorva_term::Span;
using qorva_term::Style;

namespace {

// The entries must follow the numeric order of ApprovalMode, because callers index this list with
// the cast enum value and no bounds check. The static local is built on first use, so the returned
// reference stays valid between calls.
const std::vector<SettingsChoice>& approval_choices() {
    static const std::vector<SettingsChoice> c = {
        {"Default", "Asks before it writes or runs anything."},
        {"Auto-edit", "Applies edits on its own — still asks before it runs commands."},
        {"Force", "Never asks — applies and runs everything. Use with care."},
    };
    return c;
}

// Follows the numeric order of CompactionMode for the same reason: a new mode needs its entry at
// the matching position before any page can show it.
const std::vector<SettingsChoice>& compaction_choices() {
    static const std::vector<SettingsChoice> c = {
        {"Off", "Off — keeps every turn until the window fills, then stalls."},
        {"Safe", "Safe — folds old turns, keeps decisions."},
        {"Full", "Full — summarizes aggressively; oldest detail is lost."},
    };
    return c;
}

// Wraps the lines itself when asked, so the paragraph receives rows already cut to the area's
// width. The empty check comes first so that nothing is wrapped to a width of zero.
void draw_lines(qorva_term::Buffer& buf, Rect area, std::vector<Line> lines, bool wrap) {
    if (area.empty()) return;
    if (wrap) lines = wrap_styled_lines(std::move(lines), area.width);
    (void)qorva_term::draw_paragraph(buf, area, qorva_term::Paragraph{std::move(lines), false, 0, {}});
}

// Adds no spacing of its own, so the gaps between hints must be part of the strings passed in.
Line key_hints(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs, const Theme& theme) {
    Line line;
    for (const auto& [key, word] : pairs) {
        line.spans.push_back(coloured_span(std::string(key), theme.accent));
        line.spans.push_back(coloured_span(std::string(word), theme.text_muted));
    }
    return line;
}

// The order of the checks is the order of importance: a failed save hides the unsaved mark, and
// unsaved edits hide an earlier successful save. The failed live apply is looked at only after a
// save, when the file is written but the running session still lacks the change.
Line status_line(const ConfigSurface& s, const App& app, const Theme& theme) {
    if (s.save_error) return Line{{coloured_span("global config · ⚠ save failed: " + *s.save_error, theme.error)}};
    if (s.is_dirty()) return Line{{coloured_span("global config   ● unsaved changes", theme.warning)}};
    if (!s.saved_flag) return Line{{coloured_span("global config", theme.text_faint)}};
    if (app.rebind_failed)
        return Line{{coloured_span("global config   ✓ saved to disk · live apply skipped - reopen /config or restart", theme.warning)}};
    return Line{{coloured_span("global config   ✓ saved · now live", theme.success)}};
}

} // namespace

// Fields of one group must stay next to each other, because draw_expert_page prints a heading
// whenever the group changes and would repeat it for a split group. The expert cursor is an index
// into this order. Adding a field means raising the size in both array types and the number
// written in that page's header; a size left too large would compile and leave blank entries at
// the end.
const std::array<ExpertField, 19>& expert_fields() {
    static constexpr std::array<ExpertField, 19> fields{{
        {"Message format", "merge_assistant_messages", "Combine back-to-back AI messages — required by OpenAI."},
        {"Message format", "clean_orphan_tool_calls", "Drop tool calls that never got a result — keeps OpenAI happy."},
        {"Message format", "dedup_tool_results", "Keep only the last result when a tool reports twice."},
        {"Message format", "ensure_alternation", "Force user/AI turns to alternate — Anthropic requires it."},
        {"Message format", "merge_same_role", "Fuse adjacent same-speaker messages into one."},
        {"Message format", "auto_tool_id", "Invent a tool-call ID when the model omits one."},
        {"Message format", "strip_patterns", "Text snippets scrubbed from history before it is sent."},
        {"Message format", "sanitize_schema", "Simplify tool schemas for strict providers like Bedrock."},
        {"Routing", "max_tokens_field", "Which request field carries the token cap."},
        {"Routing", "api_path", "URL path appended to the base URL for chat calls."},
        {"Routing", "provider_type", "Provider identity used for cost and trace attribution."},
        {"Capabilities", "supports_thinking", "Allow extended reasoning blocks (Anthropic-style)."},
        {"Capabilities", "supports_effort", "Allow a reasoning-effort dial (OpenAI-style)."},
        {"Capabilities", "effort_levels", "The effort steps offered when effort is supported."},
        {"Capabilities", "cache_message_breakpoints", "Place an extra prompt-cache marker to raise hit rate."},
        {"Pricing", "cost_per_input_token", "USD charged per input token — used for the cost meter."},
        {"Pricing", "cost_per_output_token", "USD charged per output token."},
        {"Pricing", "cost_per_cache_read_token", "USD per token read from the prompt cache (cheaper)."},
        {"Pricing", "cost_per_cache_write_token", "USD per token written into the prompt cache."},
    }};
    return fields;
}

// Rows are numbered as the overview cursor counts them, from Approval: 0 approval, 1 plan first, 3
// compaction, 4 long-term memory. Row 2 is the turn limit, a number typed in place, so it has no
// list of choices. For the on/off settings "on" is listed first, which is why true maps to 0.
SettingsQuestion settings_question(const ConfigSurface& s, std::uint8_t row) {
    switch (row) {
        case 0: return {"How much Quorvel does before it asks you:", approval_choices(), static_cast<std::size_t>(s.current.approval)};
        case 1:
            return {"Whether Quorvel plans before it touches your code:",
                    {{"on for big changes", "Quorvel drafts a plan and waits for review first."},
                     {"off", "Quorvel acts immediately, no plan step."}},
                    s.current.plan_first ? 0u : 1u};
        case 3:
            return {"How Quorvel keeps the conversation inside the context window:", compaction_choices(),
                    static_cast<std::size_t>(s.current.compaction)};
        case 4:
            return {"Whether Quorvel remembers you between sessions:",
                    {{"on", "Remembers your preferences across sessions."}, {"off", "Each session starts with a blank memory."}},
                    s.current.long_term_memory ? 0u : 1u};
        // Rows without choices get an empty question, and the popup's loop then adds no options.
        default: return {};
    }
}

// Marks the one label whose index equals chosen; an index past the end leaves them all unmarked.
std::vector<Span> radio_inline(const std::vector<std::string_view>& labels, std::size_t chosen, const Theme& theme) {
    std::vector<Span> out;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const bool at = i == chosen;
        out.push_back(coloured_span(at ? "● " : "○ ", at ? theme.accent : theme.text_muted, at));
        out.push_back(coloured_span(std::string(labels[i]) + "   ", at ? theme.accent : theme.text_muted, at));
    }
    return out;
}

// Each half takes the opposite marker, colour and weight, so exactly one looks chosen. "Off" comes
// first here, whereas settings_question lists "on" first, so positions cannot be carried over from
// one to the other.
std::vector<Span> on_off_inline(bool value, std::string_view on_label, const Theme& theme) {
    const Colour off_colour = value ? theme.text_muted : theme.accent;
    const Colour on_colour = value ? theme.accent : theme.text_muted;
    return {coloured_span(value ? "○ " : "● ", off_colour, !value), coloured_span("off   ", off_colour, !value),
            coloured_span(value ? "● " : "○ ", on_colour, value), coloured_span(std::string(on_label), on_colour, value)};
}

Line radio_option_line(const SettingsChoice& choice, bool chosen, const Theme& theme) {
    const Colour c = chosen ? theme.accent : theme.text_muted;
    return Line{{coloured_span(chosen ? "  ● " : "  ○ ", c, chosen), coloured_span(std::string(choice.label) + "  ", c, chosen),
                 coloured_span("— " + std::string(choice.help), theme.text_faint)}};
}

void draw_settings_overview(qorva_term::Buffer& buf, Rect body, const ConfigSurface& s, const App& app, const Theme& theme) {
    const Rect inner = panel_block(buf, body, "Quorvel · Settings", theme);
    // Besides skipping panels too small to read, this keeps the height minus 3 below from wrapping
    // round. At exactly 3 rows the settings area is empty and draw_lines returns at once.
    if (inner.height < 3 || inner.width < 10) return;
    const Rect status{inner.x, inner.y, inner.width, 1};
    // One row goes to the status above and two to the hints below: an inner height of 20 puts the
    // status on row 0, the settings on rows 1 to 17 and the hints on rows 18 and 19.
    const Rect rows{inner.x, static_cast<std::uint16_t>(inner.y + 1), inner.width, static_cast<std::uint16_t>(inner.height - 3)};
    const Rect hints{inner.x, static_cast<std::uint16_t>(inner.bottom() - 2), inner.width, 2};
    draw_lines(buf, status, {status_line(s, app, theme)}, false);

    const SettingsValues& v = s.current;
    struct Item {
        std::string_view label;
        std::string_view group;
    };
    // Positions matter here: the switch below picks the value by index, and the cursor row is the
    // index minus 2. Items of a group must be adjacent so that its heading appears once. The last
    // entry has no label or group because the expert row writes its own text.
    static constexpr Item kItems[] = {
        {"Provider", "CONNECTION"},         {"Model", "CONNECTION"},           {"Approval", "HOW QUORVEL ACTS"},
        {"Plan first", "HOW QUORVEL ACTS"}, {"Stop after", "HOW QUORVEL ACTS"}, {"Compaction", "MEMORY & CONTEXT"},
        {"Long-term", "MEMORY & CONTEXT"},  {"", ""},
    };
    std::vector<Line> lines;
    for (std::size_t item = 0; item < 8; ++item) {
        // The expert row is set off by a rule instead of a group heading, so it is handled before
        // the comparison with the previous item's group. In that comparison, item 0 is tested
        // first because it has no predecessor.
        if (item == 7) {
            lines.emplace_back();
            std::string rule;
            // Starting at 1 makes the rule one column shorter than the area, so 40 columns give 39
            // dashes. Counting in a loop avoids using the string's length, since each dash takes
            // several bytes.
            for (std::uint16_t i = 1; i < rows.width; ++i) rule += "─";
            lines.push_back(Line{{coloured_span(std::move(rule), theme.border_strong)}});
        } else if (item == 0 || kItems[item].group != kItems[item - 1].group) {
            if (item > 0) lines.emplace_back();
            lines.push_back(Line{{coloured_span(std::string(kItems[item].group), theme.text_muted, true)}});
        }
        // Provider and Model cannot be selected here, so cursor row 0 is item 2, Approval, and row
        // 5 is item 7, the expert row. The first test also keeps the unsigned item - 2 from
        // wrapping for items 0 and 1.
        const bool selected = item >= 2 && s.overview_row == item - 2;
        // Labels are padded to 14 characters so that the values start in one column.
        Line line{{coloured_span(selected ? "▸ " : "  ", theme.accent),
                   coloured_span(fmt::format("{:<14}", kItems[item].label), selected ? theme.accent : theme.text, selected)}};
        auto append = [&](std::vector<Span> spans) {
            for (auto& sp : spans) line.spans.push_back(std::move(sp));
        };
        switch (item) {
            case 0:
                append({coloured_span(v.provider, theme.text),
                        v.has_provider ? coloured_span("   ✓ key set", theme.success) : coloured_span("   ⚠ no key", theme.warning),
                        coloured_span("   Change with /provider", theme.text_faint)});
                break;
            case 1: append({coloured_span(v.model, theme.text), coloured_span("   Change with /model", theme.text_faint)}); break;
            case 2: append(radio_inline({"Default", "Auto-edit", "Force"}, static_cast<std::size_t>(v.approval), theme)); break;
            case 3: append(on_off_inline(v.plan_first, "on for big changes", theme)); break;
            case 4:
                // While the editor exists, its text is shown with an underscore as the caret in
                // place of the stored turn count.
                if (s.turns_editor)
                    append({coloured_span(s.turns_editor->value() + "_", theme.accent, true), coloured_span("  turns  (⏎ save · esc cancel)", theme.text_faint)});
                else
                    append({coloured_span(fmt::format("{} turns", v.max_turns), theme.text),
                            coloured_span("   ▸ edit  (runaway guard)", selected ? theme.accent : theme.text_muted)});
                break;
            case 5: append(radio_inline({"Off", "Safe", "Full"}, static_cast<std::size_t>(v.compaction), theme)); break;
            case 6: append(on_off_inline(v.long_term_memory, "remembers across sessions", theme)); break;
            default:
                append({coloured_span("x  expert settings (provider tuning, budgets, traces)", selected ? theme.accent : theme.text_muted, selected)});
                break;
        }
        lines.push_back(std::move(line));
        // The chosen mode's help goes on a line of its own, after the row has been added, and is
        // looked up by enum value in the same list the popup uses.
        if (item == 2)
            lines.push_back(Line{{coloured_span("    " + std::string(approval_choices()[static_cast<std::size_t>(v.approval)].help), theme.text_faint)}});
        if (item == 5)
            lines.push_back(Line{{coloured_span("    " + std::string(compaction_choices()[static_cast<std::size_t>(v.compaction)].help), theme.text_faint)}});
    }
    // Only the settings rows are wrapped. The status and hints have a fixed number of rows, where
    // a wrapped line would push the next one out.
    draw_lines(buf, rows, std::move(lines), true);
    draw_lines(buf, hints,
               {key_hints({{" ↑↓ ", "move  "}, {"⏎ ", "open  "}, {"space ", "toggle  "}, {"x ", "expert  "}, {"p ", "providers  "},
                           {"esc ", "save & close"}},
                          theme),
                Line{{coloured_span(" Changes save to your global config.toml · esc reverts unsaved edits", theme.text_faint)}}},
               false);
}

// The title, question and options all follow overview_row, so the popup always matches the setting
// under the cursor. The area is cleared first because the popup is drawn over cells that may
// already hold the page.
void draw_choice_popup(qorva_term::Buffer& buf, Rect body, const ConfigSurface& s, const Theme& theme) {
    const Rect popup = centred_rect(body, 60, 11);
    qorva_term::draw_clear(buf, popup);
    const Rect inner = panel_block(buf, popup, fmt::format("Settings · {}", settings_row_label(s.overview_row)), theme);
    if (inner.empty()) return;
    const SettingsQuestion q = settings_question(s, s.overview_row);
    std::vector<Line> lines{Line{{coloured_span(std::string(q.question), theme.text_muted)}}, Line{}};
    // The marked option comes from the current values, so a change made while the popup is open
    // shows at the next draw.
    for (std::size_t i = 0; i < q.choices.size(); ++i) lines.push_back(radio_option_line(q.choices[i], i == q.chosen, theme));
    lines.emplace_back();
    lines.push_back(key_hints({{" space/↑↓ ", "choose   "}, {"⏎ ", "save   "}, {"esc ", "revert"}}, theme));
    draw_lines(buf, inner, std::move(lines), true);
}

// Lists what each expert field means and its key, without its value. Two header rows and one hint
// row are fixed, which is why fewer than 3 inner rows draw nothing but the panel.
void draw_expert_page(qorva_term::Buffer& buf, Rect body, const ConfigSurface& s, const Theme& theme) {
    const Rect inner = panel_block(buf, body, "Settings · Expert", theme);
    if (inner.height < 3) return;
    const Rect header{inner.x, inner.y, inner.width, 2};
    // An inner height of 20 leaves 17 rows for the list, from row 2 to row 18, with the hints on
    // row 19. The check above keeps the subtraction from wrapping.
    const Rect list{inner.x, static_cast<std::uint16_t>(inner.y + 2), inner.width, static_cast<std::uint16_t>(inner.height - 3)};
    const Rect hints{inner.x, static_cast<std::uint16_t>(inner.bottom() - 1), inner.width, 1};
    draw_lines(buf, header,
               {Line{{coloured_span("Provider tuning · 19 fields — each shown in plain language.", theme.text_muted)}},
                Line{{coloured_span("These rarely need changing; defaults are correct per provider.", theme.text_faint)}}},
               false);
    std::vector<Line> lines;
    const auto& fields = expert_fields();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // Testing index 0 first gives the opening group its heading and avoids reading the entry
        // before the first. Later groups also get a blank line above them.
        if (i == 0 || fields[i].group != fields[i - 1].group) {
            if (i > 0) lines.emplace_back();
            lines.push_back(Line{{coloured_span(std::string(fields[i].group), theme.text_muted, true)}});
        }
        // The cursor counts fields, not screen rows: each field takes two lines, and headings and
        // blank lines come in between.
        const bool at = i == s.expert_row;
        lines.push_back(Line{{coloured_span(at ? "▸ " : "  ", theme.accent),
                              coloured_span(std::string(fields[i].description), at ? theme.accent : theme.text, at)}});
        lines.push_back(Line{{coloured_span("    " + std::string(fields[i].key), theme.text_faint)}});
    }
    draw_lines(buf, list, std::move(lines), true);
    draw_lines(buf, hints, {key_hints({{" ↑↓ ", "move   "}, {"esc ", "back to settings"}}, theme)}, false);
}

} // namespace qorva_cli::tui
