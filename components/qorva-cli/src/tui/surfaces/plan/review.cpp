/*
 * Shows a proposed plan for approval and turns the keys pressed on it into outcomes. Entering
 * copies the pending plan's title and parsed steps into the surface, and drawing and the approval
 * key both work from those copies. Each full draw also leaves behind the panel height and scroll
 * limit that the paging keys rely on, and tells the sight record whether the end of the plan was
 * in view. Approval asks that record about the same subject text, so a draw has to come before an
 * approval can pass.
 */
#include <algorithm>
#include <fmt/format.h>
#include <qorva_base/text.hpp>
#include <qorva_cli/tui/permission/components.hpp>
#include <qorva_cli/tui/surfaces/frame/frame.hpp>
#include <qorva_cli/tui/surfaces/plan/review.hpp>
#include <qorva_cli/tui/text/fill.hpp>
#include <qorva_cli/tui/text/panel.hpp>
#include <qorva_cli/tui/text/shared.hpp>
#include <qorva_cli/tui/text/wrap.hpp>
#include <qorva_term/layout/layout.hpp>
#include <qorva_term/widgets/widgets.hpp>

namespace qorva_cli::tui {

using qorva_term::Constraint;
using qorva_term::Direction;
using qorva_term::KeyCode;
using qorva_term::Line;
using qorva_term::Modifier;
using qorva_term::Rect;
using qorva_term::Span;
using qorva_term::Style;

namespace {

struct ChoiceText {
    const char* label;
    const char* key;
};
// The order here is tied to the numeric values of PlanChoice: draw highlights the row whose index
// equals the cast choice, and the arrow keys step through the values modulo three. Reordering the
// rows without the enum would highlight one choice and carry out another.
constexpr ChoiceText kChoices[] = {
    {"Approve & run — exit plan mode, execute the plan", "a"},
    {"Keep planning — tell Quorvel what to adjust", "r"},
    {"Discard — exit plan mode, write nothing", "esc"},
};

// Clearing the pending plan before leaving means a later on_enter finds nothing to load. Esc and
// Enter on the discard row both come through here.
SurfaceOutcome discard(App& app) {
    app.pending_plan.reset();
    return outcome::SwitchTo{SurfaceKind::Workspace};
}

/// The rows of the card: its top border, the question and one row per choice.
constexpr std::uint16_t kCardRows = 5;

} // namespace

// Fills each line greedily until the next word and its joining space would pass the width. With
// width 5, "aa bb cc" gives "aa bb" (2 + 1 + 2 = 5 still fits) and then "cc". Width is counted in
// bytes, so a multi-byte character uses up more than one. A word longer than the width is kept
// whole on a line of its own.
std::vector<std::string> fold_words(std::string_view text, std::size_t width) {
    std::vector<std::string> out;
    std::string line;
    for (const auto word : qorva_base::split_whitespace(text)) {
        // The empty check stops an overlong first word from pushing a blank line ahead of itself.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out.push_back(std::move(line));
            // A moved-from string holds an unspecified value, so it is cleared before more words
            // are appended.
            line.clear();
        }
        if (!line.empty()) line += ' ';
        line += word;
    }
    // Blank text still yields one empty line, so callers get at least one element.
    if (!line.empty() || out.empty()) out.push_back(std::move(line));
    return out;
}

void PlanReview::on_enter(App& app) {
    // Back on screen: the plan counts as shown only once it is drawn again.
    sight.forget();
    // The sight record is forgotten above this return, so re-entry resets it even when no plan is
    // pending.
    if (!app.pending_plan) return;
    scroll = 0;
    title = app.pending_plan->title;
    steps = plan_steps_from_text(app.pending_plan->body);
    intro = "The agent proposed the following plan before making changes.";
    notes = {"Plan mode is read-only — no files change until you approve."};
    choice = PlanChoice::ApprovePlan;
}

// Sorting comes first because std::unique drops only neighbouring duplicates. Steps listing [b, a]
// and [a] become a, a, b and then a, b.
std::vector<std::string> PlanReview::scope_paths() const {
    std::vector<std::string> paths;
    for (const auto& step : steps) paths.insert(paths.end(), step.items.begin(), step.items.end());
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

// Hands over one list per step, empty ones included, and leaves the merging of repeated files to
// the counter. The plan heading and the question on the card both use this number, so they agree.
std::size_t PlanReview::file_count() const {
    std::vector<std::vector<std::string>> lists;
    for (const auto& step : steps) lists.push_back(step.items);
    return count_distinct_texts(lists);
}

// Builds the identity under which the plan is recorded as shown: a title T with steps A and B
// gives "plan", T, A and B on separate lines. Both draw and the approval check must get it from
// here, since the record compares the whole string, and a changed title or step text starts the
// waiting time again.
std::string PlanReview::subject() const {
    std::string key = "plan\n" + title;
    for (const auto& step : steps) key += "\n" + step.text;
    return key;
}

SurfaceOutcome PlanReview::handle_key(const qorva_term::Key& key, App& app) {
    const auto at = static_cast<std::uint8_t>(choice);
    // The plan is approved only as it was shown: every step and the choices on screen long enough.
    const auto approve = [&]() -> SurfaceOutcome {
        // Until the record accepts the plan, the key does nothing and the plan stays pending, so
        // the user can simply press again later.
        if (!sight.seen(subject(), app)) return outcome::None{};
        return outcome::RunCommand{"/exit-plan-mode"};
    };
    // Paging moves one row less than the panel height, so a row carries over between pages: 20
    // rows move by 19. The lower bound of 1 keeps paging working when the last drawn panel had one
    // row or none.
    const auto page = static_cast<std::uint16_t>(std::max(1, panel_rows - 1));
    switch (key.code) {
        // Adding 2 modulo 3 steps back by one without going below zero: 1 becomes 0, and 0 wraps
        // round to 2.
        case KeyCode::Up: choice = static_cast<PlanChoice>((at + 2) % 3); return outcome::None{};
        case KeyCode::Down: choice = static_cast<PlanChoice>((at + 1) % 3); return outcome::None{};
        case KeyCode::PageUp: scroll = static_cast<std::uint16_t>(scroll > page ? scroll - page : 0); return outcome::None{};
        case KeyCode::PageDown:
            // The sum is taken as int and capped before it is narrowed, so it cannot wrap past 16
            // bits. The limit is the one computed by the last draw.
            scroll = static_cast<std::uint16_t>(std::min<int>(scroll + page, scroll_limit));
            return outcome::None{};
        case KeyCode::Home: scroll = 0; return outcome::None{};
        case KeyCode::End: scroll = scroll_limit; return outcome::None{};
        case KeyCode::Enter:
            if (choice == PlanChoice::ApprovePlan) return approve();
            if (choice == PlanChoice::DiscardPlan) return discard(app);
            return outcome::None{};
        case KeyCode::Esc: return discard(app);
        case KeyCode::Char:
            switch (key.ch) {
                case U'k': choice = static_cast<PlanChoice>((at + 2) % 3); return outcome::None{};
                case U'j': choice = static_cast<PlanChoice>((at + 1) % 3); return outcome::None{};
                case U'a':
                case U'A': return approve();
                default: return outcome::None{};
            }
        default: return outcome::None{};
    }
}

// Returns whether the last row of the plan is in view, and refreshes panel_rows, scroll_limit and
// scroll on the way. An empty panel returns false and leaves the scroll values as they were. The
// placeholder for a plan without steps returns true, so the caller must check the steps as well
// before recording anything.
bool PlanReview::draw_plan_body(qorva_term::Buffer& buf, Rect area, const Theme& theme) {
    const Rect inner = panel_block(buf, area, " Plan ", theme);
    panel_rows = inner.height;
    if (inner.empty()) return false;
    const Style base = Style{}.bg(theme.bg);
    if (steps.empty()) {
        scroll = scroll_limit = 0;
        draw_lines(buf, inner,
                   wrap_trimmed({Line{{Span{"No plan presented yet — waiting for the agent to enter plan mode.",
                                            Style{}.fg(theme.text_faint)}}}},
                                inner.width),
                   base);
        return true;
    }
    std::vector<Line> lines;
    lines.push_back(Line{{Span{title, Style{}.fg(theme.text).add(Modifier::Bold)}, Span{"  "},
                          Span{fmt::format("{} steps · {} files", steps.size(), file_count()), Style{}.fg(theme.text_faint)}}});
    lines.emplace_back();
    for (auto& folded : fold_words(intro, std::max<std::size_t>(inner.width, 1)))
        lines.push_back(Line{{Span{std::move(folded), Style{}.fg(theme.text_muted)}}});
    lines.emplace_back();
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const PlanStep& step = steps[i];
        lines.push_back(Line{{Span{fmt::format("{} ", i + 1), Style{}.fg(theme.accent).add(Modifier::Bold)},
                              Span{step.text, Style{}.fg(theme.text)}}});
        std::string files;
        for (const auto& f : step.items) files += (files.empty() ? "" : ", ") + f;
        lines.push_back(Line{{Span{"  "}, Span{fmt::format("{} · ", step.kind), Style{}.fg(theme.text_faint)},
                              Span{std::move(files), Style{}.fg(theme.accent_soft)}}});
    }
    // The plan is the model's text, approved as shown: a character that draws as nothing shows
    // as a mark.
    mark_unseen_characters(lines);
    // Scrolling counts wrapped rows, so the limit can only be worked out after wrapping to the
    // current width.
    auto rows = wrap_styled_lines(std::move(lines), inner.width);
    // With 50 rows in a panel of 20 the limit is 30. The size comparison keeps the unsigned
    // subtraction from wrapping when everything fits, and 65535 is the largest value the field can
    // hold.
    scroll_limit = static_cast<std::uint16_t>(std::min<std::size_t>(rows.size() > inner.height ? rows.size() - inner.height : 0, 65535));
    // A wider or taller window can lower the limit below the old offset. The clamp must come
    // before the erase, which would otherwise run past the end of the rows.
    scroll = std::min(scroll, scroll_limit);
    rows.erase(rows.begin(), rows.begin() + scroll);
    // Measured after the rows above the view are gone: of 50 rows, scroll 30 leaves 20, which fit
    // in a panel of 20, while scroll 29 leaves 21, which do not.
    const bool end_in_view = rows.size() <= inner.height;
    draw_lines(buf, inner, std::move(rows), base);
    return end_in_view;
}

void PlanReview::draw(qorva_term::Frame& frame, Rect area, App& app, const Theme& theme) {
    if (area.empty()) return;
    auto& buf = frame.buffer;
    // The subtraction is done in int, so heights below 2 clamp to 0 instead of wrapping. A height
    // of 6 gives 4 and fails the check below. A height of 7 gives the full 5 but still fails,
    // because the banner, three plan rows and the card need 9.
    const auto card_height = static_cast<std::uint16_t>(std::clamp<int>(area.height - 2, 0, 5));
    // The choices and at least a row of the plan, or nothing: a review that cannot show what
    // its keys would approve asks for room instead.
    if (card_height < kCardRows || area.height < 1 + 3 + kCardRows || area.width < 3) {
        // Recording no subject drops any earlier showing, so the waiting time starts over once the
        // window is large enough again.
        sight.note_drawn(app, std::nullopt);
        draw_enlarge_line(buf, area, theme);
        return;
    }
    const auto parts = qorva_term::split(area, Direction::Vertical,
                                         {Constraint::length(1), Constraint::min(0), Constraint::length(card_height)});
    draw_lines(buf, parts[0],
               {Line{{Span{" Plan mode ", Style{}.fg(theme.bg).bg(theme.accent).add(Modifier::Bold)}, Span{" "},
                      Span{"read-only — Quorvel writes nothing until you approve", Style{}.fg(theme.text_muted)},
                      Span{"  "}, Span{"(EnterPlanMode / ExitPlanMode)", Style{}.fg(theme.text_faint)}}}},
               Style{}.bg(theme.surface));

    // The side column appears only when its 34 columns fit beside the plan's minimum of 40, hence
    // 74. Below that its width is 0 and the scope and safety boxes are skipped.
    const std::uint16_t side = parts[1].width >= 74 ? 34 : 0;
    const auto columns =
        qorva_term::split(parts[1], Direction::Horizontal, {Constraint::min(40), Constraint::length(side)});
    const bool end_in_view = draw_plan_body(buf, columns[0], theme);
    if (columns[1].width > 0) {
        // The scope list keeps its four rows before the safety box takes its eight.
        const std::uint16_t h = columns[1].height;
        // A height of 20 gives safety 8 and scope 12, a height of 10 gives 6 and 4, and a height
        // of 3 gives 0 and 3. The inner minimum keeps the subtraction from going negative.
        const auto safety_rows = static_cast<std::uint16_t>(std::min<int>(8, h - std::min<int>(4, h)));
        const auto boxes = qorva_term::split(columns[1], Direction::Vertical,
                                             {Constraint::length(static_cast<std::uint16_t>(h - safety_rows)),
                                              Constraint::length(safety_rows)});
        const Style base = Style{}.bg(theme.bg);
        const Rect scope = panel_block(buf, boxes[0], " Plan scope ", theme);
        std::vector<Line> paths;
        for (const auto& path : scope_paths())
            paths.push_back(Line{{Span{"• ", Style{}.fg(theme.accent)}, Span{path, Style{}.fg(theme.text_muted)}}});
        if (paths.empty()) paths.push_back(Line{{Span{"—", Style{}.fg(theme.text_faint)}}});
        mark_unseen_characters(paths);
        if (!scope.empty()) draw_lines(buf, scope, std::move(paths), base);
        const Rect safety = panel_block(buf, boxes[1], " Safety ", theme);
        std::vector<Line> safe;
        for (const auto& note : notes)
            safe.push_back(Line{{Span{"✓ ", Style{}.fg(theme.success)}, Span{note, Style{}.fg(theme.text_muted)}}});
        if (safe.empty()) safe.push_back(Line{{Span{"no guarantees stated", Style{}.fg(theme.text_faint)}}});
        mark_unseen_characters(safe);
        if (!safety.empty()) draw_lines(buf, safety, wrap_trimmed(safe, safety.width), base);
    }

    const Rect card = parts[2];
    buf.set_style(card, Style{}.bg(theme.surface));
    const Style rule = Style{}.fg(theme.border_strong).bg(theme.surface);
    for (std::uint16_t x = card.x; x < card.right(); ++x) buf.set_string(x, card.y, "─", rule);
    // The rule takes the first of the card's five rows, leaving exactly four for the question and
    // three choices. The size check at the top guarantees that height, so subtracting 1 cannot
    // wrap.
    const Rect inside{card.x, static_cast<std::uint16_t>(card.y + 1), card.width, static_cast<std::uint16_t>(card.height - 1)};
    std::vector<Line> lines;
    lines.push_back(Line{{Span{fmt::format("This plan touches {} files. Proceed?", file_count()), Style{}.fg(theme.text_muted)}}});
    for (std::size_t i = 0; i < 3; ++i) {
        const bool on = static_cast<std::size_t>(choice) == i;
        const Style mark = Style{}.fg(on ? theme.accent : theme.text);
        lines.push_back(Line{{Span{on ? "▸ " : "  ", mark}, Span{kChoices[i].label, on ? mark.add(Modifier::Bold) : mark},
                              Span{"  "}, Span{fmt::format("[{}]", kChoices[i].key), Style{}.fg(theme.text_faint)}}});
    }
    draw_lines(buf, inside, std::move(lines), Style{}.bg(theme.surface));
    // What was approved must have been shown: the whole plan down to its last step, with the
    // choices below it.
    sight.note_drawn(app, end_in_view && !steps.empty() ? std::optional<std::string>(subject()) : std::nullopt);
}

} // namespace qorva_cli::tui
