#pragma once
// The program's key vocabulary: every binding with a dotted id, a description and the surface
// it belongs to (for the "?" help; the dispatcher and the surfaces act on the keys themselves),
// the labels the help shows ("Ctrl+A", "Shift+Tab"), and the key map of one-line text fields.
//
//     for (const KeyAction& a : qorva_cli::tui::register_key_actions()) ...
//     key_binding_label(Key{KeyCode::Char, U'a', 0, Control}, "x").label == "Ctrl+A"
//     auto edit = qorva_cli::tui::classify_key_event(event);   // nothing for Enter, Tab, …

#include <qorva_cli/tui/app.hpp>

#include <qorva_term/input/event.hpp>
#include <qorva_term/widgets/widgets.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qorva_cli::tui {

struct KeyAction {
    /// The surface's kind as a byte; 10 for a global binding.
    std::uint8_t surface = kNoSurface;
    std::string id;
    std::string description;
    qorva_term::Key key;
};

/// The 59 bindings, in their fixed order.
[[nodiscard]] std::vector<KeyAction> register_key_actions();

struct KeyBindingLabel {
    std::string label;
    std::string description;
    friend bool operator==(const KeyBindingLabel&, const KeyBindingLabel&) = default;
};

/// "Ctrl+", "Alt+", "Shift+" (in that order) and the key's name.
[[nodiscard]] KeyBindingLabel key_binding_label(const qorva_term::Key& key, std::string_view description);

/// An editing request for a one-line text field.
struct TextEditRequest {
    enum class Kind : std::uint8_t {
        Insert, Left, Right, WordLeft, WordRight, Start, End, DeleteBefore, DeleteAt, DeleteWordBefore,
        DeleteWordAfter, DeleteLine, DeleteToEnd, Yank,
    };
    Kind kind = Kind::Insert;
    char32_t ch = 0; ///< Insert
    friend bool operator==(const TextEditRequest&, const TextEditRequest&) = default;
};

/// The request a key press stands for in a text field; nothing for every other key or event.
[[nodiscard]] std::optional<TextEditRequest> classify_key_event(const qorva_term::InputEvent& event);
/// Carries out a request on a text input.
void apply_text_edit(qorva_term::TextInput& input, const TextEditRequest& request);

} // namespace qorva_cli::tui
