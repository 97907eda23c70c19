#pragma once
// The "?" key help: the bindings of the surface it opens over, then the global bindings the
// surface does not take for itself, in a centred box. Any key closes it.
//
//     auto help = std::make_unique<KeyHelpOverlay>(SurfaceKind::Plan);   // entries built here
//     draw_key_help(*help, buf, area, theme);

#include <qorva_cli/tui/keys/key_actions.hpp>
#include <qorva_cli/tui/surfaces/surface.hpp>

#include <vector>

namespace qorva_cli::tui {

/// The help entries for `surface`: its own rows, then each global row whose key it does not use.
[[nodiscard]] std::vector<KeyBindingLabel> key_help_entries(SurfaceKind surface);

class KeyHelpOverlay final : public Surface {
public:
    explicit KeyHelpOverlay(SurfaceKind surface) : entries(key_help_entries(surface)), surface(surface) {}
    [[nodiscard]] SurfaceKind kind() const override { return surface; }
    void draw(qorva_term::Frame& frame, qorva_term::Rect area, App& app, const Theme& theme) override;
    [[nodiscard]] SurfaceOutcome handle_key(const qorva_term::Key&, App&) override { return outcome::CloseOverlay{}; }

    std::vector<KeyBindingLabel> entries;
    SurfaceKind surface;
};

void draw_key_help(const KeyHelpOverlay& help, qorva_term::Buffer& buf, qorva_term::Rect area, const Theme& theme);

} // namespace qorva_cli::tui
