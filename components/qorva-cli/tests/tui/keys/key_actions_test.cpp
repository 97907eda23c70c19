// Key vocabulary: the table, the labels, the help overlay's entries and drawing, and the key
// map of text fields.

#include "../tui_testing.hpp"

#include <qorva_cli/tui/keys/help_overlay.hpp>
#include <qorva_cli/tui/keys/key_actions.hpp>

#include <gtest/gtest.h>

namespace qorva_cli::tui {
namespace {

using qorva_term::Key;
using qorva_term::KeyCode;
namespace km = qorva_term;

// Checks the keyboard layer from its table of actions to the edits a key makes in a text field.
// Labels and help entries are compared as values, while the help overlay is drawn into an
// off-screen buffer and compared as text. For text fields the path has two steps:
// `classify_key_event` turns an event into an optional request, and `apply_text_edit` carries that
// request out on the input. The two small builders here make the keys for these tests.
Key chr(char32_t c, std::uint8_t m = 0) { return Key{KeyCode::Char, c, 0, m}; }
Key code(KeyCode c, std::uint8_t m = 0) { return Key{c, 0, 0, m}; }

TEST(Keys, Table) {
    const auto table = register_key_actions();
    // The exact count and the first and last ids pin the table, so adding, removing or moving an
    // action at either end must be matched here.
    ASSERT_EQ(table.size(), 59u);
    EXPECT_EQ(table.front().id, "cancel");
    EXPECT_EQ(table.back().id, "agent_transcript.back");
}

TEST(Keys, Labels) {
    struct Case {
        Key key;
        const char* label;
    };
    // `code` leaves the function number at zero, so F5 needs it set separately.
    Key f5 = code(KeyCode::F);
    f5.function = 5;
    // Modifiers are written in the order Ctrl, Alt, Shift. A modified ASCII letter is shown in
    // upper case, while `é` keeps its case. BackTab is already spelled `Shift+Tab`, so an explicit
    // Shift flag adds a second `Shift+`.
    const Case cases[] = {
        {chr(U'a', km::Control), "Ctrl+A"}, {chr(U'a', km::Alt), "Alt+A"}, {chr(U'A', km::Shift), "Shift+A"},
        {chr(U'a'), "a"}, {code(KeyCode::Delete, km::Control | km::Alt | km::Shift), "Ctrl+Alt+Shift+Delete"},
        {code(KeyCode::BackTab, km::Shift), "Shift+Shift+Tab"}, {code(KeyCode::BackTab), "Shift+Tab"},
        {chr(U' ', km::Control), "Ctrl+Space"}, {chr(U'1', km::Control), "Ctrl+1"}, {chr(U'é', km::Control), "Ctrl+é"},
        {f5, "F5"}, {code(KeyCode::PageDown), "PageDown"}, {code(KeyCode::Esc), "Esc"}, {code(KeyCode::Insert), "Insert"},
    };
    for (const auto& c : cases) EXPECT_EQ(key_binding_label(c.key, "d"), (KeyBindingLabel{c.label, "d"}));
}

TEST(Keys, HelpEntries) {
    auto descriptions = [](SurfaceKind k) {
        std::vector<std::string> out;
        for (const auto& e : key_help_entries(k)) out.push_back(e.description);
        return out;
    };
    // Order matters in these lists: the surface's own actions come first and the shared ones last.
    // The palette has no `next surface` entry, unlike the plan.
    EXPECT_EQ(descriptions(SurfaceKind::Palette),
              (std::vector<std::string>{"move up", "move down", "run command", "toggle fuzzy filter", "close palette",
                                        "previous surface", "quit Quorvel", "show this help"}));
    EXPECT_EQ(descriptions(SurfaceKind::Plan),
              (std::vector<std::string>{"approve & run", "keep planning", "discard plan", "next surface",
                                        "previous surface", "quit Quorvel", "show this help"}));
    EXPECT_EQ(descriptions(SurfaceKind::Workspace).size(), 15u);
}

// Draws the overlay for one surface over the whole of a fresh buffer and returns the screen as
// text, one newline per row.
std::string help_screen(SurfaceKind over, std::uint16_t w, std::uint16_t h) {
    KeyHelpOverlay help(over);
    qorva_term::Buffer buf(qorva_term::Rect{0, 0, w, h});
    draw_key_help(help, buf, buf.area(), testing::slot_theme());
    return testing::screen_text(buf);
}

TEST(Keys, HelpOverlayDrawing) {
    testing::expect_golden("key_help_diagnostics_80x24", help_screen(SurfaceKind::Diagnostics, 80, 24));
    testing::expect_golden("key_help_palette_80x24", help_screen(SurfaceKind::Palette, 80, 24));
    testing::expect_golden("key_help_12x3", help_screen(SurfaceKind::Plan, 12, 3));
    // One column or one row below the 12x3 golden, nothing is drawn: every row comes out as a bare
    // newline, ten for the first size and two for the second.
    EXPECT_EQ(help_screen(SurfaceKind::Plan, 11, 10), std::string(10, '\n'));
    EXPECT_EQ(help_screen(SurfaceKind::Plan, 40, 2), "\n\n");
    // 200 columns: a 60-column box whose left edge is 70 columns in.
    const std::string wide = help_screen(SurfaceKind::Plan, 200, 30);
    // (200 - 60) / 2 = 70, so the 70 bytes before the corner must all be blanks. A box further
    // left would pull the previous row's newline into this slice and fail the check.
    const auto row = wide.substr(wide.find("┌") - 70, 70);
    EXPECT_EQ(row.find_first_not_of(' '), std::string::npos);
    EXPECT_EQ(KeyHelpOverlay(SurfaceKind::Plan).handle_key(chr(U'x'), *std::make_unique<App>(SurfaceKind::Plan)),
              (SurfaceOutcome{outcome::CloseOverlay{}}));
}

// An empty result means that the event is not an edit of the field, as with Enter, Tab, a paste or
// a resize.
TEST(Keys, TextFieldMap) {
    using R = TextEditRequest::Kind;
    struct Case {
        qorva_term::InputEvent event;
        std::optional<TextEditRequest> want;
    };
    auto req = [](R k) { return std::optional<TextEditRequest>(TextEditRequest{k, 0}); };
    // Ctrl and Alt together count as typed text, which is how AltGr characters often arrive: Alt+B
    // moves a word left, but Ctrl+Alt+B inserts `b`. Shift is accepted with a character but turns
    // an arrow key into no request.
    const Case cases[] = {
        {code(KeyCode::Backspace), req(R::DeleteBefore)},
        {code(KeyCode::Backspace, km::Alt), req(R::DeleteWordBefore)},
        {code(KeyCode::Backspace, km::Control), std::nullopt},
        {code(KeyCode::Delete, km::Control), req(R::DeleteWordAfter)},
        {code(KeyCode::Left, km::Control), req(R::WordLeft)},
        {code(KeyCode::Left, km::Shift), std::nullopt},
        {code(KeyCode::Left, km::Control | km::Shift), std::nullopt},
        {code(KeyCode::Right), req(R::Right)},
        {code(KeyCode::Home), req(R::Start)},
        {chr(U'x'), TextEditRequest{R::Insert, U'x'}},
        {chr(U'X', km::Shift), TextEditRequest{R::Insert, U'X'}},
        {chr(U'@', km::Control | km::Alt), TextEditRequest{R::Insert, U'@'}},
        {chr(U'a', km::Control), req(R::Start)},
        {chr(U'k', km::Control), req(R::DeleteToEnd)},
        {chr(U'u', km::Control), req(R::DeleteLine)},
        {chr(U'y', km::Control), req(R::Yank)},
        {chr(U'q', km::Control), std::nullopt},
        {chr(U'x', km::Alt), std::nullopt},
        {chr(U'a', km::Alt), std::nullopt},
        {chr(U'b', km::Alt), req(R::WordLeft)},
        {chr(U'f', km::Alt), req(R::WordRight)},
        {chr(U'd', km::Alt), req(R::DeleteWordBefore)},
        {chr(U'd', km::Alt | km::Shift), std::nullopt},
        {chr(U'b', km::Control | km::Alt), TextEditRequest{R::Insert, U'b'}},
        {code(KeyCode::Enter), std::nullopt},
        {code(KeyCode::Tab), std::nullopt},
        {qorva_term::Paste{"x"}, std::nullopt},
        {qorva_term::Resize{1, 1}, std::nullopt},
    };
    // The event's description is added to a failure, since the table rows have no names.
    for (const auto& c : cases) EXPECT_EQ(classify_key_event(c.event), c.want) << qorva_term::describe(c.event);
}

// The results are dereferenced unchecked, so each key used here must be one that classifies to a
// request.
TEST(Keys, EditsOnATextInput) {
    qorva_term::TextInput input;
    for (auto k : {chr(U'a'), chr(U'b'), chr(U' '), chr(U'c'), chr(U'd')}) apply_text_edit(input, *classify_key_event(k));
    // Ctrl+W removes `cd` but keeps the blank before it, and the removed word is what Ctrl+Y puts
    // back.
    apply_text_edit(input, *classify_key_event(chr(U'w', km::Control)));
    EXPECT_EQ(input.value(), "ab ");
    apply_text_edit(input, *classify_key_event(chr(U'y', km::Control)));
    EXPECT_EQ(input.value(), "ab cd");
    apply_text_edit(input, *classify_key_event(chr(U'a', km::Control)));
    // From the start, one word to the right ends just after `ab`, so Ctrl+K then cuts ` cd` with
    // its blank.
    apply_text_edit(input, *classify_key_event(code(KeyCode::Right, km::Control)));
    apply_text_edit(input, *classify_key_event(chr(U'k', km::Control)));
    EXPECT_EQ(input.value(), "ab");
    apply_text_edit(input, *classify_key_event(chr(U'u', km::Control)));
    EXPECT_EQ(input.value(), "");
    // Yank returns the latest cut only: `ab` from Ctrl+U has replaced the ` cd` cut by Ctrl+K.
    apply_text_edit(input, *classify_key_event(chr(U'y', km::Control)));
    EXPECT_EQ(input.value(), "ab");
}

} // namespace
} // namespace qorva_cli::tui
