#pragma once
// How the wizard draws each step: one card centred in the body, with the step's title on its
// top border, over the cleared body in the background colour.
//
//     qorva_cli::tui::draw_onboarding_step(wizard, frame, body, theme);
//
// Drawing changes nothing of the wizard but the cursor position it records for the focused
// field (`OnboardingSurface::cursor`), which it also gives the frame.

#include <qorva_cli/tui/render/theme.hpp>

#include <qorva_term/buffer/terminal.hpp>

#include <cstdint>

namespace qorva_cli::tui {

class OnboardingSurface;

/// Clears the body and draws the card of the wizard's step.
void draw_onboarding_step(OnboardingSurface& wizard, qorva_term::Frame& frame, qorva_term::Rect area,
                          const Theme& theme);

} // namespace qorva_cli::tui
