// The screens' small text routines and the status-text condensing.

#include <qorva_cli/tui/text/condense.hpp>
#include <qorva_cli/tui/text/shared.hpp>

#include <gtest/gtest.h>

namespace qorva_cli::tui {
namespace {

TEST(ClipChars, Table) {
    EXPECT_EQ(clip_chars("hello", 5), "hello");
    // The ellipsis counts towards the limit: 4 leaves three letters and the mark, 1 leaves the
    // mark alone, and 0 leaves nothing.
    EXPECT_EQ(clip_chars("hello", 4), "hel…");
    EXPECT_EQ(clip_chars("hello", 1), "…");
    EXPECT_EQ(clip_chars("hello", 0), "");
    EXPECT_EQ(clip_chars("ééééé", 3), "éé…");
    // The limit is in characters, not display columns: four ideographs fit in 4 although a
    // terminal draws each two columns wide.
    EXPECT_EQ(clip_chars("漢字漢字", 4), "漢字漢字");
}

TEST(FirstLineClipped, Table) {
    // The line is cut at the first newline before any trimming, so a leading newline gives an
    // empty result instead of moving on to "second".
    EXPECT_EQ(first_line_clipped("\nsecond", 10), "");
    EXPECT_EQ(first_line_clipped("  a  \nmore", 10), "a");
    EXPECT_EQ(first_line_clipped("", 10), "");
    EXPECT_EQ(first_line_clipped("a long first line", 6), "a lon…");
}

TEST(SmallRoutines, IndentShellToolsComposerLinesDistinctTexts) {
    const qorva_term::Line line{{qorva_term::Span{"x", qorva_term::Style{}.add(qorva_term::Modifier::Bold)}},
                                qorva_term::Style{}.add(qorva_term::Modifier::Italic)};
    const auto indented = indent_line(line);
    ASSERT_EQ(indented.spans.size(), 2u);
    // The indent is an unstyled span of its own, so the bold of the first span does not spread to
    // it.
    EXPECT_EQ(indented.spans[0], (qorva_term::Span{"  ", {}}));
    EXPECT_EQ(indented.spans[1], line.spans[0]);
    EXPECT_EQ(indented.style, line.style);

    EXPECT_TRUE(is_shell_tool("Bash"));
    EXPECT_TRUE(is_shell_tool("PowerShell"));
    EXPECT_FALSE(is_shell_tool("bash"));
    EXPECT_FALSE(is_shell_tool("Read"));

    EXPECT_EQ(composer_line_count(""), 1);
    // One trailing newline opens no further line, but a second one does, as the "one\n\n" case
    // shows.
    EXPECT_EQ(composer_line_count("one\n"), 1);
    EXPECT_EQ(composer_line_count("one\ntwo"), 2);
    EXPECT_EQ(composer_line_count("one\n\n"), 2);
    // The count stops at 65535, the largest unsigned 16-bit value, instead of wrapping round.
    EXPECT_EQ(composer_line_count(std::string(70000, '\n')), 65535);

    EXPECT_EQ(count_distinct_texts({{"a", "b"}, {}, {"b", "a", "c"}}), 3u);
    EXPECT_EQ(count_distinct_texts({{}, {}}), 0u);
    EXPECT_EQ(count_distinct_texts({{"A", "a"}}), 2u);
}

TEST(CondenseStatusText, Table) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const std::string fifty(50, 'e');
    // A JSON object that ends the text is reduced to its string fields, joined to the words before
    // it by a dot. A status hides the error, and a message stands in for a missing one. A
    // non-string status, trailing words, a cut-off object or an array leave just the prefix and an
    // ellipsis. Of the fifty letters, 39 remain, which with the ellipsis makes 40 characters.
    const Case cases[] = {
        {"  plain words  ", "  plain words  "},
        {R"({"tool":"Bash","status":"ok"})", "Bash · ok"},
        {R"(Cron fired: {"tool":"Bash","status":"ok"})", "Cron fired · Bash · ok"},
        {R"(step - · {"name":"Read"})", "step · Read"},
        {R"(job {"status":3})", "job …"},
        {R"({"status":3})", "…"},
        {R"(job {"tool":"x"} trailing)", "job …"},
        {R"({"tool":"Bash","comm)", "…"},
        {R"(run [1,2])", "run …"},
        {R"({"tool":"Web","error":")" + fifty + R"("})", "Web · error: " + std::string(39, 'e') + "…"},
        {R"({"tool":"W","status":"done","error":"boom"})", "W · done"},
        {R"({"outcome":"fine"})", "fine"},
        {R"({"tool":"T","message":"m"})", "T · error: m"},
    };
    for (const auto& c : cases) EXPECT_EQ(condense_status_text(c.text), c.expected) << c.text;
}

} // namespace
} // namespace qorva_cli::tui
