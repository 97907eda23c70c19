#pragma once
// Colours, modifiers and styles of cells.
//
//     Style s = Style{}.fg(Color::indexed(2)).add(Modifier::Bold);
//     Style over = base.patch(s);   // s's set fields win, modifiers are added

#include <cstdint>
#include <optional>

namespace qorva_term {

/// A terminal colour: the terminal's default, one of the 256 indexed colours (0..15 the named
/// ones), or 24-bit RGB.
struct Color {
    enum class Kind : std::uint8_t { Reset, Indexed, Rgb };
    Kind kind = Kind::Reset;
    std::uint8_t index = 0;
    std::uint8_t r = 0, g = 0, b = 0;

    [[nodiscard]] static constexpr Color reset() { return {}; }
    [[nodiscard]] static constexpr Color indexed(std::uint8_t i) {
        return {Kind::Indexed, i, 0, 0, 0};
    }
    [[nodiscard]] static constexpr Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        return {Kind::Rgb, 0, r, g, b};
    }
    friend constexpr bool operator==(const Color&, const Color&) = default;
};

/// Text attributes, a bit set.
enum class Modifier : std::uint16_t {
    None = 0,
    Bold = 1,
    Dim = 2,
    Italic = 4,
    Underlined = 8,
    Reversed = 16,
    CrossedOut = 32,
};
[[nodiscard]] constexpr Modifier operator|(Modifier a, Modifier b) {
    return static_cast<Modifier>(static_cast<std::uint16_t>(a) | static_cast<std::uint16_t>(b));
}
[[nodiscard]] constexpr bool has(Modifier set, Modifier m) {
    return (static_cast<std::uint16_t>(set) & static_cast<std::uint16_t>(m)) != 0;
}

/// A style to lay over cells: unset fields keep what the cell has.
struct Style {
    std::optional<Color> foreground;
    std::optional<Color> background;
    std::optional<Color> underline_color;
    Modifier modifiers = Modifier::None;

    [[nodiscard]] Style fg(Color c) const {
        Style s = *this;
        s.foreground = c;
        return s;
    }
    [[nodiscard]] Style bg(Color c) const {
        Style s = *this;
        s.background = c;
        return s;
    }
    [[nodiscard]] Style underline(Color c) const {
        Style s = *this;
        s.underline_color = c;
        return s;
    }
    [[nodiscard]] Style add(Modifier m) const {
        Style s = *this;
        s.modifiers = s.modifiers | m;
        return s;
    }
    /// This style with `over`'s set fields laid on top.
    [[nodiscard]] Style patch(const Style& over) const {
        Style s = *this;
        if (over.foreground) s.foreground = over.foreground;
        if (over.background) s.background = over.background;
        if (over.underline_color) s.underline_color = over.underline_color;
        s.modifiers = s.modifiers | over.modifiers;
        return s;
    }
    friend bool operator==(const Style&, const Style&) = default;
};

} // namespace qorva_term
