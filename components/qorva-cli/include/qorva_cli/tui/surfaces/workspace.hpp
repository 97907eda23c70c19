#pragma once
// The workspace in its plain form: the transcript (answers as Markdown, reasoning folded into
// thinking blocks, a line per tool card with its result view, the permission card of the first
// call awaiting approval), the sub-agents strip, the activity line and the composer.
//
// Keys while a call awaits approval: Enter / y approve once, a always (the prefix editor for
// shell calls), n / Esc deny, A / N answer this and every other waiting call, ctrl+f expands
// the previews; a question takes Up / Down / Enter / Esc. Otherwise Enter sends the composer's
// text (queued while a turn runs; slash lines run as commands), Up / Down step through the sent
// inputs, PageUp / PageDown scroll, Ctrl+E folds the tool cards, Ctrl+D on an empty composer
// quits, Alt+A or Ctrl+] opens the agent list.

#include <qorva_cli/tui/permission/components.hpp>
#include <qorva_cli/tui/render/agents_strip.hpp>
#include <qorva_cli/tui/surfaces/surface.hpp>

#include <qorva_term/widgets/widgets.hpp>

#include <optional>
#include <string>
#include <vector>

namespace qorva_cli::tui {

class WorkspaceSurface final : public Surface {
public:
    [[nodiscard]] SurfaceKind kind() const override { return SurfaceKind::Workspace; }
    void draw(qorva_term::Frame& frame, qorva_term::Rect area, App& app, const Theme& theme) override;
    [[nodiscard]] SurfaceOutcome handle_key(const qorva_term::Key& key, App& app) override;
    void handle_paste(std::string text, App& app) override;
    [[nodiscard]] SurfaceOutcome handle_mouse(const qorva_term::Mouse& mouse, App& app) override;
    [[nodiscard]] SurfaceOutcome on_tick(App& app) override;
    void restore_offset(std::uint16_t offset) override { m_scroll_back = offset; }
    [[nodiscard]] bool captures_help_key(const App&) const override { return true; }

    [[nodiscard]] const qorva_term::TextInput& composer() const { return m_composer; }
    [[nodiscard]] const std::optional<std::string>& prefix_editor_call() const { return m_prefix_call; }

private:
    SurfaceOutcome answer_key(const qorva_term::Key& key, App& app, ToolCard& card);

    qorva_term::TextInput m_composer;
    qorva_term::TextInput m_prefix;
    std::optional<std::string> m_prefix_call;
    std::size_t m_selected = 0;
    bool m_expanded = false;
    enum class Batch : std::uint8_t { None, Approve, Deny } m_batch = Batch::None;
    std::optional<std::string> m_first_waiting;
    std::uint32_t m_scroll_back = 0;
    std::uint32_t m_viewport = 1;
    AgentsStripState m_strip;
};

/// The transcript as styled lines at `width` columns (before wrapping).
[[nodiscard]] std::vector<qorva_term::Line> transcript_lines(const App& app, std::uint16_t width, const Theme& theme,
                                                             const PromptContext* prompt);

} // namespace qorva_cli::tui
