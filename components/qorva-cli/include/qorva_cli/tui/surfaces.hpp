#pragma once
// The surface dispatcher of the terminal UI, in its plain first form: one workspace view (the
// transcript with a role label per entry, a line per tool card, the permission prompt of the
// card waiting for approval, the activity line and the composer), the keys that drive it and
// the slash lines that reach the engine bridge by their command word.
//
//     qorva_cli::tui::Surfaces surfaces(bridge);            // bridge may be null
//     surfaces.handle_key(key, app);                        // keys after the global Ctrl+C rule
//     terminal.draw([&](auto& f) { surfaces.draw(f, app); });
//
// Keys: Enter sends the composer's text (queued while a turn runs), Esc cancels the running
// turn, y / a / n answer the first card that waits for approval, PageUp / PageDown and the
// mouse wheel scroll, F4 switches mouse reporting, Up / Down step through the sent inputs.

#include <qorva_cli/tui/app.hpp>
#include <qorva_cli/tui/engine_bridge.hpp>

#include <qorva_term/buffer/terminal.hpp>
#include <qorva_term/input/event.hpp>
#include <qorva_term/widgets/widgets.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qorva_cli::tui {

class Surfaces {
public:
    explicit Surfaces(std::shared_ptr<EngineBridge> bridge = nullptr) : m_bridge(std::move(bridge)) {}

    void handle_key(const qorva_term::Key& key, App& app);
    void handle_paste(std::string_view text, App& app);
    void handle_mouse(const qorva_term::Mouse& mouse, App& app);
    void on_tick(App& app);
    /// Runs a slash line; true when it ends the application.
    bool run_slash_command(std::string_view line, App& app);
    void draw(qorva_term::Frame& frame, App& app);

    /// Sends `text` as the user's message (or queues it while a turn runs).
    void queue_or_send_message(std::string text, App& app);

    [[nodiscard]] EngineBridge* bridge() const { return m_bridge.get(); }
    [[nodiscard]] const qorva_term::TextInput& composer() const { return m_composer; }
    /// Writes terminal mode bytes (mouse reporting on and off); unset in tests.
    std::function<void(std::string_view)> write_terminal;

private:
    bool busy(const App& app) const;
    ToolCard* pending_card(App& app);
    bool answer_approval(const qorva_term::Key& key, App& app);
    void run_mcp_command(const std::vector<std::string_view>& words, App& app);

    std::shared_ptr<EngineBridge> m_bridge;
    qorva_term::TextInput m_composer;
    std::uint64_t m_submissions = 0;
    /// Rows scrolled up from the bottom of the transcript; 0 follows the newest line.
    std::uint32_t m_scroll_back = 0;
    std::uint32_t m_viewport = 1;
};

/// Records `text`, shows it as a User entry and submits it as turn "tui-<n>".
void submit_input(App& app, std::string text, EngineBridge* bridge, std::uint64_t& submissions);

/// The transcript as plain styled lines at `width` columns (before wrapping).
[[nodiscard]] std::vector<qorva_term::Line> transcript_lines(const App& app, std::uint16_t width);

} // namespace qorva_cli::tui
