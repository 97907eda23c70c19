// Markdown as styled lines: goldens of each construct, the nested-fence repair, links as
// hyperlinks only for printable targets, tables in both layouts, and the cache.

#include "../tui_testing.hpp"

#include <qorva_cli/tui/render/markdown.hpp>

#include <gtest/gtest.h>

namespace qorva_cli::tui {
namespace {

using testing::expect_golden;
using testing::styled;
using testing::texts;

TEST(Markdown, Goldens) {
    const Theme theme = testing::slot_theme();
    struct Case {
        const char* name;
        const char* text;
        std::uint16_t width;
    };
    const Case cases[] = {
        {"md_paragraphs", "one\ntwo\n\nthree *it* **bold** ~~gone~~ `code`\n\n# Title\n\n### Small\nafter\n", 80},
        {"md_lists", "- a\n- b\n  - inner\n\n3. three\n4. four\n\n- loose one\n\n- loose two\n", 80},
        {"md_quote_rule", "> quoted\n> still\n\n---\n\n> ```\n> code in quote\n> ```\n", 80},
        {"md_code", "```toml\n[a]\nb = 1\n```\n\n    indented\n", 24},
        {"md_code_unlimited", "```toml\n[a]\n```\n", kNoWidthLimit},
        {"md_nested_fence", "```markdown\n```rust\nfn main() {}\n```\n```\nafter\n", 30},
        {"md_links", "see [docs](https://example.org/d) and [mail](mailto:a@b.c) and <https://x.org>\n"
                     "![pic](https://img.org/p.png) [bad](https://e.org/\x07x)\n- [ ] task [^1]\n",
         80},
        {"md_table_grid", "| Name | Value | C |\n|:---|---:|:-:|\n| a | 1 | x |\n| longer | 22 |\n| q | w | e | extra |\n",
         80},
        {"md_table_narrow", "| Name | Value |\n|---|---|\n| a | 1 |\n|  |  |\n|  | 2 |\n", 10},
        {"md_table_no_labels", "|  |  |\n|---|---|\n| a | 1 |\n", 5},
        {"md_table_in_quote", "> | a | b |\n> |---|---|\n> | 1 | 2 |\n", 80},
        {"md_html_entities", "a &amp; b &#x41; &copy; &nosuch;\n<div>\nraw\n</div>\n", 80},
    };
    for (const auto& c : cases) expect_golden(c.name, styled(render_markdown(c.text, c.width, theme).lines));
}

TEST(Markdown, EdgeCases) {
    const Theme theme = testing::slot_theme();
    EXPECT_EQ(render_markdown("", 80, theme), RenderedMarkdown{});
    // A heading at the very start gets no empty line before it.
    EXPECT_EQ(texts(render_markdown("# Top\ntext", 80, theme).lines), (std::vector<std::string>{"Top", "text"}));
    const auto links = render_markdown("[a](https://x.org) [b](https://x.org)", 80, theme).links;
    EXPECT_EQ(links, (std::vector<std::string>{"https://x.org", "https://x.org"}));
    // A link target holding a control character is no hyperlink: the text stays plain.
    const auto bad = render_markdown("[t](https://e.org/%1B) [u](https://e.org/\x1b[31m)", 80, theme).lines;
    ASSERT_EQ(bad.size(), 1u);
    std::vector<std::string> targets;
    for (const auto& s : bad[0].spans)
        if (!s.link.empty()) targets.push_back(s.link);
    EXPECT_EQ(targets, (std::vector<std::string>{"https://e.org/%1B"}));
}

TEST(Markdown, NestedFenceRepair) {
    EXPECT_EQ(repair_nested_fences("```md\n```rs\nx\n```\n```\n"), "````md\n```rs\nx\n```\n````\n");
    EXPECT_EQ(repair_nested_fences("```\nplain\n```\n"), "```\nplain\n```\n");
    // A fence line with an info string never closes; a longer bare one does; two backticks are no fence.
    EXPECT_EQ(repair_nested_fences("```\n``\n````\n"), "```\n``\n````\n");
    EXPECT_EQ(repair_nested_fences("  ~~~a\r\n~~~b\r\n~~~\r\n~~~\r\n"), "  ~~~~a\r\n~~~b\r\n~~~\r\n~~~~\r\n");
    // Lines around the repaired block, and a last line without an ending, are kept as they are.
    EXPECT_EQ(repair_nested_fences("a\n```md\n```rs\nx\n```\n``` \nafter"), "a\n````md\n```rs\nx\n```\n```` \nafter");
    EXPECT_EQ(repair_nested_fences("```md\n```rs\nx\n```\n```"), "````md\n```rs\nx\n```\n````");
    // Runs are carried out of nested pairs: the outer pair sees the longest fence anywhere inside.
    EXPECT_EQ(repair_nested_fences("```a\n```b\n`````c\n`````\n```\n```\n"),
              "``````a\n``````b\n`````c\n`````\n``````\n``````\n");
    EXPECT_EQ(repair_nested_fences("~~~a\n```b\n```\n~~~\n"), "~~~~a\n```b\n```\n~~~~\n");
}

TEST(Markdown, DeeplyNestedFencesAreRepairedInOnePass) {
    // As many openers as closers, each opener holding all the others: every pair but the
    // innermost is widened by one, the same for any depth a model's answer reaches.
    constexpr int depth = 20000;
    std::string text, expected;
    for (int i = 0; i < depth; ++i) {
        text += "```x\n";
        expected += i + 1 < depth ? "````x\n" : "```x\n";
    }
    for (int i = 0; i < depth; ++i) {
        text += "```\n";
        expected += i == 0 ? "```\n" : "````\n";
    }
    EXPECT_EQ(repair_nested_fences(text), expected);
}

TEST(Markdown, CacheHitsParseNothingAndEvictsFirstIn) {
    const Theme theme = testing::slot_theme();
    const auto first = render_markdown("cached *text*", 40, theme);
    const auto before = markdown_parse_count();
    EXPECT_EQ(render_markdown("cached *text*", 40, theme), first);
    EXPECT_EQ(markdown_parse_count(), before);
    // Another width or palette is another entry.
    (void)render_markdown("cached *text*", 41, theme);
    EXPECT_EQ(markdown_parse_count(), before + 1);
    for (int i = 0; i < 4096; ++i) (void)render_markdown("filler " + std::to_string(i), 40, theme);
    const auto after_fill = markdown_parse_count();
    (void)render_markdown("cached *text*", 40, theme);
    EXPECT_EQ(markdown_parse_count(), after_fill + 1);
}

TEST(Markdown, CacheNeverAnswersAChangedText) {
    const Theme theme = testing::slot_theme();
    // Same length, head and tail; only the middle differs.
    const std::string head(200, 'h'), tail(200, 't');
    const std::string one = head + "\n\n*one*\n\n" + tail, two = head + "\n\n`two`\n\n" + tail;
    ASSERT_EQ(one.size(), two.size());
    const auto first = render_markdown(one, 80, theme);
    const auto before = markdown_parse_count();
    const auto second = render_markdown(two, 80, theme);
    EXPECT_EQ(markdown_parse_count(), before + 1);
    EXPECT_NE(first, second);
    EXPECT_EQ(render_markdown(one, 80, theme), first);
    EXPECT_EQ(render_markdown(two, 80, theme), second);
    EXPECT_EQ(markdown_parse_count(), before + 1);
    // A text edited in place, in the same buffer, is rendered afresh.
    std::string buffer = one;
    (void)render_markdown(buffer, 80, theme);
    buffer[head.size() + 3] = 'O';
    EXPECT_EQ(texts(render_markdown(buffer, 80, theme).lines)[1], "One");
    // Another palette is another entry.
    Theme other = theme;
    other.teal = Colour::indexed(200);
    const auto parses = markdown_parse_count();
    (void)render_markdown(one, 80, other);
    EXPECT_EQ(markdown_parse_count(), parses + 1);
}

TEST(Markdown, SharedResultIsTheCachedOne) {
    const Theme theme = testing::slot_theme();
    const auto shared = render_markdown_shared("shared **text**\n- item\n", 60, theme);
    const auto before = markdown_parse_count();
    EXPECT_EQ(render_markdown_shared("shared **text**\n- item\n", 60, theme), shared);
    EXPECT_EQ(render_markdown("shared **text**\n- item\n", 60, theme), *shared);
    EXPECT_EQ(markdown_parse_count(), before);
    EXPECT_EQ(texts(shared->lines), (std::vector<std::string>{"shared text", "  • item"}));
}

} // namespace
} // namespace qorva_cli::tui
