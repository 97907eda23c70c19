#pragma once
// Input events of the terminal: keys with modifiers, pasted text, mouse, focus, resize and the
// terminal's cursor position reports.

#include <cstdint>
#include <string>
#include <variant>

namespace qorva_term {

enum class KeyCode : std::uint8_t {
    Char, Enter, Tab, BackTab, Backspace, Esc, Up, Down, Left, Right,
    Home, End, PageUp, PageDown, Insert, Delete, F,
};

/// Modifier bits of a key or mouse event.
enum KeyModifiers : std::uint8_t { None = 0, Shift = 1, Alt = 2, Control = 4 };

struct Key {
    KeyCode code = KeyCode::Char;
    char32_t ch = 0;             ///< KeyCode::Char: the character
    std::uint8_t function = 0;   ///< KeyCode::F: 1..24
    std::uint8_t modifiers = 0;  ///< KeyModifiers bits
    friend bool operator==(const Key&, const Key&) = default;
};

struct Paste {
    std::string text;
    friend bool operator==(const Paste&, const Paste&) = default;
};

struct Resize {
    std::uint16_t columns = 0;
    std::uint16_t rows = 0;
    friend bool operator==(const Resize&, const Resize&) = default;
};

enum class MouseKind : std::uint8_t { Down, Up, Drag, Moved, ScrollUp, ScrollDown, ScrollLeft, ScrollRight };
enum class MouseButton : std::uint8_t { Left, Middle, Right, None };

struct Mouse {
    MouseKind kind = MouseKind::Down;
    MouseButton button = MouseButton::Left;
    std::uint16_t column = 0; ///< 0-based
    std::uint16_t row = 0;    ///< 0-based
    std::uint8_t modifiers = 0;
    friend bool operator==(const Mouse&, const Mouse&) = default;
};

struct FocusGained {
    friend bool operator==(const FocusGained&, const FocusGained&) = default;
};
struct FocusLost {
    friend bool operator==(const FocusLost&, const FocusLost&) = default;
};

/// The terminal's answer to a cursor position request (ESC [ 6 n): where its cursor stands.
struct CursorReport {
    std::uint16_t column = 0; ///< 0-based
    std::uint16_t row = 0;    ///< 0-based
    friend bool operator==(const CursorReport&, const CursorReport&) = default;
};

using InputEvent = std::variant<Key, Paste, Resize, Mouse, FocusGained, FocusLost, CursorReport>;

/// A printable description for test failures: "Key(Ctrl+c)", "Paste(\"..\")", ...
[[nodiscard]] std::string describe(const InputEvent& event);

} // namespace qorva_term
