/*
 * Builds the colour themes and decides how their colours are expressed. A theme starts from one
 * table of 18 rows; make picks the light or dark half and then true colour or a palette index,
 * according to what the environment says about the terminal. build_theme chooses between the two
 * themes, asking about the terminal's background only in Auto mode. The slot order ties the table,
 * from_slots and Theme::slots together, and palette_hash depends on it too.
 */
#include <qorva_cli/tui/render/theme.hpp>

#include <qorva_base/siphash.hpp>
#include <qorva_cli/terminal_output.hpp>
#include <qorva_cli/tui/background.hpp>

#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>


namespace qorva_cli::tui {

namespace {

// One colour slot for both themes, each as an RGB triple and as the palette index used when the
// terminal lacks true colour.
struct Row {
    std::uint8_t light_rgb[3];
    std::uint8_t light_index;
    std::uint8_t dark_rgb[3];
    std::uint8_t dark_index;
};

// accent … blue, in slot order. The light theme's accent, faint text and status colours are
// darker than the dark theme's: on the background, on panels and on raised panels the accent
// and the status colours reach a contrast of 4.5:1, as body text does, and faint text 3:1.
constexpr Row kRows[18] = {
    {{176, 64, 16}, 94, {255, 107, 53}, 202},   {{255, 130, 85}, 209, {255, 130, 85}, 209},
    {{204, 85, 41}, 166, {204, 85, 41}, 166},     {{255, 179, 153}, 216, {255, 179, 153}, 216},
    {{250, 250, 250}, 231, {13, 13, 13}, 16},     {{240, 240, 240}, 255, {20, 20, 20}, 233},
    {{232, 232, 232}, 254, {26, 26, 26}, 234},    {{224, 224, 224}, 253, {38, 38, 38}, 235},
    {{204, 204, 204}, 252, {51, 51, 51}, 236},    {{26, 26, 26}, 234, {240, 240, 240}, 255},
    {{85, 85, 85}, 240, {170, 170, 170}, 248},    {{128, 128, 128}, 244, {119, 119, 119}, 243},
    {{88, 88, 88}, 240, {200, 200, 200}, 251},    {{0, 115, 74}, 22, {52, 211, 153}, 79},
    {{135, 95, 0}, 94, {251, 191, 36}, 220},      {{185, 28, 28}, 124, {248, 113, 113}, 210},
    {{22, 122, 130}, 30, {108, 201, 208}, 80},    {{42, 82, 199}, 26, {122, 162, 247}, 111},
};

// Fills Theme by position, so its order must match both kRows and Theme::slots; swapping two
// entries in one place would give colours to the wrong roles.
Theme from_slots(const std::array<Colour, 18>& s) {
    return Theme{s[0], s[1], s[2],  s[3],  s[4],  s[5],  s[6],  s[7],  s[8],
                 s[9], s[10], s[11], s[12], s[13], s[14], s[15], s[16], s[17]};
}

Theme make(bool light, const qorva_base::Environment& env, ColourOption option) {
    std::array<Colour, 18> slots{};
    // With colour off, the slots stay value-initialised and the table is not consulted.
    if (colour_turned_off(option == ColourOption::Off, env)) return from_slots(slots);
    const bool rgb = supports_truecolor(env);
    for (std::size_t i = 0; i < 18; ++i) {
        const Row& r = kRows[i];
        const auto& c = light ? r.light_rgb : r.dark_rgb;
        // For the light accent, slot 0, this gives rgb(176, 64, 16) with true colour and index 94
        // without it.
        slots[i] = rgb ? Colour::rgb(c[0], c[1], c[2]) : Colour::indexed(light ? r.light_index : r.dark_index);
    }
    return from_slots(slots);
}

/// The variable as valid UTF-8 (bad bytes replaced), when set.
std::optional<std::string> text_of(const qorva_base::Environment& env, std::string_view name) {
    auto v = env.get(name);
    if (!v) return std::nullopt;
    return qorva_base::to_utf8_lossy(*v);
}

} // namespace

std::string_view theme_mode_name(ThemeMode mode) {
    switch (mode) {
        case ThemeMode::Light: return "light";
        case ThemeMode::Dark: return "dark";
        case ThemeMode::Auto: return "auto";
    }
    // Reached only by a value outside the enumerators, which is then named like Auto.
    return "auto";
}

std::array<Colour, 18> Theme::slots() const {
    return {accent, accent_bright, accent_dim, accent_soft, bg,      surface, surface_raised, border, border_strong,
            text,   text_muted,    text_faint, text_secondary, success, warning, error,         teal,   blue};
}

// Tries three variables in turn. An unrecognised COLORTERM or TERM_PROGRAM does not settle the
// matter but falls through to the next, and only TERM can answer no by its value. COLORTERM must
// match whole, TERM_PROGRAM need only contain a known name, and TERM must end in "-direct" in
// exactly that case.
bool supports_truecolor(const qorva_base::Environment& env) {
    if (auto v = text_of(env, "COLORTERM")) {
        const std::string lower = qorva_base::to_lowercase(*v);
        if (lower == "24bit" || lower == "truecolor") return true;
    }
    if (auto v = text_of(env, "TERM_PROGRAM")) {
        const std::string lower = qorva_base::to_lowercase(*v);
        for (std::string_view known : {"iterm.app", "wezterm", "ghostty", "alacritty", "kitty"})
            if (lower.find(known) != std::string::npos) return true;
    }
    if (auto v = text_of(env, "TERM")) return v->ends_with("-direct");
    return false;
}

Theme light_theme(const qorva_base::Environment& env, ColourOption option) { return make(true, env, option); }
Theme dark_theme(const qorva_base::Environment& env, ColourOption option) { return make(false, env, option); }

Theme build_theme(ThemeMode mode, const qorva_base::Environment& env, ColourOption option) {
    if (mode == ThemeMode::Light) return light_theme(env, option);
    if (mode == ThemeMode::Dark) return dark_theme(env, option);
    return terminal_prefers_light_background(env) ? light_theme(env, option) : dark_theme(env, option);
}

// Feeds the slots to the caller's hasher in slot order, so themes with equal colours add equal
// bytes. The kind goes first because it tells how many bytes follow: one for an index, three for
// RGB, none otherwise. An RGB slot thus adds 8 + 3 = 11 bytes.
void palette_hash(const Theme& theme, qorva_base::SipHasher<1, 3>& hasher) {
    for (const Colour& c : theme.slots()) {
        hasher.write_u64_le(static_cast<std::uint64_t>(c.kind));
        if (c.kind == Colour::Kind::Indexed) hasher.write_u8(c.index);
        if (c.kind == Colour::Kind::Rgb) {
            hasher.write_u8(c.r);
            hasher.write_u8(c.g);
            hasher.write_u8(c.b);
        }
    }
}

} // namespace qorva_cli::tui
