#include <gtest/gtest.h>
#include <qorva_base/terminal.hpp>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace qorva_base {
namespace {
// Named, so that the helpers of the test files batched with this one do not clash.
namespace terminal_test {

const std::string R = "\xEF\xBF\xBD"; // U+FFFD

struct Case {
    std::string name;
    std::string input;
    std::string mark;  ///< shown_on_terminal
    std::string json;  ///< shown_json_on_terminal
};

TEST(Terminal, EveryControlATerminalObeysBecomesVisible) {
    const std::vector<Case> cases = {
        {"plain", "Summary done. Bye.", "Summary done. Bye.", "Summary done. Bye."},
        {"clipboard", "a\x1b]52;c;Y3VybA==\x07z", "a" + R + "]52;c;Y3VybA==" + R + "z",
         "a\\u001b]52;c;Y3VybA==\\u0007z"},
        {"title", "\x1b]0;owned\x1b\\", R + "]0;owned" + R + "\\", "\\u001b]0;owned\\u001b\\"},
        {"link", "\x1b]8;;http://x\x1b\\t\x1b]8;;\x1b\\", R + "]8;;http://x" + R + "\\t" + R + "]8;;" + R + "\\",
         "\\u001b]8;;http://x\\u001b\\t\\u001b]8;;\\u001b\\"},
        {"alternate screen", "\x1b[?1049h", R + "[?1049h", "\\u001b[?1049h"},
        {"paste end", "\x1b[201~", R + "[201~", "\\u001b[201~"},
        {"8-bit CSI", "\xC2\x9B" "2J", R + "2J", "\\u009b2J"},
        {"DCS", "\x1bPq\x1b\\", R + "Pq" + R + "\\", "\\u001bPq\\u001b\\"},
        {"bell backspace delete", "a\x07\x08\x7f", "a" + R + R + R, "a\\u0007\\u0008\\u007f"},
        {"lone CR", "ABC\rZZ", "ABC" + R + "ZZ", "ABC\\u000dZZ"},
        {"CR LF is a line end", "a\r\nb\n", "a\nb\n", "a\nb\n"},
        {"bidi", "x\u202Eevil\u2066y\u2069\u202A", "x" + R + "evil" + R + "y" + R + R,
         "x\\u202eevil\\u2066y\\u2069\\u202a"},
        {"layout and joiners kept", "a\tb\nc \u200D\u200C\U0001F469\u200D\U0001F4BB",
         "a\tb\nc \u200D\u200C\U0001F469\u200D\U0001F4BB",
         "a\tb\nc \u200D\u200C\U0001F469\u200D\U0001F4BB"},
        {"ill-formed bytes", "a\xff\xc2", "a" + R + R, "a" + R + R},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shown_on_terminal(c.input), c.mark) << c.name;
        EXPECT_EQ(shown_json_on_terminal(c.input), c.json) << c.name;
    }
    for (char32_t cp : {U'\0', U'\x1b', U'\x7f', U'\x80', U'\x9f', U'\u202A', U'\u202E', U'\u2066',
                        U'\u2069'})
        EXPECT_TRUE(is_terminal_control(cp)) << static_cast<std::uint32_t>(cp);
    for (char32_t cp : {U'\t', U'\n', U' ', U'\xa0', U'\u200D', U'\u2029', U'\u202F', U'\u2065'})
        EXPECT_FALSE(is_terminal_control(cp)) << static_cast<std::uint32_t>(cp);
}

TEST(Terminal, InvisibleCharactersOfACallsTextAreMarkedAndEmojiStayWhole) {
    struct MarkCase {
        std::string name;
        std::string input;
        std::string marked;
    };
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    const std::string scotland =
        "\U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F";
    const std::vector<MarkCase> cases = {
        {"plain", "rm -rf build", "rm -rf build"},
        {"zero width space, word joiner, BOM", "rm\u200B -rf\u2060 x\uFEFF",
         "rm" + R + " -rf" + R + " x" + R},
        {"directional and Arabic letter marks", "a\u200Eb\u200Fc\u061Cd",
         "a" + R + "b" + R + "c" + R + "d"},
        {"ZWNJ and a lone ZWJ", "a\u200Cb\u200Dc", "a" + R + "b" + R + "c"},
        {"tags spelling words", "ok\U000E0064\U000E0065\U000E006C", "ok" + R + R + R},
        {"soft hyphen and Hangul filler", "a\u00ADb\u3164", "a" + R + "b" + R},
        {"joined emoji as written", family + " done", family + " done"},
        {"skin tone in a joined emoji", "\U0001F469\U0001F3FD\u200D\U0001F4BB",
         "\U0001F469\U0001F3FD\u200D\U0001F4BB"},
        {"presentation selectors after emoji", "\u2764\uFE0F \u2764\uFE0E 1\uFE0F\u20E3",
         "\u2764\uFE0F \u2764\uFE0E 1\uFE0F\u20E3"},
        {"selector after a letter", "a\uFE0F", "a" + R},
        {"ZWJ after an emoji before a letter", "\U0001F468\u200Dx", "\U0001F468" + R + "x"},
        {"flag sequence", scotland + "!", scotland + "!"},
        {"flag tags without their end", "\U0001F3F4\U000E0067\U000E0062 x",
         "\U0001F3F4" + R + R + " x"},
        {"cancel tag alone", "x\U000E007F", "x" + R},
        {"controls are left to the terminal rules", "a\x1b[2Jb\u2066c\u202E",
         "a\x1b[2Jb\u2066c\u202E"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(marked_call_text(c.input), c.marked) << c.name;
        EXPECT_EQ(shown_call_on_terminal(c.input), shown_json_on_terminal(c.marked)) << c.name;
    }
    // The terminal rules themselves stay as they are: an answer keeps its ZWNJ and its marks.
    for (char32_t cp : {U'\u200B', U'\u200C', U'\u200F', U'\u061C', U'\U000E0041'})
        EXPECT_FALSE(is_terminal_control(cp)) << static_cast<std::uint32_t>(cp);
}

/// Whether `fd` has bytes to read within `wait`.
bool readable(int fd, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 1 && (p.revents & POLLIN) != 0;
}

TEST(Terminal, TypedAheadInputOfATerminalIsDiscardedAndAPipeKeepsItsLines) {
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    std::FILE* in = ::fdopen(slave, "r");
    ASSERT_NE(in, nullptr);
    ASSERT_EQ(::write(master, "y\n", 2), 2);
    // The line is there to be read before the question is asked...
    ASSERT_TRUE(readable(slave, std::chrono::seconds(10)));
    EXPECT_TRUE(is_terminal(in));
    EXPECT_TRUE(discard_typed_ahead(in));
    // ...and gone after it; what is typed next is the answer.
    EXPECT_FALSE(readable(slave, std::chrono::milliseconds(0)));
    ASSERT_EQ(::write(master, "n\n", 2), 2);
    char line[8] = {};
    ASSERT_NE(std::fgets(line, sizeof line, in), nullptr);
    EXPECT_STREQ(line, "n\n");
    // Text bound for a terminal has its controls shown; a file gets the bytes.
    EXPECT_EQ(shown_on(in, "\x1b[2J"), R + "[2J");
    std::FILE* file = std::tmpfile();
    EXPECT_EQ(shown_on(file, "\x1b[2J"), "\x1b[2J");
    std::fclose(file);
    std::fclose(in);
    ::close(master);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "y\n", 2), 2);
    ::close(fds[1]);
    std::FILE* piped = ::fdopen(fds[0], "r");
    EXPECT_FALSE(is_terminal(piped));
    EXPECT_FALSE(discard_typed_ahead(piped));
    ASSERT_NE(std::fgets(line, sizeof line, piped), nullptr);
    EXPECT_STREQ(line, "y\n");
    std::fclose(piped);
}

} // namespace terminal_test
} // namespace
} // namespace qorva_base
