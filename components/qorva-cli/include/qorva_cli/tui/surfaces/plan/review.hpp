#pragma once
// Plan review: the plan the agent proposed in plan mode, broken into numbered steps, with a side
// column of the paths it touches and its safety notes, and a card with the three choices:
// approve and run, keep planning, or discard.
//
//     PlanReview review;
//     review.on_enter(app);                              // copies app.pending_plan
//     review.handle_key(Key{KeyCode::Char, U'a'}, app);  // RunCommand{"/exit-plan-mode"}
//
// The proposal stays in `App::pending_plan` until it is approved (through the command runner) or
// discarded (here).
//
// Like every prompt, it approves only what was shown: Enter and "a" take effect once a frame has
// drawn the choices and the plan's last step (a plan longer than its panel: scrolled to its end
// with PageDown or End) and it has stayed on screen for the settle time (`PromptSight`). The plan
// scrolls with PageUp / PageDown and Home / End; where the choices or the plan cannot be drawn it
// shows "Enlarge the window to continue".

#include <qorva_cli/tui/surfaces/prompt_sight.hpp>
#include <qorva_cli/tui/surfaces/surface.hpp>
#include <qorva_cli/tui/text/mentions.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_cli::tui {

enum class PlanChoice : std::uint8_t { ApprovePlan = 0, KeepPlanning = 1, DiscardPlan = 2 };

class PlanReview final : public Surface {
public:
    [[nodiscard]] SurfaceKind kind() const override { return SurfaceKind::Plan; }
    void draw(qorva_term::Frame& frame, qorva_term::Rect area, App& app, const Theme& theme) override;
    [[nodiscard]] SurfaceOutcome handle_key(const qorva_term::Key& key, App& app) override;
    /// Loads the pending proposal, when there is one; otherwise keeps what it showed.
    void on_enter(App& app) override;
    void on_covered() override { sight.forget(); }

    /// The framed plan: title and counts, the intro folded to the inner width, the steps, from
    /// row `scroll` on (kept within the plan). Whether its last row was in view.
    bool draw_plan_body(qorva_term::Buffer& buf, qorva_term::Rect area, const Theme& theme);
    /// What the sight records the plan under: its title and steps.
    [[nodiscard]] std::string subject() const;
    /// The distinct paths of all steps, in byte order.
    [[nodiscard]] std::vector<std::string> scope_paths() const;
    [[nodiscard]] std::size_t file_count() const;

    std::string title;
    std::string intro;
    std::vector<PlanStep> steps;
    std::vector<std::string> notes;
    PlanChoice choice = PlanChoice::ApprovePlan;
    /// The first row of the plan in view, and the largest it may be (from the last drawing).
    std::uint16_t scroll = 0;
    std::uint16_t scroll_limit = 0;
    /// The rows of the plan panel in the last drawing: a page of PageUp / PageDown.
    std::uint16_t panel_rows = 0;
    /// Whether the plan and its choices were on screen, and since when.
    PromptSight sight;
};

/// `text` folded into lines of at most `width` bytes at white space (a longer word alone on its
/// line); one empty line when it holds no word.
[[nodiscard]] std::vector<std::string> fold_words(std::string_view text, std::size_t width);

} // namespace qorva_cli::tui
