#pragma once
// The workspace: the transcript of the conversation above, the composer below, with input
// history, @-reference completion, queued messages, answers to pending approvals and questions
// in place, an activity rail and the agents strip.
//
// Keys while a call awaits approval: Enter / y approve once, a always (the prefix editor for
// shell calls), n / Esc decline, A / N answer this and every other waiting call over the next
// ticks, Ctrl+F shows the details; a question takes Up / Down (k / j), Enter and Esc. Otherwise
// Enter sends the composer's text (queued while a turn streams; slash lines run at once), Up /
// Down step through the sent inputs on an empty composer, PageUp / PageDown / Home / End and the
// wheel scroll, Ctrl+E folds tool output, Ctrl+B the rail, Ctrl+R the newest reasoning, Tab
// walks the reasoning blocks, Ctrl+D on an empty composer quits, Alt+A or Ctrl+] opens the
// agent list.
//
//     WorkspaceSurface w;
//     set_composer_text(w, "hello");          // text, cursor at the end, line count kept
//     auto out = w.handle_key(enter, app);    // outcome::Submit{"hello"}

#include <qorva_cli/tui/render/agents_strip.hpp>
#include <qorva_cli/tui/surfaces/prompt_sight.hpp>
#include <qorva_cli/tui/surfaces/surface.hpp>
#include <qorva_cli/tui/surfaces/workspace/completion.hpp>
#include <qorva_cli/tui/surfaces/workspace/transcript_view.hpp>

#include <qorva_term/widgets/widgets.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qorva_cli::tui {

struct CompletionPopup {
    std::string token;
    std::vector<CompletionItem> items;
    std::size_t selected = 0;
};

struct PrefixEditor {
    std::string call_id;
    qorva_term::TextInput input;
};

class WorkspaceSurface final : public Surface {
public:
    [[nodiscard]] SurfaceKind kind() const override { return SurfaceKind::Workspace; }
    void draw(qorva_term::Frame& frame, qorva_term::Rect area, App& app, const Theme& theme) override;
    [[nodiscard]] SurfaceOutcome handle_key(const qorva_term::Key& key, App& app) override;
    void handle_paste(std::string text, App& app) override;
    [[nodiscard]] SurfaceOutcome handle_mouse(const qorva_term::Mouse& mouse, App& app) override;
    [[nodiscard]] SurfaceOutcome on_tick(App& app) override;
    void restore_offset(std::uint16_t offset) override {
        scroll_offset = offset;
        pinned = offset != 0;
    }
    [[nodiscard]] bool captures_tab(const App& app) const override;
    [[nodiscard]] bool captures_help_key(const App&) const override { return true; }
    /// Back on screen: a prompt counts as shown only once it is drawn again.
    void on_enter(App&) override { prompt_sight.forget(); }
    void on_covered() override { prompt_sight.forget(); }
    /// Records what the drawing of this frame showed: `call_id` for the pending prompt when it
    /// was on screen, none otherwise.
    void note_prompt_drawn(const App& app, const std::optional<std::string>& call_id);
    /// Whether the prompt of `card` has been on screen, without a break, for the settle time.
    [[nodiscard]] bool prompt_seen(const ToolCard& card, const App& app) const;

    [[nodiscard]] const qorva_term::TextInput& composer() const { return m_composer; }
    [[nodiscard]] qorva_term::TextInput& composer() { return m_composer; }

    std::uint16_t composer_lines = 1;
    std::optional<CompletionPopup> completion;
    std::optional<std::string> current_approval_id;
    /// The call whose approval prompt waits and when it first did: keys that arrive sooner than
    /// `prompt_settle_time` after that were typed for something else and are dropped.
    std::optional<std::pair<std::string, Instant>> prompt_shown;
    /// The call whose prompt the last drawing showed (its head, the line its answer is about and
    /// its key hint on screen, nothing over them) and since when. A key that approves or chooses
    /// answers only a prompt shown for `prompt_settle_time`: one never drawn, drawn too small,
    /// scrolled away or covered takes none.
    PromptSight prompt_sight;
    /// What the transcript view did with the pending prompt in the frame being drawn.
    std::optional<PromptView> prompt_view;
    /// The rows of the pending prompt drawn so far (a command is approved once all were).
    PromptRowsSeen prompt_rows_seen;
    static constexpr std::chrono::milliseconds prompt_settle_time = PromptSight::settle_time;
    std::optional<PrefixEditor> prefix_editor;
    std::size_t question_selection = 0;
    std::optional<qorva_term::Rect> jump_button;
    std::uint16_t scroll_offset = 0;
    std::uint16_t viewport_height = 0;
    std::uint16_t content_height = 0;
    bool approval_details = false;
    bool pinned = false;
    bool no_model_nudge = false;
    /// The last paste went past the composer's limit: the composer says so, with how much of the
    /// paste was kept and how much dropped (bytes), until the next key.
    bool paste_clipped = false;
    std::size_t paste_kept_bytes = 0;
    std::size_t paste_dropped_bytes = 0;
    /// What the user chose for every pending call at once (A or N), until the calls run out.
    enum class BatchDecision : std::uint8_t { ApproveAll, DeclineAll, None };
    BatchDecision batch_decision = BatchDecision::None;
    qorva_config::ApprovalMode last_drawn_mode = qorva_config::ApprovalMode::Default;
    std::uint8_t mode_flash = 0;
    AgentsStripState strip_state;
    /// The frame whose strip visibility `strip_shown` holds (0: none yet).
    std::uint64_t strip_frame_tick = 0;
    bool strip_shown = false;
    TranscriptCache transcript_cache;
    /// Where @-references are listed from; empty: the process's working directory.
    std::filesystem::path working_directory;

private:
    SurfaceOutcome answer_pending(const qorva_term::Key& key, App& app, const ToolCard& card);
    /// Notes `card`'s prompt as shown (at the first call for it); whether it has been shown for
    /// at least `prompt_settle_time`.
    bool prompt_settled(const ToolCard& card, const App& app);
    /// PageUp / PageDown / Home / End while a prompt waits: the view scrolls (true); other keys
    /// are not taken (false).
    bool scroll_prompt(const qorva_term::Key& key);
    SurfaceOutcome composer_key(const qorva_term::Key& key, App& app);
    void refresh_completion();
    void scroll_up(std::uint16_t lines);
    void scroll_down(std::uint16_t lines);
    [[nodiscard]] std::optional<std::uint16_t> top_limit() const;

    qorva_term::TextInput m_composer;
};

/// Sets `composer_lines` from the composer's text.
void recount_composer_lines(WorkspaceSurface& workspace);
/// Replaces the composer's text (cursor at its end) and recounts its lines.
void set_composer_text(WorkspaceSurface& workspace, std::string text);

/// The answers a question card offers: its input's "choices" (else "options") of the first
/// question, each a string or the "label", "header" or "value" of an object, trimmed; blanks
/// and other kinds give none.
[[nodiscard]] std::vector<std::string> question_choices(std::string_view input_json);

/// The workspace's drawing: transcript, activity rail, agents strip, composer box and popup.
void draw_workspace(WorkspaceSurface& workspace, qorva_term::Frame& frame, qorva_term::Rect area, App& app,
                    const Theme& theme);

} // namespace qorva_cli::tui
