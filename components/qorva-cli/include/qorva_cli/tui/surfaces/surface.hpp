#pragma once
// The surface interface: every full-screen screen of the terminal UI (and every overlay) draws
// itself into the body of the frame, answers keys, pastes, mouse events and a per-pass tick,
// and tells the dispatcher what should happen next by returning a `SurfaceOutcome`.
//
//     class Mine final : public Surface {
//         SurfaceKind kind() const override { return SurfaceKind::Plan; }
//         void draw(qorva_term::Frame& f, qorva_term::Rect area, App& app, const Theme& t) override;
//         SurfaceOutcome handle_key(const qorva_term::Key& key, App& app) override {
//             return key.code == qorva_term::KeyCode::Esc ? SurfaceOutcome{outcome::Back{}} : SurfaceOutcome{};
//         }
//     };
//
// A surface changes only its own state and the `App`; every effect beyond them (switching,
// overlays, sending input, approvals, the approval mode, quitting) is an outcome, applied in one
// place (`Surfaces::apply_outcome`).

#include <qorva_cli/tui/app.hpp>
#include <qorva_cli/tui/render/theme.hpp>

#include <qorva_protocol/approval.hpp>
#include <qorva_term/buffer/terminal.hpp>
#include <qorva_term/input/event.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qorva_cli::tui {

/// "Onboarding", "Workspace", "Sub-Agents", "Palette", "Plan", "Config", "Plugins",
/// "Diagnostics", "Agents", "Agent".
[[nodiscard]] std::string_view surface_title(SurfaceKind kind);

namespace outcome {
struct None {
    friend bool operator==(const None&, const None&) = default;
};
struct SwitchTo {
    SurfaceKind kind;
    friend bool operator==(const SwitchTo&, const SwitchTo&) = default;
};
struct OpenOverlay {
    SurfaceKind kind;
    friend bool operator==(const OpenOverlay&, const OpenOverlay&) = default;
};
struct CloseOverlay {
    friend bool operator==(const CloseOverlay&, const CloseOverlay&) = default;
};
/// Closes the overlay and hands the text to the active surface's `handle_paste`.
struct PasteToActive {
    std::string text;
    friend bool operator==(const PasteToActive&, const PasteToActive&) = default;
};
struct Submit {
    std::string text;
    friend bool operator==(const Submit&, const Submit&) = default;
};
/// The message to send when the running turn ends (one at most; a second replaces it).
struct Queue {
    std::string text;
    friend bool operator==(const Queue&, const Queue&) = default;
};
/// Closes the overlay and runs the line as a slash command.
struct RunCommand {
    std::string line;
    friend bool operator==(const RunCommand&, const RunCommand&) = default;
};
struct Approve {
    std::string call_id;
    std::optional<std::string> answer;
    qorva_protocol::ApprovalScope scope = qorva_protocol::ApprovalScope::once();
    friend bool operator==(const Approve&, const Approve&) = default;
};
struct Decline {
    std::string call_id;
    std::string reason;
    friend bool operator==(const Decline&, const Decline&) = default;
};
struct SetMode {
    qorva_config::ApprovalMode mode = qorva_config::ApprovalMode::Default;
    friend bool operator==(const SetMode&, const SetMode&) = default;
};
struct Quit {
    friend bool operator==(const Quit&, const Quit&) = default;
};
struct Back {
    friend bool operator==(const Back&, const Back&) = default;
};
} // namespace outcome

using SurfaceOutcome =
    std::variant<outcome::None, outcome::SwitchTo, outcome::OpenOverlay, outcome::CloseOverlay, outcome::PasteToActive,
                 outcome::Submit, outcome::Queue, outcome::RunCommand, outcome::Approve, outcome::Decline,
                 outcome::SetMode, outcome::Quit, outcome::Back>;

class Surface {
public:
    virtual ~Surface() = default;
    [[nodiscard]] virtual SurfaceKind kind() const = 0;
    virtual void draw(qorva_term::Frame& frame, qorva_term::Rect area, App& app, const Theme& theme) = 0;
    [[nodiscard]] virtual SurfaceOutcome handle_key(const qorva_term::Key& key, App& app) = 0;
    /// A bracketed paste; discarded unless the surface takes text.
    virtual void handle_paste(std::string text, App& app) {
        (void)text;
        (void)app;
    }
    [[nodiscard]] virtual SurfaceOutcome handle_mouse(const qorva_term::Mouse& mouse, App& app) {
        (void)mouse;
        (void)app;
        return outcome::None{};
    }
    /// Called each time the surface becomes the active one or opens as an overlay.
    virtual void on_enter(App& app) { (void)app; }
    /// Called after a frame in which an overlay was drawn over this surface.
    virtual void on_covered() {}
    [[nodiscard]] virtual SurfaceOutcome on_tick(App& app) {
        (void)app;
        return outcome::None{};
    }
    /// The scroll offset or selection saved on the back stack, when Back returns here.
    virtual void restore_offset(std::uint16_t offset) { (void)offset; }
    /// True while the surface uses Tab itself.
    [[nodiscard]] virtual bool captures_tab(const App& app) const {
        (void)app;
        return false;
    }
    /// True while the surface takes "?" as input.
    [[nodiscard]] virtual bool captures_help_key(const App& app) const {
        (void)app;
        return false;
    }
    /// True while digit keys are text for the surface even where they would switch surfaces
    /// (the settings surface's editors).
    [[nodiscard]] virtual bool captures_digits(const App& app) const {
        (void)app;
        return false;
    }
};

} // namespace qorva_cli::tui
