// The inline reasoning filter fed in every split, and the safe Markdown prefix of a stream.

#include <qorva_cli/tui/render/reasoning.hpp>

#include <gtest/gtest.h>

namespace qorva_cli::tui {
namespace {

// Pushes text through ReasoningFilter piece by piece and compares the visible text with the
// reasoning set aside. The visible part is gathered from the return value of push, while the
// reasoning is taken once, after the last piece. The split tests rest on this: cutting a text
// elsewhere must change neither part. The last test checks safe_split, which gives the byte length
// of the prefix that can already be rendered as Markdown.
struct Filtered {
    std::string shown;
    std::string reasoning;
    friend bool operator==(const Filtered&, const Filtered&) = default;
};

Filtered feed(const std::vector<std::string>& deltas) {
    ReasoningFilter f;
    Filtered out;
    // Nothing flushes the filter after the last piece, so a tag still undecided at the end shows
    // up in neither part: "ok <thi" gives "ok " and no reasoning.
    for (const auto& d : deltas) out.shown += f.push(d);
    out.reasoning = f.take_reasoning();
    return out;
}

TEST(ReasoningFilter, Cases) {
    struct Case {
        std::vector<std::string> deltas;
        Filtered want;
    };
    // Separate blocks are joined by a newline ("x\nz"), but a nested block runs on within its
    // parent ("abc"), and the visible text resumes only after the outer closing tag.
    const Case cases[] = {
        {{"Hello <th", "ink>plan</think> world"}, {"Hello  world", "plan"}},
        {{"<Think>a</Think>"}, {"", "a"}},
        {{"<REASONING>a</reasoning>b"}, {"b", "a"}},
        {{"<thinker>"}, {"<thinker>", ""}},
        {{"<t>"}, {"<t>", ""}},
        {{"<think/>x"}, {"x", ""}},
        {{"</think>"}, {"</think>", ""}},
        {{"<think attr=1>x</think>"}, {"", "x"}},
        {{"<think attr=1"}, {"", ""}},
        {{"a<<think>b</think>"}, {"a<", "b"}},
        {{"<think>a<think>b</think>c</think>d"}, {"d", "abc"}},
        {{"<think>x</think>y<think>z</think>"}, {"y", "x\nz"}},
        {{"2 < 3"}, {"2 < 3", ""}},
        {{"ok <thi"}, {"ok ", ""}},
        {{"é<think>ü</think>ñ"}, {"éñ", "ü"}},
        {{"<think>a<b</think>"}, {"", "a<b"}},
        {{"<think>a</thin", "k>"}, {"", "a"}},
    };
    for (const auto& c : cases) EXPECT_EQ(feed(c.deltas), c.want) << c.deltas.front();
}

TEST(ReasoningFilter, EverySplitGivesTheSameAnswer) {
    const std::string text = "Intro <think>step **one**\n<reasoning>nested</reasoning> done</think> answer "
                             "<thinking x=\"1\">more</thinking> 2 < 3 <think/> end <Think>é</think>";
    const Filtered whole = feed({text});
    EXPECT_EQ(whole.shown, "Intro  answer  2 < 3  end ");
    EXPECT_EQ(whole.reasoning, "step **one**\nnested done\nmore\né");
    for (std::size_t i = 0; i <= text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character; skipping them keeps "é" whole in
        // one piece.
        if (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        EXPECT_EQ(feed({text.substr(0, i), text.substr(i)}), whole) << "split at " << i;
    }
}

TEST(ReasoningFilter, AnUndecidedTagIsReleasedAfter255Bytes) {
    ReasoningFilter f;
    const std::string attrs(300, 'a');
    // Held back up to 255 bytes, then shown as text, and what follows shows at once.
    EXPECT_EQ(f.push("<think " + attrs.substr(0, 248)), "");
    // "<think " is 7 bytes, so the first push held exactly 255; the other 52 exceed the limit and
    // all 307 come out together.
    EXPECT_EQ(f.push(attrs.substr(248)), "<think " + attrs);
    EXPECT_EQ(f.push("b>"), "b>");
}

TEST(SafeSplit, Cases) {
    struct Case {
        std::string text;
        std::size_t want;
    };
    // An open construct moves the split back to the start of its line. "line one\n" is 9 bytes, so
    // an unclosed fence after it gives 9; once the fence closes, the whole 24 bytes are safe.
    const Case cases[] = {
        {"abc", 3},
        {"", 0},
        {"line one\n```toml\nfn", 9},
        {"line one\n```toml\nfn\n```\n", 24},
        {"see `code", 0},
        {"a\nsee [link](dest", 2},
        {"a\n| x | y", 2},
        {"| x |\n", 6},
        {"a\n[x](y)\nb", 10},
        {"~~~\nx\n", 0},
        {"x ``y`` z\n", 10},
    };
    for (const auto& c : cases) EXPECT_EQ(safe_split(c.text), c.want) << c.text;
}

} // namespace
} // namespace qorva_cli::tui
