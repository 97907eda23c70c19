// The shared panel frame.

#include <qorva_cli/tui/text/panel.hpp>

#include <gtest/gtest.h>

#include <string>

namespace qorva_cli::tui {
namespace {

std::string row(const qorva_term::Buffer& buf, std::uint16_t y) {
    std::string out;
    for (std::uint16_t x = buf.area().x; x < buf.area().right(); ++x) out += buf.at(x, y).symbol;
    return out;
}

TEST(PanelBlock, BordersTitleColoursAndInnerArea) {
    const Theme theme = dark_theme();
    qorva_term::Buffer buf(qorva_term::Rect{0, 0, 20, 4});
    const qorva_term::Rect inner = panel_block(buf, buf.area(), "Plugins", theme);

    EXPECT_EQ(row(buf, 0), "┌ Plugins ─────────┐");
    EXPECT_EQ(row(buf, 1), "│                  │");
    EXPECT_EQ(row(buf, 3), "└──────────────────┘");
    // One column of padding inside the side borders, none above or below.
    EXPECT_EQ(inner, (qorva_term::Rect{2, 1, 16, 2}));

    // The border slot (the ninth colour); the eighth is the user band.
    EXPECT_EQ(buf.at(0, 0).fg, theme.border_strong);
    EXPECT_EQ(buf.at(19, 2).fg, theme.border_strong);
    EXPECT_EQ(buf.at(3, 0).fg, theme.text_faint);
    EXPECT_EQ(buf.at(3, 0).modifiers, qorva_term::Modifier::None);
    EXPECT_EQ(buf.at(5, 2).bg, theme.bg);
}

TEST(PanelBlock, TitlesKeepTheirOwnBlanksAndTinyAreasStayInside) {
    const Theme theme = light_theme();
    qorva_term::Buffer buf(qorva_term::Rect{0, 0, 16, 3});
    (void)panel_block(buf, buf.area(), " /cost ", theme);
    EXPECT_EQ(row(buf, 0), "┌  /cost  ─────┐");

    qorva_term::Buffer small(qorva_term::Rect{0, 0, 3, 3});
    const qorva_term::Rect none = panel_block(small, small.area(), "A long title", theme);
    EXPECT_EQ(none.width, 0);
    EXPECT_EQ(row(small, 0), "┌ ┐");
}

} // namespace
} // namespace qorva_cli::tui
