// Thinking blocks, their one-line summary and the compact elapsed times.

#include "../tui_testing.hpp"

#include <qorva_cli/tui/render/thinking.hpp>

#include <gtest/gtest.h>

namespace qorva_cli::tui {
namespace {

// Renders reasoning text as a foldable block and checks the two helpers that fill its header line.
// The header joins an arrow, the summary of the text, the elapsed time and the token count; the
// unfolded form adds the raw text below it.
TEST(Thinking, Blocks) {
    const Theme theme = testing::slot_theme();
    const std::string text = "**Planning the fix**\nFirst I read the file.";
    EXPECT_EQ(testing::styled(render_thinking_block(text, 12, 340, false, theme)),
              "«▶ »{fg=text_faint}«Thought: »{fg=text_faint,b}«Planning the fix»{fg=text_muted}« · 12s · 340 tok»{fg=text_faint}\n");
    // Zero seconds drop the time part with its separator. The blank line inside the text keeps its
    // indent, while the final newline adds no line.
    EXPECT_EQ(testing::styled(render_thinking_block(text + "\n\nlast\n", 0, 340, true, theme)),
              "«▼ »{fg=text_faint}«Thought: »{fg=text_faint,b}«Planning the fix»{fg=text_muted}« · 340 tok»{fg=text_faint}\n"
              "«  **Planning the fix**»{fg=text_muted}\n«  First I read the file.»{fg=text_muted}\n«  »{fg=text_muted}\n"
              "«  last»{fg=text_muted}\n");
    // The sentence ends at the leading full stop, so the summary is empty and the header stops
    // after its label.
    EXPECT_EQ(testing::texts(render_thinking_block(".x", 0, 0, false, theme)), (std::vector<std::string>{"▶ Thought: "}));
}

TEST(Thinking, Summaries) {
    EXPECT_EQ(reasoning_summary("I will check the tests. Then fix."), "I will check the tests");
    EXPECT_EQ(reasoning_summary("  **  spaced\n title **rest"), "spaced title");
    EXPECT_EQ(reasoning_summary("**"), "**");
    EXPECT_EQ(reasoning_summary("****"), "");
    EXPECT_EQ(reasoning_summary(std::string(50, 'x')), std::string(50, 'x'));
    // The limit is 50 characters with the ellipsis counted: 51 become 49 plus "…".
    EXPECT_EQ(reasoning_summary(std::string(51, 'x')), std::string(49, 'x') + "…");
    EXPECT_EQ(reasoning_summary("a\t\n b!"), "a b");
    EXPECT_EQ(first_sentence("?x"), "");
    EXPECT_EQ(first_sentence("none"), "none");
}

TEST(Thinking, Elapsed) {
    // From one hour on the seconds are dropped, and hours are not turned into days: 90061 is 25h,
    // 1m and 1s, shown as "25h1m".
    const std::pair<std::uint64_t, const char*> cases[] = {{0, "0s"},    {59, "59s"},   {60, "1m0s"},  {150, "2m30s"},
                                                           {3600, "1h0m"}, {3900, "1h5m"}, {90061, "25h1m"}};
    for (auto [s, want] : cases) EXPECT_EQ(format_elapsed(s), want);
}

} // namespace
} // namespace qorva_cli::tui
