#pragma once
// The terminal UI's colours: eighteen named slots in a fixed order, for a light or a dark
// terminal, written as 24-bit RGB when the terminal takes it, else as 256-colour indexes, and as
// the terminal's default colour everywhere under NO_COLOR.
//
//     qorva_cli::tui::Theme theme = qorva_cli::tui::build_theme(ThemeMode::Auto);
//     Style s = Style{}.fg(theme.accent);
//
// Every build reads NO_COLOR, COLORTERM, TERM_PROGRAM and TERM afresh (and COLORFGBG for Auto);
// a built theme does not follow later changes of the environment. `--no-color` reaches a build
// as `ColourOption::Off` and gives the colourless theme NO_COLOR gives, by the same test as the
// line prompt's (`colour_turned_off`).

#include <qorva_base/env.hpp>
#include <qorva_term/buffer/style.hpp>

#include <array>
#include <cstdint>
#include <string_view>

namespace qorva_base {
template <int C, int F>
class SipHasher;
}

namespace qorva_cli::tui {

using Colour = qorva_term::Color;

enum class ThemeMode : std::uint8_t { Light = 0, Dark = 1, Auto = 2 };

/// Whether the command line turned colour off (`--no-color`).
enum class ColourOption : std::uint8_t { FromEnvironment = 0, Off = 1 };

/// "light", "dark", "auto".
[[nodiscard]] std::string_view theme_mode_name(ThemeMode mode);

struct Theme {
    Colour accent;
    Colour accent_bright;
    Colour accent_dim;
    Colour accent_soft;
    Colour bg;
    Colour surface;
    Colour surface_raised;
    Colour border;
    Colour border_strong;
    Colour text;
    Colour text_muted;
    Colour text_faint;
    Colour text_secondary;
    Colour success;
    Colour warning;
    Colour error;
    Colour teal;
    Colour blue;

    /// The slots in storage order.
    [[nodiscard]] std::array<Colour, 18> slots() const;
    friend bool operator==(const Theme&, const Theme&) = default;
};

/// Whether the terminal takes 24-bit colours: COLORTERM "24bit"/"truecolor" (lower-cased), a
/// TERM_PROGRAM known to (iTerm, WezTerm, Ghostty, Alacritty, kitty), or a TERM ending "-direct".
[[nodiscard]] bool supports_truecolor(const qorva_base::Environment& env = qorva_base::process_environment());
/// The fixed themes; every slot the terminal's default colour when colour is turned off.
[[nodiscard]] Theme light_theme(const qorva_base::Environment& env = qorva_base::process_environment(),
                                ColourOption option = ColourOption::FromEnvironment);
[[nodiscard]] Theme dark_theme(const qorva_base::Environment& env = qorva_base::process_environment(),
                               ColourOption option = ColourOption::FromEnvironment);
/// Light, Dark, or for Auto the light theme exactly when the background looks light
/// (`terminal_prefers_light_background`).
[[nodiscard]] Theme build_theme(ThemeMode mode, const qorva_base::Environment& env = qorva_base::process_environment(),
                                ColourOption option = ColourOption::FromEnvironment);
/// Feeds the eighteen colours, in slot order, into `hasher`: each colour's kind as a 64-bit
/// value, then its index byte or its three RGB bytes.
void palette_hash(const Theme& theme, qorva_base::SipHasher<1, 3>& hasher);

} // namespace qorva_cli::tui
