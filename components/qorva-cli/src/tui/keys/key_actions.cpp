/*
 * Holds the key binding table and the translation of key presses into text edits.
 * register_key_actions lists the bindings, and key_binding_label turns a key into the text shown
 * to the user. Separately, classify_key_event maps an input event to an edit request, which
 * apply_text_edit then carries out on a text input. The two halves do not consult each other, so
 * one chord can mean something in both: Ctrl+B toggles the rail in the workspace table and moves
 * the cursor left as an edit. Which meaning wins is up to the caller.
 */
#include <qorva_cli/tui/keys/key_actions.hpp>

#include <qorva_base/utf8.hpp>

#include <string_view>

namespace qorva_cli::tui {

using qorva_term::Key;
using qorva_term::KeyCode;
namespace km = qorva_term;

namespace {

// The fields are key code, character, function number and modifiers; a named key leaves the middle
// two at zero.
Key code(KeyCode c, std::uint8_t mods = 0) { return Key{c, 0, 0, mods}; }
// Control chords are written as the plain lowercase letter plus the modifier flag, so Ctrl+C is
// U'c' with Control and not a control character.
Key chr(char32_t c, std::uint8_t mods = 0) { return Key{KeyCode::Char, c, 0, mods}; }

// Rows store the surface as a raw byte so that kNoSurface fits in the same field. That value must
// differ from each SurfaceKind, or global and surface rows would mix.
constexpr std::uint8_t S(SurfaceKind k) { return static_cast<std::uint8_t>(k); }

} // namespace

// Builds a new table on each call. Row order is visible to the user, because the help overlay
// lists rows in the order given here. A key may recur across surfaces, and a surface row may reuse
// a global key, which hides the global row from that surface's help. Action ids are not unique
// either: agents.open has two keys, and quit appears both globally and for the workspace, so a
// lookup by id can find more than one row.
std::vector<KeyAction> register_key_actions() {
    using K = SurfaceKind;
    // Marks rows that belong to no single surface and act as the global bindings.
    const std::uint8_t G = kNoSurface;
    return {
        {G, "cancel", "cancel / close / go back", code(KeyCode::Esc)},
        {G, "next.surface", "next surface", code(KeyCode::Tab)},
        {G, "prev.surface", "previous surface", code(KeyCode::BackTab)},
        {G, "quit", "quit Quorvel", chr(U'c', km::Control)},
        {G, "help", "show this help", chr(U'?')},
        {S(K::Onboarding), "onboarding.prev", "previous option", code(KeyCode::Up)},
        {S(K::Onboarding), "onboarding.next", "next option", code(KeyCode::Down)},
        {S(K::Onboarding), "onboarding.choose", "choose option", code(KeyCode::Enter)},
        {S(K::Onboarding), "onboarding.ollama", "use Ollama", chr(U'o')},
        {S(K::Onboarding), "onboarding.skip", "skip — read-only mode", chr(U's')},
        {S(K::Workspace), "command", "slash commands", chr(U'/')},
        {S(K::Workspace), "mode.cycle", "cycle approval mode", code(KeyCode::BackTab)},
        {S(K::Workspace), "history.prev", "previous input", code(KeyCode::Up)},
        {S(K::Workspace), "rail.toggle", "show / hide rail", chr(U'b', km::Control)},
        {S(K::Workspace), "toolcard.toggle_compact", "expand / collapse tool cards", chr(U'e', km::Control)},
        {S(K::Workspace), "transcript.scroll-up", "scroll transcript up", code(KeyCode::PageUp)},
        {S(K::Workspace), "transcript.scroll-down", "scroll transcript down", code(KeyCode::PageDown)},
        {S(K::Workspace), "quit", "exit (empty composer only)", chr(U'd', km::Control)},
        {S(K::Workspace), "voice.toggle", "toggle voice capture", chr(U' ', km::Control)},
        {S(K::Workspace), "agents.open", "open agent list", chr(U'a', km::Alt)},
        {S(K::Workspace), "agents.open", "open agent list", chr(U']', km::Control)},
        {S(K::SubAgents), "subagent.expand", "expand a sub-agent's feed", code(KeyCode::Enter)},
        {S(K::SubAgents), "spawn.interrupt", "interrupt the spawn", code(KeyCode::Esc)},
        {S(K::Palette), "palette.up", "move up", code(KeyCode::Up)},
        {S(K::Palette), "palette.down", "move down", code(KeyCode::Down)},
        {S(K::Palette), "palette.run", "run command", code(KeyCode::Enter)},
        {S(K::Palette), "palette.fuzzy", "toggle fuzzy filter", code(KeyCode::Tab)},
        {S(K::Palette), "palette.close", "close palette", code(KeyCode::Esc)},
        {S(K::Plan), "plan.approve", "approve & run", chr(U'a')},
        {S(K::Plan), "plan.keep", "keep planning", chr(U'r')},
        {S(K::Plan), "plan.discard", "discard plan", code(KeyCode::Esc)},
        {S(K::Config), "config.up", "move up", code(KeyCode::Up)},
        {S(K::Config), "config.down", "move down", code(KeyCode::Down)},
        {S(K::Config), "config.open", "open setting", code(KeyCode::Enter)},
        {S(K::Config), "config.toggle", "toggle setting", chr(U' ')},
        {S(K::Config), "config.expert", "expert tuning", chr(U'x')},
        {S(K::Config), "config.save", "save & close", code(KeyCode::Esc)},
        {S(K::Plugins), "plugins.up", "move up", code(KeyCode::Up)},
        {S(K::Plugins), "plugins.down", "move down", code(KeyCode::Down)},
        {S(K::Plugins), "plugins.toggle", "install / remove", code(KeyCode::Enter)},
        {S(K::Plugins), "plugins.details", "plugin details", chr(U'i')},
        {S(K::Plugins), "plugins.close", "close plugins", code(KeyCode::Esc)},
        {S(K::Diagnostics), "diag.doctor", "doctor panel", chr(U'1')},
        {S(K::Diagnostics), "diag.cost", "cost panel", chr(U'2')},
        {S(K::Diagnostics), "diag.memory", "memory panel", chr(U'3')},
        {S(K::Diagnostics), "diag.refresh", "re-run checks", chr(U'r')},
        {S(K::Diagnostics), "diag.delete", "delete memory entry", chr(U'd')},
        {S(K::Agents), "agents.select_prev", "previous agent", code(KeyCode::Up)},
        {S(K::Agents), "agents.select_next", "next agent", code(KeyCode::Down)},
        {S(K::Agents), "agents.open_transcript", "open agent transcript", code(KeyCode::Enter)},
        {S(K::Agents), "agents.filter", "filter agents", chr(U'/')},
        {S(K::Agents), "agents.toggle_group", "collapse / expand group", chr(U' ')},
        {S(K::Agents), "agents.back", "back to workspace", code(KeyCode::Esc)},
        {S(K::Agent), "agent_transcript.scroll_up", "scroll up one line", code(KeyCode::Up)},
        {S(K::Agent), "agent_transcript.scroll_down", "scroll down one line", code(KeyCode::Down)},
        {S(K::Agent), "agent_transcript.page_up", "scroll up one page", code(KeyCode::PageUp)},
        {S(K::Agent), "agent_transcript.page_down", "scroll down one page", code(KeyCode::PageDown)},
        {S(K::Agent), "agent_transcript.jump_bottom", "jump to bottom", code(KeyCode::End)},
        {S(K::Agent), "agent_transcript.back", "back to agent list", code(KeyCode::Esc)},
    };
}

// Writes modifiers in the fixed order Ctrl, Alt, Shift and then the key name, so a given key
// always gets the same label. Modifier flags outside these three are not shown.
KeyBindingLabel key_binding_label(const Key& key, std::string_view description) {
    std::string label;
    // These two are kept because they also decide the letter case further down.
    const bool ctrl = (key.modifiers & km::Control) != 0, alt = (key.modifiers & km::Alt) != 0;
    if (ctrl) label += "Ctrl+";
    if (alt) label += "Alt+";
    if ((key.modifiers & km::Shift) != 0) label += "Shift+";
    switch (key.code) {
        case KeyCode::Backspace: label += "Backspace"; break;
        case KeyCode::Enter: label += "Enter"; break;
        case KeyCode::Left: label += "Left"; break;
        case KeyCode::Right: label += "Right"; break;
        case KeyCode::Up: label += "Up"; break;
        case KeyCode::Down: label += "Down"; break;
        case KeyCode::Home: label += "Home"; break;
        case KeyCode::End: label += "End"; break;
        case KeyCode::PageUp: label += "PageUp"; break;
        case KeyCode::PageDown: label += "PageDown"; break;
        case KeyCode::Tab: label += "Tab"; break;
        // The key code itself stands for Shift+Tab. The table binds it with no modifier flags, so
        // the Shift prefix above is not added a second time.
        case KeyCode::BackTab: label += "Shift+Tab"; break;
        case KeyCode::Delete: label += "Delete"; break;
        case KeyCode::Esc: label += "Esc"; break;
        case KeyCode::Insert: label += "Insert"; break;
        case KeyCode::F: label += "F" + std::to_string(key.function); break;
        case KeyCode::Char:
            // A literal space would be invisible in the label; with Control held this reads
            // Ctrl+Space.
            if (key.ch == U' ') {
                label += "Space";
            } else if ((ctrl || alt) && key.ch >= U'a' && key.ch <= U'z') {
                // Chords show capital letters by convention: U'b' is 1 past U'a', which gives 'B'
                // and the label Ctrl+B. Without Ctrl or Alt the letter keeps its case, since a
                // plain a and a shifted A are different keys to press.
                label += static_cast<char>(key.ch - U'a' + 'A');
            } else {
                // Covers punctuation and characters beyond ASCII, which may take several bytes:
                // Ctrl with U']' becomes "Ctrl+]".
                qorva_base::append_utf8(label, key.ch);
            }
            break;
    }
    return KeyBindingLabel{std::move(label), std::string(description)};
}

// Returns nothing for events that are not keys and for keys that edit no text, such as Enter, Tab
// or Up, leaving them for the caller to handle. Modifiers are compared as a whole value, so an
// extra flag defeats a match: Ctrl+Left moves by a word, while Ctrl+Shift+Left yields nothing.
std::optional<TextEditRequest> classify_key_event(const qorva_term::InputEvent& event) {
    using Kind = TextEditRequest::Kind;
    const Key* key = std::get_if<Key>(&event);
    if (key == nullptr) return std::nullopt;
    const std::uint8_t m = key->modifiers;
    const std::uint8_t none = 0, ctrl = km::Control, alt = km::Alt, shift = km::Shift;
    // For requests that carry no character; only Insert reads that field.
    auto req = [](Kind k) { return std::optional<TextEditRequest>(TextEditRequest{k, 0}); };
    switch (key->code) {
        case KeyCode::Backspace:
            if (m == none) return req(Kind::DeleteBefore);
            // Word deletion takes Alt with Backspace but Ctrl with Delete; the other pairings
            // yield nothing.
            if (m == alt) return req(Kind::DeleteWordBefore);
            return std::nullopt;
        case KeyCode::Delete:
            if (m == none) return req(Kind::DeleteAt);
            if (m == ctrl) return req(Kind::DeleteWordAfter);
            return std::nullopt;
        case KeyCode::Left:
            if (m == none) return req(Kind::Left);
            if (m == ctrl) return req(Kind::WordLeft);
            return std::nullopt;
        case KeyCode::Right:
            if (m == none) return req(Kind::Right);
            if (m == ctrl) return req(Kind::WordRight);
            return std::nullopt;
        case KeyCode::Home: return m == none ? req(Kind::Start) : std::nullopt;
        case KeyCode::End: return m == none ? req(Kind::End) : std::nullopt;
        case KeyCode::Char: {
            // Shift counts as typing because the character arrives as it should be inserted. Ctrl
            // and Alt together count too, since AltGr is commonly reported that way and is needed
            // to type characters such as @ on some keyboard layouts. Ctrl or Alt alone falls
            // through to the command letters.
            if (m == none || m == shift || m == (ctrl | alt)) return TextEditRequest{Kind::Insert, key->ch};
            // Readline-style control letters, matched in lowercase only. Each one listed is also
            // an editing command, so a binding table that reuses such a letter has to be consulted
            // first to take effect.
            if (m == ctrl) switch (key->ch) {
                    case U'a': return req(Kind::Start);
                    case U'b': return req(Kind::Left);
                    case U'e': return req(Kind::End);
                    case U'f': return req(Kind::Right);
                    // Many terminals send Ctrl+H for the Backspace key, so both delete the
                    // character before the cursor.
                    case U'h': return req(Kind::DeleteBefore);
                    case U'k': return req(Kind::DeleteToEnd);
                    case U'u': return req(Kind::DeleteLine);
                    case U'w': return req(Kind::DeleteWordBefore);
                    case U'y': return req(Kind::Yank);
                    default: return std::nullopt;
                }
            // Terminals send Alt or Meta with a letter as an ESC prefix, which reads as Alt:
            // these are the meta word keys. Alt-D takes the word before the cursor.
            if (m == alt) switch (key->ch) {
                    case U'b': return req(Kind::WordLeft);
                    case U'd': return req(Kind::DeleteWordBefore);
                    case U'f': return req(Kind::WordRight);
                    default: return std::nullopt;
                }
            return std::nullopt;
        }
        default: return std::nullopt;
    }
}

// Carries out a request on the input's current cursor and text. There is no default case: a new
// Kind needs its own case here, or the request silently does nothing.
void apply_text_edit(qorva_term::TextInput& input, const TextEditRequest& r) {
    using Kind = TextEditRequest::Kind;
    using Edit = qorva_term::TextInput::Edit;
    switch (r.kind) {
        case Kind::Insert: {
            std::string s;
            // The input takes UTF-8 text, so the code point is encoded first: U+00E9 becomes the
            // two bytes C3 A9.
            qorva_base::append_utf8(s, r.ch);
            input.insert(s);
            return;
        }
        case Kind::Left: input.apply(Edit::Left); return;
        case Kind::Right: input.apply(Edit::Right); return;
        case Kind::WordLeft: input.apply(Edit::WordLeft); return;
        case Kind::WordRight: input.apply(Edit::WordRight); return;
        // Start and End map to Home and End, so Ctrl+A and the Home key take the same path.
        case Kind::Start: input.apply(Edit::Home); return;
        case Kind::End: input.apply(Edit::End); return;
        case Kind::DeleteBefore: input.apply(Edit::Backspace); return;
        case Kind::DeleteAt: input.apply(Edit::Delete); return;
        case Kind::DeleteWordBefore: input.apply(Edit::DeleteWordLeft); return;
        case Kind::DeleteWordAfter: input.apply(Edit::DeleteWordRight); return;
        case Kind::DeleteLine: input.apply(Edit::DeleteLine); return;
        case Kind::DeleteToEnd: input.apply(Edit::DeleteToEnd); return;
        // The request carries no text for a yank, so what gets inserted has to come from the input
        // itself.
        case Kind::Yank: input.apply(Edit::Yank); return;
    }
}

} // namespace qorva_cli::tui
