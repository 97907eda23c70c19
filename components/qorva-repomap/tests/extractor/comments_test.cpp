/*
 * Checks that comments are removed without moving the remaining code to another line, so symbol
 * line numbers stay right.
 */
#include <gtest/gtest.h>
#include <qorva_repomap/extractor/comments.hpp>

namespace {

using qorva_repomap::extractor::strip_comments;

TEST(StripComments, KeepsEveryLineInPlace) {
    struct Case {
        std::string text;
        std::string stripped;
    };
    // A block comment becomes one blank per character, not per byte, and keeps its line feeds; a
    // line comment is cut off. Quotes are not recognised, so // inside a string cuts too.
    const std::vector<Case> cases = {
        {"a // note\nb", "a \nb"},
        {"x // to the end", "x "},
        {"a /* b */ c", "a         c"},
        {"a /* x\ny */ c", "a     \n     c"},
        {"/* \u00e9\u65e5 */", "        "},
        {"1 / 2 /", "1 / 2 /"},
        {"/*/ still */x", "            x"},
        {"/* never closed\nabc", "               \n   "},
        {"a **/ b", "a **/ b"},
        {"s = \"http://x\";\nnext", "s = \"http:\nnext"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(strip_comments(c.text), c.stripped) << c.text;
}

} // namespace
