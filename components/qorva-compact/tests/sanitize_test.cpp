/*
 * Checks the text clean-up steps for terminal output: removing colour and cursor codes, keeping
 * what survives carriage-return overwrites, trimming line ends, collapsing blank lines, and the
 * combined step. Tables of named inputs and expected outputs go through one shared helper, which
 * can drive any function that takes a string_view and returns a string. The escape-code remover is
 * also compared with a PCRE2 expression on random short texts, so that its hand-written cases are
 * not the only evidence. The tests share nothing mutable and can run in any order.
 */
#include <qorva_compact/sanitize.hpp>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

// PCRE2 requires this before its header: it picks the 8-bit variants of the functions and types,
// which fit the bytes of a std::string.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace qorva_compact {
namespace {
namespace sanitize_test {

struct Case {
    std::string name;
    std::string input;
    std::string expected;
};

using Step = std::string (*)(std::string_view);

// EXPECT rather than ASSERT lets the rest of the table run after a mismatch; the case name tells
// the failures apart.
void expect_all(Step step, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(step(c.input), c.expected) << c.name;
    }
}

// Kept as a separate string because a hex escape takes in all hex digits that follow: "\x1bb"
// would be one oversized escape, while esc + "b" is two bytes.
const std::string esc = "\x1b";

// Removal is a single pass whose result is not scanned again. With ESC "[12" ESC "[0mx", the first
// start fails at the second ESC and stays, the second sequence goes, and the remaining ESC "[12x"
// is kept although it now has the form of a sequence itself.
TEST(StripAnsiSequences, Cases) {
    expect_all(strip_ansi_sequences, {
        {"empty", "", ""},
        {"no escape at all", "plain text\n", "plain text\n"},
        {"colour around a word", esc + "[1;31merror" + esc + "[0m", "error"},
        {"no parameters", esc + "[mx", "x"},
        {"cursor movement", "a" + esc + "[2;5Hb" + esc + "[Kc", "abc"},
        {"adjacent sequences", esc + "[1m" + esc + "[4m" + esc + "[31mx", "x"},
        {"private parameter stays", esc + "[?25l", esc + "[?25l"},
        {"operating-system command stays", esc + "]0;title\x07" "x", esc + "]0;title\x07" "x"},
        {"lone escape stays", "a" + esc + "b", "a" + esc + "b"},
        {"escape at the very end stays", "a" + esc, "a" + esc},
        {"unfinished sequence stays", "a" + esc + "[12", "a" + esc + "[12"},
        {"colon is no parameter byte", esc + "[38:5:1mx", esc + "[38:5:1mx"},
        {"non-letter final byte stays", esc + "[1~", esc + "[1~"},
        {"a failed start does not hide the next sequence",
         esc + "[12" + esc + "[0mx", esc + "[12x"},
        {"escape inside parameters restarts the match",
         esc + "[1;" + esc + "[2Jz", esc + "[1;z"},
        {"UTF-8 text around it is untouched",
         "\u00e9" + esc + "[32m\u2713" + esc + "[0m", "\u00e9\u2713"},
    });
}

// Replaces every match of `pattern` in `text` by nothing, through PCRE2.
class RegexRemover {
public:
    // Option 0 leaves UTF mode off, so matching works on single bytes. A pattern that does not
    // compile leaves m_code null, and the error code and offset are dropped; callers check valid()
    // before remove_all.
    explicit RegexRemover(const char* pattern) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        m_code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, 0,
                               &error, &offset, nullptr);
    }
    ~RegexRemover() { pcre2_code_free(m_code); }
    // The object owns m_code, so a copy would free the same compiled pattern twice.
    RegexRemover(const RegexRemover&) = delete;
    RegexRemover& operator=(const RegexRemover&) = delete;

    bool valid() const { return m_code != nullptr; }

    std::string remove_all(const std::string& text) const {
        // Replacing by nothing cannot lengthen the text, so its own size is enough, plus one unit
        // for the terminating zero that PCRE2 writes.
        std::string out(text.size() + 1, '\0');
        PCRE2_SIZE length = out.size();
        const int rc = pcre2_substitute(
            m_code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
            PCRE2_SUBSTITUTE_GLOBAL, nullptr, nullptr, reinterpret_cast<PCRE2_SPTR>(""), 0,
            reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
        // Zero means no match, with the text copied through unchanged; only negative values are
        // errors. The error comes back as text, so the comparison fails and shows the code.
        if (rc < 0) {
            return "<pcre2 error " + std::to_string(rc) + ">";
        }
        // On success PCRE2 has replaced the capacity in length with the result's size, not
        // counting the terminating zero.
        out.resize(length);
        return out;
    }

private:
    pcre2_code* m_code = nullptr;
};

TEST(StripAnsiSequences, SameResultAsTheRegularExpression) {
    // The scanner stands in for the expression; compare them on many short texts over the
    // bytes that matter (fixed seed, so a failure reproduces).
    const RegexRemover regex("\\x1b\\[[0-9;]*[a-zA-Z]");
    // Stops here on a failed compile, before remove_all could use a null pattern.
    ASSERT_TRUE(regex.valid());
    // Ten bytes: the two that start a sequence, parameter bytes, final letters of both cases, and
    // "?" and "]", which make a match fail.
    const std::string alphabet = esc + "[0;9m?]xZ";
    // The engine's numbers are fixed by the standard but the distributions' are not, so another
    // standard library may draw other texts from this seed.
    std::mt19937 random(20240613);
    std::uniform_int_distribution<std::size_t> length(0, 12);
    // Both bounds are inclusive, hence the minus one.
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    for (int i = 0; i < 5000; ++i) {
        std::string text;
        for (std::size_t n = length(random); n > 0; --n) {
            text.push_back(alphabet[pick(random)]);
        }
        ASSERT_EQ(strip_ansi_sequences(text), regex.remove_all(text))
            << "input bytes: " << ::testing::PrintToString(text);
    }
}

// In "10%\r50%\r100%\r\n" the CR before the LF is set aside, the text after the last remaining CR,
// "100%", is kept, and one CR LF ends the line.
TEST(ResolveCarriageReturns, Cases) {
    expect_all(resolve_carriage_returns, {
        {"empty", "", ""},
        {"no CR", "abc\ndef", "abc\ndef"},
        {"text after the last CR wins", "a\rb", "b"},
        {"progress updates", "10%\r50%\r100%", "100%"},
        {"each line on its own", "one\rtwo\nthree\rfour\n", "two\nfour\n"},
        {"empty pieces and final LF kept", "\n\nx\n", "\n\nx\n"},
        // A CR at the end of a piece is the line ending, not an overwrite.
        {"CR LF lines keep their text and ending", "a\r\nb\r\n", "a\r\nb\r\n"},
        {"progress line ending in CR LF", "10%\r50%\r100%\r\n", "100%\r\n"},
        {"CR LF empty line", "\r\n", "\r\n"},
        {"CR at the end of the text", "partial\rdone\r", "done\r"},
        {"lone CR", "\r", "\r"},
        {"a run of trailing CRs is one line ending", "a\r\r\nb", "a\r\nb"},
        {"a run of CRs inside a line", "abc\r\rxy", "xy"},
        {"CR directly after an LF", "a\n\rb", "a\nb"},
    });
}

TEST(TrimLineEnds, Cases) {
    expect_all(trim_line_ends, {
        {"empty", "", ""},
        {"lone LF", "\n", "\n"},
        {"spaces and tabs at line ends go, indentation stays",
         "  x  \t\n\ty \nz", "  x\n\ty\nz"},
        {"last line without LF", "a \t", "a"},
        {"CR LF becomes LF", "a \r\nb\t\r\n", "a\nb\n"},
        {"CR at the very end is whitespace", "a\r", "a"},
        {"extra CRs before the line ending are whitespace", "x\r\r\n", "x\n"},
        {"blank lines are emptied but kept", "a\n  \n\t\nb\n", "a\n\n\nb\n"},
        {"Unicode white space", "x\u00a0\u3000\u2003\n", "x\n"},
        {"Unicode white space inside and in front stays",
         "\u00a0x\u00a0y\n", "\u00a0x\u00a0y\n"},
        {"zero-width space is no white space", "x\u200b\n", "x\u200b\n"},
    });
}

// This step trims line ends as well. "a" followed by two LFs and "a" followed by five both come
// out with three.
TEST(CollapseBlankLines, Cases) {
    expect_all(collapse_blank_lines, {
        {"empty", "", ""},
        {"single line", "a", "a"},
        {"no blank lines", "a\nb\n", "a\nb\n"},
        {"a run of blank lines becomes one", "a\n\n\n\nb\n", "a\n\nb\n"},
        {"one blank line stays one", "a\n\nb", "a\n\nb"},
        {"two blank lines before the first text give one leading LF", "\n\nx", "\nx"},
        {"a followed by five LFs", "a\n\n\n\n\n", "a\n\n\n"},
        {"lines of whitespace are blank", "a\n  \n\t\n \u00a0\nb", "a\n\nb"},
        {"trailing whitespace removed, indentation kept", "  a  \n\tb\t", "  a\n\tb"},
        {"CR LF lines", "a\r\n\r\n\r\nb\r\n", "a\n\nb\n"},
        {"separate runs each keep one", "a\n\n\nb\n\n\nc", "a\n\nb\n\nc"},
        // The empty line of a trailing run and the final LF are written apart, so a single
        // blank line at the end comes out followed by one more LF.
        {"blank line at the end", "a\n\n", "a\n\n\n"},
        {"lone LF", "\n", "\n\n"},
    });
}

// The combined case can be followed by hand: without colour codes, "prog 10%\rprog 100%\r\n"
// resolves to "prog 100%\r\n", trimming drops the CR, and the three blank lines before "done"
// shrink to one.
TEST(SanitizeOutput, Cases) {
    expect_all(sanitize_output, {
        {"empty", "", ""},
        {"colour codes", esc + "[1;31merror" + esc + "[0m", "error"},
        {"private parameter stays", esc + "[?25l", esc + "[?25l"},
        {"progress line", "10%\r50%\r100%", "100%"},
        {"overwritten line", "a\rb", "b"},
        {"blank run collapses", "a\n\n\n\nb\n", "a\n\nb\n"},
        {"leading blank lines", "\n\nx", "\nx"},
        {"a followed by five LFs", "a\n\n\n\n\n", "a\n\n\n"},
        {"trailing blanks go, indentation stays", "  if x:  \n\t\treturn\t\n", "  if x:\n\t\treturn\n"},
        // CR LF line endings keep their lines.
        {"CR LF text keeps its lines", "a\r\nb\r\n", "a\nb\n"},
        {"progress line ending in CR LF", "10%\r50%\r100%\r\n", "100%\n"},
        {"progress line ending in CR", "10%\r50%\r100%\r", "100%"},
        {"everything at once",
         esc + "[32mok" + esc + "[0m   \r\nprog 10%\rprog 100%\r\n\r\n\r\n\r\ndone\r\n",
         "ok\nprog 100%\n\ndone\n"},
        {"colour code hiding a carriage-return overwrite",
         esc + "[2K\rstep 1" + esc + "[0m\r" + esc + "[2Kstep 2\n", "step 2\n"},
    });
}

} // namespace sanitize_test
} // namespace
} // namespace qorva_compact
